// Listing keys: key 1 (area, name), key 2 (name), key 3 (flagged entries), and the leading
// record that keeps no keys.
#include "driver/listing_key.h"

#include <algorithm>
#include <cstring>

#include "driver/key_packing.h"

namespace kevsan {

bool FirstRecordPending = true;
uint8_t LeadingRecord[ListingRecordSize] = {};

void ResetListingKeys() {
    FirstRecordPending = true;
    std::memset(LeadingRecord, 0, sizeof LeadingRecord);
}

namespace {

// Length byte as stored, characters clipped to the field. A length byte above 20 would reach
// into AreaNumber and beyond; the characters past offset 24 are not part of the name.
uint8_t StoredNameLength(const uint8_t* record) {
    return record[ListingFileNameOffset];
}

uint8_t ClippedNameLength(const uint8_t* record) {
    return std::min<uint8_t>(StoredNameLength(record), ListingFileNameMax);
}

bool SameFileName(const uint8_t* a, const uint8_t* b) {
    if (StoredNameLength(a) != StoredNameLength(b)) return false;
    return std::memcmp(a + ListingFileNameOffset + 1, b + ListingFileNameOffset + 1,
                       ClippedNameLength(a)) == 0;
}

// The masks of the name's characters kept: for a length n, 0xFF for each of the first n of 16
// characters and 0 for the rest, in memory order (so the same on either byte order's host).
struct KeepMasks {
    uint8_t keep[ListingKeyNameChars + 1][16];
    constexpr KeepMasks() : keep() {
        for (size_t n = 0; n <= ListingKeyNameChars; ++n)
            for (size_t i = 0; i < 16; ++i) keep[n][i] = i < n ? 0xFF : 0;
    }
};
constexpr KeepMasks Keep;

// First 12 characters of the name, zero-padded to 12, packed into 9 bytes at out. The 12
// bytes after the length byte lie within the key fields whatever the length says, so they are
// taken whole and the characters past the name's end are zeroed (code 0, as the end of the
// text packs): the packer then has whole groups of four only.
void PutNameKey(const uint8_t* record, uint8_t* out) {
    static_assert(ListingFileNameOffset + 1 + ListingKeyNameChars <= ListingKeyFieldsSize);
    const size_t length = std::min<size_t>(ClippedNameLength(record), ListingKeyNameChars);
    // Two words of 8 and 4 characters; a character i is kept when i < length. The words are
    // handled in memory order, so the masks are the same on either byte order's host.
    uint8_t chars[ListingKeyNameChars];
    std::memcpy(chars, record + ListingFileNameOffset + 1, sizeof chars);
    const uint8_t* keep = Keep.keep[length];
    uint64_t low = 0, lowKeep = 0;
    uint32_t high = 0, highKeep = 0;
    std::memcpy(&low, chars, 8);
    std::memcpy(&lowKeep, keep, 8);
    std::memcpy(&high, chars + 8, 4);
    std::memcpy(&highKeep, keep + 8, 4);
    low &= lowKeep;
    high &= highKeep;
    std::memcpy(chars, &low, 8);
    std::memcpy(chars + 8, &high, 4);
    PackPrintableInto(chars, sizeof chars, ListingNameKeyLength, out);
}

// The area number as a word key, then the name key, at out.
void PutAreaNameKey(const uint8_t* record, uint8_t* out) {
    const uint16_t area = ListingAreaNumber(record);
    out[0] = uint8_t(area >> 8);
    out[1] = uint8_t(area & 0xFF);
    PutNameKey(record, out + 2);
}

}  // namespace

std::string ListingFileName(const uint8_t* record) {
    return std::string(reinterpret_cast<const char*>(record + ListingFileNameOffset + 1),
                       ClippedNameLength(record));
}

uint16_t ListingAreaNumber(const uint8_t* record) {
    return uint16_t(record[ListingAreaNumberOffset] | (record[ListingAreaNumberOffset + 1] << 8));
}

uint8_t BuildListingKeyInto(const uint8_t* record, uint16_t keyNo, uint8_t* key) {
    if (FirstRecordPending) {
        // Only the key fields are taken: the caller's buffer may be shorter than a whole
        // listing record (a salvaged short record), and nothing reads the rest.
        std::memset(LeadingRecord, 0, sizeof LeadingRecord);
        std::memcpy(LeadingRecord, record, ListingKeyFieldsSize);
        FirstRecordPending = false;
        return 0;
    }
    if (SameFileName(record, LeadingRecord)) return 0;
    switch (keyNo) {
        case 1:
            PutAreaNameKey(record, key);
            return 2 + ListingNameKeyLength;
        case 2:
            PutNameKey(record, key);
            return ListingNameKeyLength;
        case 3:
            if ((record[ListingEntryFlagsOffset] & EntryFlagKey3) == 0) return 0;
            key[0] = EntryFlagKey3;
            PutAreaNameKey(record, key + 1);
            return 1 + 2 + ListingNameKeyLength;
        default:
            return 0;
    }
}

std::string BuildListingKey(const uint8_t* record, uint16_t keyNo) {
    uint8_t key[ListingKeyLongest];
    const uint8_t length = BuildListingKeyInto(record, keyNo, key);
    return std::string(reinterpret_cast<const char*>(key), length);
}

}  // namespace kevsan
