// PLACEHOLDER: replaced by the real implementation.
#include "engine/net/station.h"
#include "engine/status.h"

namespace kevsan {

void PublishChanges(IndexedFile* file, const ChangeSet& changes) { Fail(ErrDos); }
void ReadOwnSlot(IndexedFile* file, bool& markerPresent, ChangeSet& slot) { Fail(ErrDos); }
void ClearOwnSlot(IndexedFile* file) { Fail(ErrDos); }
void ApplyChanges(IndexedFile* file, const ChangeSet& slot) { Fail(ErrDos); }
void RefreshFromStations(IndexedFile* file) { Fail(ErrDos); }
ChangeSet CollectOwnChanges(IndexedFile* file) { Fail(ErrDos); return {}; }
void SendOwnChanges(IndexedFile* file) { Fail(ErrDos); }
void TakeReadLock(IndexedFile* file) { Fail(ErrDos); }
void ReleaseStationLock(IndexedFile* file) { Fail(ErrDos); }

}  // namespace kevsan
