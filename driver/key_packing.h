// Key text packing: texts become short bit-packed keys that still compare byte by byte in the
// order of their texts. Each character maps to a small code of a fixed alphabet (unlisted
// characters are code 0, which reads back as a blank); the codes are laid end to end, most
// significant bit first. Also WordKey, a 16-bit number as two bytes in numeric order.
//
// Every packed key has exactly n bytes however long the text is; the end of the text and
// trailing code-0 characters give the same zero bits, so "AB", "AB  " and "AB\0" pack alike.
// All functions are pure: no state, no failure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kevsan {

// 4 bits: "(" 1, ")" 2, "+" 3, "-" 4, "." 5, "0".."9" 6..15.
std::string PackNumeric(const std::string& text, uint8_t n);
// 5 bits: "A".."Z" and "a".."z" both 1..26.
std::string PackLetters(const std::string& text, uint8_t n);
// 6 bits: 21h..5Fh give their code minus 20h; "a".."z" fold onto "A".."Z".
std::string PackPrintable(const std::string& text, uint8_t n);
// The same for `length` bytes of text, into out[0..n).
void PackPrintableInto(const uint8_t* text, size_t length, uint8_t n, uint8_t* out);
// 6 bits: "0".."9" 1..10, "A".."Z" 11..36, "a".."z" 37..62 (case is kept).
std::string PackAlnum(const std::string& text, uint8_t n);

// High byte, then low byte.
std::string WordKey(uint16_t number);

}  // namespace kevsan
