#include "driver/listing_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/key_packing.h"

namespace kevsan {
namespace {

std::string Bytes(std::initializer_list<uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A 441-byte listing record with the fields the keys read; the other bytes are filled with a
// pattern so that a key taking bytes it should not would show.
std::vector<uint8_t> Listing(const std::string& name, uint16_t area, uint8_t flags = 0) {
    std::vector<uint8_t> r(ListingRecordSize, 0xA5);
    std::memset(r.data(), 0, 4);
    std::memset(r.data() + 4, 0, 21);
    r[4] = uint8_t(name.size());
    std::memcpy(r.data() + 5, name.data(), std::min<size_t>(name.size(), 20));
    r[25] = uint8_t(area & 0xFF);
    r[26] = uint8_t(area >> 8);
    r[30] = flags;
    return r;
}

class ListingKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetListingKeys();
        // The first record asked about becomes the leading record.
        const auto leading = Listing("CDROM.TXT", 1, EntryFlagKey3);
        EXPECT_EQ(BuildListingKey(leading.data(), 1), "");
        ASSERT_FALSE(FirstRecordPending);
    }
    void TearDown() override { ResetListingKeys(); }
};

TEST_F(ListingKeyTest, KeyBytesOfListingRecords) {
    struct Case {
        std::string name;
        uint16_t area;
        uint8_t flags;
        std::string key1, key2, key3;
    };
    const std::string z7(7, '\0');
    const std::string az = Bytes({0x86, 0x28, 0xE4, 0x96, 0x69, 0xE8, 0xA6, 0xAA, 0xEC});
    const std::vector<Case> cases = {
        {"AB", 258, 0, Bytes({0x01, 0x02, 0x86, 0x20}) + z7, Bytes({0x86, 0x20}) + z7, ""},
        {"AB", 258, EntryFlagKey3, Bytes({0x01, 0x02, 0x86, 0x20}) + z7, Bytes({0x86, 0x20}) + z7,
         Bytes({0x08, 0x01, 0x02, 0x86, 0x20}) + z7},
        // Bits other than bit 3 do not put the entry into key 3.
        {"AB", 258, 0xF7, Bytes({0x01, 0x02, 0x86, 0x20}) + z7, Bytes({0x86, 0x20}) + z7, ""},
        // Cut to 12 characters.
        {"ABCDEFGHIJKLMNOP", 7, 0xFF, Bytes({0x00, 0x07}) + az, az, Bytes({0x08, 0x00, 0x07}) + az},
        // Lower case folds; "." is 0Eh, "1" is 11h.
        {"a.1", 0xFFFF, 0, Bytes({0xFF, 0xFF, 0x84, 0xE4, 0x40}) + std::string(6, '\0'),
         Bytes({0x84, 0xE4, 0x40}) + std::string(6, '\0'), ""},
    };
    for (const Case& c : cases) {
        const auto r = Listing(c.name, c.area, c.flags);
        EXPECT_EQ(BuildListingKey(r.data(), 1), c.key1) << c.name;
        EXPECT_EQ(BuildListingKey(r.data(), 2), c.key2) << c.name;
        EXPECT_EQ(BuildListingKey(r.data(), 3), c.key3) << c.name;
        EXPECT_EQ(BuildListingKey(r.data(), 1).size(), 11u);
        EXPECT_EQ(BuildListingKey(r.data(), 2).size(), 9u);
    }
}

TEST_F(ListingKeyTest, LeadingRecordAndItsNameGetNoKeys) {
    EXPECT_EQ(ListingFileName(LeadingRecord), "CDROM.TXT");
    EXPECT_EQ(ListingAreaNumber(LeadingRecord), 1);
    // Asked again, and any record with exactly the leading name, in any area, any flags.
    for (const auto& r : {Listing("CDROM.TXT", 1, EntryFlagKey3), Listing("CDROM.TXT", 99, 0xFF)})
        for (uint16_t k = 1; k <= 3; ++k) EXPECT_EQ(BuildListingKey(r.data(), k), "") << k;
    // The comparison is exact: another case or a longer name does get keys.
    EXPECT_NE(BuildListingKey(Listing("cdrom.txt", 1).data(), 1), "");
    EXPECT_NE(BuildListingKey(Listing("CDROM.TXT ", 1).data(), 2), "");
}

TEST_F(ListingKeyTest, NamesAlikeAfterPackingGiveEqualKeys) {
    const auto upper = Listing("README.TXT", 5, EntryFlagKey3);
    const std::vector<std::vector<uint8_t>> alike = {
        Listing("readme.txt", 5, EntryFlagKey3), Listing("README.TXT  ", 5, EntryFlagKey3),
        Listing("README.TXT\x7F", 5, EntryFlagKey3),  // unlisted character counts as blank
    };
    for (const auto& r : alike)
        for (uint16_t k = 1; k <= 3; ++k)
            EXPECT_EQ(BuildListingKey(r.data(), k), BuildListingKey(upper.data(), k)) << k;

    const auto a = Listing("ABCDEFGHIJKL-one", 5);
    const auto b = Listing("ABCDEFGHIJKL-two", 5);
    EXPECT_EQ(BuildListingKey(a.data(), 1), BuildListingKey(b.data(), 1));
    EXPECT_EQ(BuildListingKey(a.data(), 2), BuildListingKey(b.data(), 2));

    // Equal names in different areas: distinct key 1, equal key 2; key 1 orders by area.
    const auto other = Listing("README.TXT", 6);
    EXPECT_LT(BuildListingKey(upper.data(), 1), BuildListingKey(other.data(), 1));
    EXPECT_EQ(BuildListingKey(upper.data(), 2), BuildListingKey(other.data(), 2));
}

TEST_F(ListingKeyTest, OtherKeyNumbersAreEmpty) {
    const auto r = Listing("FILE.ZIP", 3, 0xFF);
    EXPECT_EQ(BuildListingKey(r.data(), 0), "");
    EXPECT_EQ(BuildListingKey(r.data(), 4), "");
}

TEST(ListingKey, NameLengthAboveFieldIsClipped) {
    ResetListingKeys();
    // A damaged length byte of 200: the name ends at offset 25 and nothing past the key
    // fields is read (the buffer is exactly the key fields long).
    std::vector<uint8_t> leading(ListingKeyFieldsSize, 'Q');
    leading[0] = leading[1] = leading[2] = leading[3] = 0;
    leading[4] = 200;
    EXPECT_EQ(BuildListingKey(leading.data(), 1), "");
    EXPECT_EQ(ListingFileName(LeadingRecord), std::string(20, 'Q'));

    std::vector<uint8_t> same = leading;
    EXPECT_EQ(BuildListingKey(same.data(), 2), "");
    // Same clipped characters but a different length byte is another name.
    std::vector<uint8_t> shorter = leading;
    shorter[4] = 21;
    const std::string key2 = BuildListingKey(shorter.data(), 2);
    EXPECT_EQ(key2.size(), 9u);
    EXPECT_EQ(key2, BuildListingKey(Listing(std::string(12, 'Q'), 0).data(), 2));
    ResetListingKeys();
}

// The keys of records given as their key fields alone (a buffer exactly that long, so that a
// read past them would show under the sanitizers), with any bytes in them: every length byte
// (clipped to the field, then to 12 characters), characters past the name's end that are not
// zero, all characters including unlisted ones. Against the key packer on the name's text.
TEST(ListingKey, KeysOfAnyKeyFieldsAreTheNamePackedAsText) {
    ResetListingKeys();
    std::vector<uint8_t> leading(ListingKeyFieldsSize, 0);
    leading[4] = 255;  // no record below has this length byte, so none is the leading one
    EXPECT_EQ(BuildListingKey(leading.data(), 1), "");
    uint32_t seed = 4242;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> r(ListingKeyFieldsSize);
        for (uint8_t& b : r) b = uint8_t(next() % 4 == 0 ? next() % 256 : 0x21 + next() % 0x5E);
        r[4] = uint8_t(round < 2000 ? round % 23 : next() % 255);
        const size_t length = std::min<size_t>(std::min<size_t>(r[4], 20), 12);
        const std::string name(reinterpret_cast<const char*>(r.data() + 5), length);
        const std::string nameKey = PackPrintable(name, 9);
        const std::string areaKey{char(r[26]), char(r[25])};
        ASSERT_EQ(BuildListingKey(r.data(), 2), nameKey) << round;
        ASSERT_EQ(BuildListingKey(r.data(), 1), areaKey + nameKey) << round;
        const std::string key3 =
            (r[30] & EntryFlagKey3) ? char(EntryFlagKey3) + areaKey + nameKey : std::string();
        ASSERT_EQ(BuildListingKey(r.data(), 3), key3) << round;
    }
    ResetListingKeys();
}

// The keys written in place are the keys as strings, byte for byte, and nothing is written past
// them; the leading record is taken by whichever of the two is asked first.
TEST(ListingKey, KeysWrittenInPlaceAreTheKeysAsStrings) {
    ResetListingKeys();
    const auto leading = Listing("LEAD.ZIP", 3, EntryFlagKey3);
    uint8_t out[32];
    std::memset(out, 0xA5, sizeof out);
    EXPECT_EQ(BuildListingKeyInto(leading.data(), 2, out), 0);
    EXPECT_FALSE(FirstRecordPending);
    EXPECT_EQ(std::memcmp(LeadingRecord, leading.data(), ListingKeyFieldsSize), 0);
    uint32_t seed = 99;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    int keys = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> r(ListingKeyFieldsSize);
        for (uint8_t& b : r) b = uint8_t(next() % 4 == 0 ? next() % 256 : 0x21 + next() % 0x5E);
        r[4] = uint8_t(round % 40 == 0 ? 8 : next() % 30);  // some of the leading record's length
        if (round % 40 == 0) std::memcpy(r.data() + 5, leading.data() + 5, 8);
        for (uint16_t k = 0; k <= 4; ++k) {
            std::memset(out, 0xA5, sizeof out);
            const uint8_t length = BuildListingKeyInto(r.data(), k, out);
            ASSERT_LE(length, ListingKeyLongest);
            const std::string asString = BuildListingKey(r.data(), k);
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(out), length), asString)
                << round << " key " << k;
            for (size_t i = length; i < sizeof out; ++i) ASSERT_EQ(out[i], 0xA5) << i;
            keys += length != 0;
        }
    }
    EXPECT_GT(keys, 3000);
    ResetListingKeys();
}

TEST(ListingKey, ResetStartsAFreshRun) {
    ResetListingKeys();
    const auto first = Listing("ONE", 1);
    const auto second = Listing("TWO", 1);
    EXPECT_EQ(BuildListingKey(first.data(), 1), "");
    EXPECT_NE(BuildListingKey(second.data(), 1), "");
    ResetListingKeys();
    EXPECT_TRUE(FirstRecordPending);
    EXPECT_EQ(BuildListingKey(second.data(), 1), "");
    EXPECT_NE(BuildListingKey(first.data(), 1), "");
    ResetListingKeys();
}

}  // namespace
}  // namespace kevsan
