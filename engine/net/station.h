// Multi-station change tracking through the station table in the DIA file of a shared file:
//   0  1  first byte of the DIA file, also the gate byte lock region
//   1  2  TableMarker 2000
//   3  .. slot s of station s (0..MaxStations), slotSize bytes each; slot bits: 0 data file,
//         k key k, keyCount + 1 the SummaryBit
#pragma once
#include <cstdint>

namespace kevsan {

struct IndexedFile;

struct ChangeSet {
    uint8_t bytes[32] = {};
    void Set(int bit) { bytes[bit / 8] |= uint8_t(1u << (bit % 8)); }
    bool Has(int bit) const { return (bytes[bit / 8] >> (bit % 8)) & 1u; }
    static ChangeSet Complete() {
        ChangeSet c;
        for (auto& b : c.bytes) b = 0xFF;
        return c;
    }
};

void PublishChanges(IndexedFile* file, const ChangeSet& changes);
void ReadOwnSlot(IndexedFile* file, bool& markerPresent, ChangeSet& slot);
void ClearOwnSlot(IndexedFile* file);
void ApplyChanges(IndexedFile* file, const ChangeSet& slot);
void RefreshFromStations(IndexedFile* file);
ChangeSet CollectOwnChanges(IndexedFile* file);
void SendOwnChanges(IndexedFile* file);
// The work of the public LockForReading and ReleaseLock (engine/records.h), inside their frame.
void TakeReadLock(IndexedFile* file);
void ReleaseStationLock(IndexedFile* file);

}  // namespace kevsan
