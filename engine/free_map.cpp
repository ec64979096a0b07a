// Free map of a data file (see engine/free_map.h). Invariant while the map is trusted (freeMap
// set, freeMapHead == freeHead and freeMapCount == freeCount of the data part): bit n is set
// exactly when slot n is on the free chain, freeMapBits == freeMapCount, and the head's bit is
// set. Every way the chain changes either keeps this or drops the map.
#include "engine/free_map.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "engine/status.h"
#include "platform/heap.h"

namespace kevsan {

namespace {

HeaderState& DataState(IndexedFile* file) {
    return *file->states[0];
}

bool Bit(const IndexedFile* file, int32_t slot) {
    return slot >= 0 && slot < file->freeMapSlots &&
           ((file->freeMap[slot >> 3] >> (slot & 7)) & 1) != 0;
}

void SetBit(IndexedFile* file, int32_t slot) {
    file->freeMap[slot >> 3] = uint8_t(file->freeMap[slot >> 3] | (1u << (slot & 7)));
    file->freeMapBits += 1;
}

void ClearBit(IndexedFile* file, int32_t slot) {
    file->freeMap[slot >> 3] = uint8_t(file->freeMap[slot >> 3] & ~(1u << (slot & 7)));
    file->freeMapBits -= 1;
}

constexpr int64_t MaxMapSlots = int64_t(MaxFreeMapBytes) * 8;

// A zeroed map block covering slots 0..highest and some room to grow, within the cap; nullptr
// when the cap or the heap does not allow it. `slots` is the number of slots it covers.
uint8_t* NewMapBlock(int32_t highest, int32_t& slots) {
    const int64_t needed = int64_t(highest) + 1;
    if (needed > MaxMapSlots) return nullptr;
    const int64_t wanted = std::min(MaxMapSlots, needed + std::max<int64_t>(1024, needed / 2));
    const int32_t bytes = int32_t((wanted + 7) / 8);
    if (!HeapHas(bytes + FreeMapHeapReserve)) return nullptr;
    auto* block = static_cast<uint8_t*>(HeapAlloc(uint32_t(bytes)));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, size_t(bytes));
    slots = bytes * 8;
    return block;
}

// The map when it describes the chain the header names; a map that a change elsewhere has left
// behind (the header no longer agrees) is dropped.
bool Trusted(IndexedFile* file) {
    if (file->freeMap == nullptr) return false;
    const HeaderState& s = DataState(file);
    if (file->freeMapHead != s.freeHead || file->freeMapCount != s.freeCount) {
        DropFreeMap(file);
        return false;
    }
    assert(file->freeMapBits == file->freeMapCount);
    assert(s.freeHead == -1 || Bit(file, s.freeHead));
    return true;
}

// The walk without a map: bounded by freeCount, and ended when a damaged chain comes back to
// a slot it has seen (Brent's cycle check), so that each slot on the chain is compared once,
// whatever the count says.
bool WalkAsks(IndexedFile* file, int32_t slot) {
    HeaderState& s = DataState(file);
    int32_t link = s.freeHead;
    int32_t seen = link;  // the slot a circle would come back to
    int64_t stretch = 1, walked = 0;
    for (int32_t i = 0; i < s.freeCount && link != -1; ++i) {
        if (link == slot) return true;
        if (link < 1 || link > s.slotsUsed) break;  // damaged chain: nothing more to compare
        const int32_t position = SlotPosition(file, 0, link);
        if (position < 0) {
            Fail(ErrPositionRange);
            return true;
        }
        uint8_t bytes[4];
        ReadDosAt(file->dataFile, position, 4, bytes);
        if (!EngineOk) return true;
        link = GetI32(bytes);
        if (link == seen) break;  // round the circle: every slot on it has been compared
        if (++walked == stretch) {
            seen = link;
            stretch *= 2;
            walked = 0;
        }
    }
    return false;
}

// One walk of the chain into a new map. False when no map can be had (the caller walks without
// one); otherwise `onChain` answers for `slot`, and the map is kept only when the chain is
// sound: exactly freeCount distinct slots in 1..slotsUsed, ending in -1. The walk stops where
// the walk without a map stops (the count, the end, a link out of range, a slot seen before),
// so that it compares the same slots; where that walk would have answered before a failing
// read, so does this one, and the failure is forgotten.
bool MapAsks(IndexedFile* file, int32_t slot, bool& onChain) {
    HeaderState& s = DataState(file);
    int32_t slots = 0;
    uint8_t* block = NewMapBlock(s.slotsUsed, slots);
    if (block == nullptr) return false;
    file->freeMap = block;
    file->freeMapSlots = slots;
    file->freeMapBits = 0;

    bool found = false, sound = true, failed = false;
    int32_t link = s.freeHead;
    int32_t i = 0;
    for (; i < s.freeCount && link != -1; ++i) {
        if (link == slot) found = true;
        if (link < 1 || link > s.slotsUsed || Bit(file, link)) {
            sound = false;
            break;
        }
        SetBit(file, link);
        const int32_t position = SlotPosition(file, 0, link);
        if (position < 0) {
            Fail(ErrPositionRange);
            failed = true;
            break;
        }
        uint8_t bytes[4];
        ReadDosAt(file->dataFile, position, 4, bytes);
        if (!EngineOk) {
            failed = true;
            break;
        }
        link = GetI32(bytes);
    }
    if (failed || !sound || link != -1 || i != s.freeCount) {
        DropFreeMap(file);
        if (failed && found) ResetStatus();
        onChain = found || failed;
        return true;
    }
    file->freeMapHead = s.freeHead;
    file->freeMapCount = s.freeCount;
    onChain = found;
    return true;
}

}  // namespace

bool SlotOnFreeChain(IndexedFile* file, int32_t slot) {
    if (Trusted(file)) return Bit(file, slot);
    bool onChain = true;
    if (MapAsks(file, slot, onChain)) return onChain;
    return WalkAsks(file, slot);
}

void FreeMapTake(IndexedFile* file, int32_t slot, int32_t newHead) {
    if (!Trusted(file)) return;
    const HeaderState& s = DataState(file);
    assert(slot == s.freeHead);
    ClearBit(file, slot);
    file->freeMapHead = newHead;
    file->freeMapCount = s.freeCount - 1;
    // The link on disk must lead on through the mapped slots, or to the end exactly when the
    // count runs out; otherwise the chain on disk is not the one mapped.
    const bool ends = newHead == -1;
    if (ends != (file->freeMapCount == 0) || (!ends && !Bit(file, newHead))) DropFreeMap(file);
}

void FreeMapGive(IndexedFile* file, int32_t slot) {
    if (!Trusted(file)) return;
    // A slot already on the chain would make it cycle; the engine refuses that before, so
    // this only drops the map of a caller that did not.
    if (slot < 1 || Bit(file, slot)) {
        DropFreeMap(file);
        return;
    }
    if (slot >= file->freeMapSlots) {
        int32_t slots = 0;
        uint8_t* block = NewMapBlock(slot, slots);
        if (block == nullptr) {
            DropFreeMap(file);
            return;
        }
        std::memcpy(block, file->freeMap, size_t(file->freeMapSlots / 8));
        HeapFree(file->freeMap);
        file->freeMap = block;
        file->freeMapSlots = slots;
    }
    SetBit(file, slot);
    file->freeMapHead = slot;
    file->freeMapCount = DataState(file).freeCount + 1;
}

void DropFreeMap(IndexedFile* file) {
    HeapFree(file->freeMap);
    file->freeMap = nullptr;
    file->freeMapSlots = 0;
    file->freeMapBits = 0;
    file->freeMapHead = -1;
    file->freeMapCount = 0;
}

bool HasFreeMap(const IndexedFile* file) {
    return file->freeMap != nullptr && file->freeMapHead == file->states[0]->freeHead &&
           file->freeMapCount == file->states[0]->freeCount;
}

bool FreeMapMatchesChain(IndexedFile* file) {
    if (!HasFreeMap(file)) return false;
    ResetStatus();
    const HeaderState& s = DataState(file);
    int32_t onChain = 0;
    for (int32_t link = s.freeHead; link != -1; ++onChain) {
        if (onChain > s.freeCount || !Bit(file, link)) return false;
        const int32_t position = SlotPosition(file, 0, link);
        if (position < 0) return false;
        uint8_t bytes[4];
        ReadDosAt(file->dataFile, position, 4, bytes);
        if (!EngineOk) return false;
        link = GetI32(bytes);
    }
    int32_t bits = 0;
    for (int32_t n = 0; n < file->freeMapSlots; ++n) bits += Bit(file, n) ? 1 : 0;
    return onChain == s.freeCount && bits == onChain && file->freeMapBits == onChain;
}

}  // namespace kevsan
