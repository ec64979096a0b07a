// Key text packing: one bit-stream packer shared by the four alphabets.
#include "driver/key_packing.h"

#include <algorithm>
#include <cstring>

namespace kevsan {

namespace {

using CodeOf = uint8_t (*)(uint8_t c);

uint8_t NumericCode(uint8_t c) {
    switch (c) {
        case '(':
            return 1;
        case ')':
            return 2;
        case '+':
            return 3;
        case '-':
            return 4;
        case '.':
            return 5;
        default:
            return (c >= '0' && c <= '9') ? uint8_t(c - '0' + 6) : 0;
    }
}

uint8_t LetterCode(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A' + 1);
    if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 1);
    return 0;
}

constexpr uint8_t PrintableCode(uint8_t c) {
    if (c >= 0x21 && c <= 0x5F) return uint8_t(c - 0x20);
    if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 'A' - 0x20);
    return 0;
}

uint8_t AlnumCode(uint8_t c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0' + 1);
    if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A' + 11);
    if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 37);
    return 0;
}

// Codes of `bits` bits, MSB first, filling n bytes from each byte's top bit down. Bits that do
// not fit are dropped and the rest of the text is not looked at; when the text ends first the
// remaining bits and bytes stay zero.
void PackInto(const uint8_t* text, size_t length, uint8_t n, unsigned bits, CodeOf codeOf,
              uint8_t* out) {
    std::memset(out, 0, n);
    uint32_t bytePos = 0;
    uint32_t pending = 0;  // codes not yet stored, in the low `held` bits
    unsigned held = 0;
    for (size_t i = 0; i < length; ++i) {
        if (bytePos >= n) break;
        pending = (pending << bits) | (codeOf(text[i]) & ((1u << bits) - 1));
        held += bits;
        while (held >= 8 && bytePos < n) {
            held -= 8;
            out[bytePos++] = uint8_t(pending >> held);
        }
        pending &= (1u << held) - 1;
    }
    if (held > 0 && bytePos < n) out[bytePos] = uint8_t(pending << (8 - held));
}

std::string Pack(const uint8_t* text, size_t length, uint8_t n, unsigned bits, CodeOf codeOf) {
    uint8_t out[256];
    PackInto(text, length, n, bits, codeOf, out);
    return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Pack(const std::string& text, uint8_t n, unsigned bits, CodeOf codeOf) {
    return Pack(reinterpret_cast<const uint8_t*>(text.data()), text.size(), n, bits, codeOf);
}

// The printable alphabet's codes by character, for the keys built for every record.
struct PrintableTable {
    uint8_t code[256];
    constexpr PrintableTable() : code() {
        for (int c = 0; c < 256; ++c) code[c] = PrintableCode(uint8_t(c));
    }
};
constexpr PrintableTable Printable;

}  // namespace

std::string PackNumeric(const std::string& text, uint8_t n) {
    return Pack(text, n, 4, NumericCode);
}
std::string PackLetters(const std::string& text, uint8_t n) {
    return Pack(text, n, 5, LetterCode);
}
std::string PackPrintable(const std::string& text, uint8_t n) {
    uint8_t out[256];
    PackPrintableInto(reinterpret_cast<const uint8_t*>(text.data()), text.size(), n, out);
    return std::string(reinterpret_cast<const char*>(out), n);
}

void PackPrintableInto(const uint8_t* text, size_t length, uint8_t n, uint8_t* out) {
    if (n % 3 != 0) {
        PackInto(text, length, n, 6, PrintableCode, out);
        return;
    }
    // Four 6-bit codes fill three bytes exactly: the text is taken four characters at a time,
    // missing characters counting as code 0, and what does not fit in n bytes is dropped.
    // Whole groups of four are packed without a test per character; the one group the text
    // ends in takes its characters up to the end, and the bytes after it are zero.
    const size_t used = std::min<size_t>(length, size_t(n) / 3 * 4);
    const uint8_t* code = Printable.code;
    size_t i = 0, o = 0;
    for (; i + 4 <= used; i += 4, o += 3) {
        const uint32_t word = uint32_t(code[text[i]]) << 18 | uint32_t(code[text[i + 1]]) << 12 |
                              uint32_t(code[text[i + 2]]) << 6 | uint32_t(code[text[i + 3]]);
        out[o] = uint8_t(word >> 16);
        out[o + 1] = uint8_t(word >> 8);
        out[o + 2] = uint8_t(word);
    }
    if (i < used) {
        uint32_t word = 0;
        for (size_t j = 0; j < 4; ++j) word = word << 6 | (i + j < used ? code[text[i + j]] : 0u);
        out[o] = uint8_t(word >> 16);
        out[o + 1] = uint8_t(word >> 8);
        out[o + 2] = uint8_t(word);
        o += 3;
    }
    if (o < n) std::memset(out + o, 0, n - o);
}
std::string PackAlnum(const std::string& text, uint8_t n) {
    return Pack(text, n, 6, AlnumCode);
}

std::string WordKey(uint16_t number) {
    return std::string{char(uint8_t(number >> 8)), char(uint8_t(number & 0xFF))};
}

}  // namespace kevsan
