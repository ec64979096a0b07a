#include "driver/key_packing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kevsan {
namespace {

std::string Bytes(std::initializer_list<uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string Hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

using Packer = std::string (*)(const std::string&, uint8_t);

struct PackCase {
    const char* what;
    Packer pack;
    std::string text;
    uint8_t n;
    std::string expected;
};

TEST(KeyPacking, KnownStreams) {
    const std::vector<PackCase> cases = {
        {"printable AB", PackPrintable, "AB", 2, Bytes({0x86, 0x20})},
        {"printable ab folds", PackPrintable, "ab", 2, Bytes({0x86, 0x20})},
        {"printable A into 3", PackPrintable, "A", 3, Bytes({0x84, 0x00, 0x00})},
        {"printable A..L", PackPrintable, "ABCDEFGHIJKL", 9,
         Bytes({0x86, 0x28, 0xE4, 0x96, 0x69, 0xE8, 0xA6, 0xAA, 0xEC})},
        {"printable A..M, 13th dropped", PackPrintable, "ABCDEFGHIJKLM", 9,
         Bytes({0x86, 0x28, 0xE4, 0x96, 0x69, 0xE8, 0xA6, 0xAA, 0xEC})},
        {"printable unlisted chars", PackPrintable, std::string("`{\x7F\xFF", 4), 3,
         Bytes({0, 0, 0})},
        {"printable _ is 63", PackPrintable, "_", 1, Bytes({0xFC})},
        {"numeric 12.5-(3)", PackNumeric, "12.5-(3)", 4, Bytes({0x78, 0x5B, 0x41, 0x92})},
        {"numeric unlisted", PackNumeric, "*,/ ", 2, Bytes({0, 0})},
        {"letters AB", PackLetters, "AB", 2, Bytes({0x08, 0x80})},
        {"letters ab", PackLetters, "ab", 2, Bytes({0x08, 0x80})},
        {"letters 12.5-(3)", PackLetters, "12.5-(3)", 4, Bytes({0, 0, 0, 0})},
        // Z is 26 = 11010; 8 letters fill 5 bytes exactly.
        {"letters ZZZZZZZZ", PackLetters, "ZZZZZZZZ", 5, Bytes({0xD6, 0xB5, 0xAD, 0x6B, 0x5A})},
        {"alnum AB", PackAlnum, "AB", 2, Bytes({0x2C, 0xC0})},
        {"alnum ab keeps case", PackAlnum, "ab", 2, Bytes({0x96, 0x60})},
        {"alnum 09", PackAlnum, "09", 2, Bytes({0x04, 0xA0})},
    };
    for (const PackCase& c : cases) {
        const std::string got = c.pack(c.text, c.n);
        EXPECT_EQ(Hex(got), Hex(c.expected)) << c.what;
    }
}

// The packers against the definition taken bit by bit: each character's code, MSB first, into
// the next free bit, until n bytes are full. The codes come from the alphabets' read-back
// tables (code i reads back as the i-th character; code 0 is the blank every unlisted
// character packs to), with lower case folded to upper case where the alphabet folds it.
TEST(KeyPacking, MatchesTheBitByBitDefinition) {
    struct Alphabet {
        Packer pack;
        unsigned bits;
        std::string readBack;  // the character of each code, from code 0
        bool foldsCase;
    };
    std::string printable;  // codes 0 to 63: blank, then 21h to 5Fh
    for (int c = 0x20; c <= 0x5F; ++c) printable += char(c);
    const Alphabet alphabets[] = {
        {PackNumeric, 4, " ()+-.0123456789", false},
        {PackLetters, 5, " ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
        {PackPrintable, 6, printable, true},
        {PackAlnum, 6, " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", false},
    };
    auto codeOf = [](const Alphabet& a, uint8_t c) -> uint8_t {
        if (a.foldsCase && c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
        const size_t at = a.readBack.find(char(c), 1);
        return at == std::string::npos ? 0 : uint8_t(at);
    };
    uint32_t seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (const Alphabet& a : alphabets) {
        for (int round = 0; round < 400; ++round) {
            std::string text(next() % 20, '\0');
            for (char& ch : text) ch = char(next() % 256);
            const uint8_t n = uint8_t(1 + next() % 12);
            std::string expected(n, '\0');
            uint32_t bit = 0;
            for (char ch : text) {
                const uint8_t code = codeOf(a, uint8_t(ch));
                for (int b = int(a.bits) - 1; b >= 0 && bit < n * 8u; --b, ++bit)
                    if ((code >> b) & 1u)
                        expected[bit / 8] = char(expected[bit / 8] | (0x80 >> (bit % 8)));
            }
            ASSERT_EQ(Hex(a.pack(text, n)), Hex(expected))
                << "bits " << a.bits << " n " << int(n) << " text " << Hex(text);
        }
    }
}

// The printable packer into a caller's buffer, where keys are packed for every record: every
// text length from empty to past what fits, for whole groups of four codes (n a multiple of 3)
// and the others, with characters mostly from the alphabet (lower case too) so that the codes
// are seldom 0; against the bit-by-bit definition, nothing written past out[n).
TEST(KeyPacking, PrintableIntoABufferMatchesTheDefinition) {
    auto codeOf = [](uint8_t c) -> uint32_t {
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
        return (c >= 0x21 && c <= 0x5F) ? c - 0x20u : 0u;
    };
    uint32_t seed = 777;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (uint8_t n = 1; n <= 15; ++n) {
        for (size_t length = 0; length <= 24; ++length) {
            for (int round = 0; round < 40; ++round) {
                uint8_t text[24];
                for (size_t i = 0; i < length; ++i)
                    text[i] = uint8_t(next() % 8 == 0 ? next() % 256 : 0x21 + next() % 0x5E);
                std::string expected(n, '\0');
                uint32_t bit = 0;
                for (size_t i = 0; i < length; ++i)
                    for (int b = 5; b >= 0 && bit < n * 8u; --b, ++bit)
                        if ((codeOf(text[i]) >> b) & 1u)
                            expected[bit / 8] = char(expected[bit / 8] | (0x80 >> (bit % 8)));
                uint8_t out[20];
                std::memset(out, 0xA5, sizeof out);
                PackPrintableInto(text, length, n, out);
                ASSERT_EQ(Hex(std::string(reinterpret_cast<const char*>(out), n)), Hex(expected))
                    << "n " << int(n) << " text " << Hex(std::string(text, text + length));
                for (size_t k = n; k < sizeof out; ++k) ASSERT_EQ(out[k], 0xA5) << int(n);
            }
        }
    }
}

TEST(KeyPacking, EmptyTextIsAllZeroBytes) {
    for (Packer pack : {PackNumeric, PackLetters, PackPrintable, PackAlnum}) {
        EXPECT_EQ(pack("", 7), std::string(7, '\0'));
        EXPECT_EQ(pack("", 1), std::string(1, '\0'));
    }
}

TEST(KeyPacking, LengthIsAlwaysN) {
    const std::string longText(300, '9');
    for (Packer pack : {PackNumeric, PackLetters, PackPrintable, PackAlnum}) {
        for (uint8_t n : {uint8_t(1), uint8_t(9), uint8_t(255)}) {
            EXPECT_EQ(pack(longText, n).size(), n);
            EXPECT_EQ(pack("7", n).size(), n);
        }
    }
}

TEST(KeyPacking, TrailingBlanksAndZeroBytesPackAlike) {
    const std::string base = "Ab1.";
    for (Packer pack : {PackNumeric, PackLetters, PackPrintable, PackAlnum}) {
        const std::string plain = pack(base, 6);
        EXPECT_EQ(pack(base + "    ", 6), plain);
        EXPECT_EQ(pack(base + std::string(5, '\0'), 6), plain);
    }
}

TEST(KeyPacking, PackedKeysCompareInTextOrder) {
    // Byte order of packed keys follows the text order (case folded by the printable alphabet).
    EXPECT_LT(PackPrintable("ABC", 3), PackPrintable("ABD", 3));
    EXPECT_LT(PackPrintable("AB", 3), PackPrintable("ABA", 3));
    EXPECT_LT(PackPrintable("zip", 3), PackPrintable("ZIQ", 3));
    EXPECT_LT(PackNumeric("1.9", 2), PackNumeric("10", 2));
}

TEST(KeyPacking, WordKeyIsHighByteFirst) {
    EXPECT_EQ(WordKey(258), Bytes({0x01, 0x02}));
    EXPECT_EQ(WordKey(0), Bytes({0x00, 0x00}));
    EXPECT_EQ(WordKey(0xFFFF), Bytes({0xFF, 0xFF}));
    EXPECT_LT(WordKey(255), WordKey(256));
}

}  // namespace
}  // namespace kevsan
