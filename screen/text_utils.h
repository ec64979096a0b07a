// Text and DOS utilities shared by the driver, the key builders, the configuration loader and
// the screen code: numbers to text and back, padding, grouped numbers, and three file services.
// Texts are short strings: at most 255 characters.
#pragma once
#include <cstdint>
#include <string>

namespace kevsan {

std::string NumberText(int32_t value);
int32_t TextNumber(const std::string& text);  // 0 when not a valid number
std::string PadRight(const std::string& text, char fill, uint8_t width);
std::string PadLeft(const std::string& text, char fill, uint8_t width);
std::string GroupedNumber(int32_t value, uint8_t width);
// GroupedNumber's characters written to `out` (room for GroupedNumberLongest), without a string:
// answers how many.
inline constexpr uint8_t GroupedNumberLongest = 25;
uint8_t GroupedNumberInto(int32_t value, uint8_t width, char* out);
bool FileFound(const std::string& name);
std::string LocateOnPath(const std::string& name);
int32_t FileByteCount(const std::string& name);

}  // namespace kevsan
