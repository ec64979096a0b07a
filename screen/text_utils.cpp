// PLACEHOLDER: replaced by the real implementation.
#include "screen/text_utils.h"

namespace kevsan {

std::string NumberText(int32_t) { return {}; }
int32_t TextNumber(const std::string&) { return 0; }
std::string PadRight(const std::string& t, char, uint8_t) { return t; }
std::string PadLeft(const std::string& t, char, uint8_t) { return t; }
std::string GroupedNumber(int32_t, uint8_t) { return {}; }
bool FileFound(const std::string&) { return false; }
std::string LocateOnPath(const std::string&) { return {}; }
int32_t FileByteCount(const std::string&) { return 0; }

}  // namespace kevsan
