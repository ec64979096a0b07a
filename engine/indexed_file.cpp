// PLACEHOLDER: replaced by the real implementation.
#include "engine/indexed_file.h"
#include "engine/status.h"

namespace kevsan {

bool LocalFlushing(const IndexedFile* file) { Fail(ErrDos); return false; }
void ReadHeader(IndexedFile* file, int part, uint8_t& modifiedFlag) { Fail(ErrDos); }
void WriteHeader(IndexedFile* file, int part, uint8_t modifiedFlag) { Fail(ErrDos); }
void BuildHeaderImage(const IndexedFile* file, int part, uint8_t image[HeaderImageBytes]) { Fail(ErrDos); }
void JournalHeader(IndexedFile* file, int part, const uint8_t image[HeaderImageBytes],
                   int32_t relink) { Fail(ErrDos); }
void MarkModified(IndexedFile* file) { Fail(ErrDos); }
void WriteDataHeaderAndFlush(IndexedFile* file) { Fail(ErrDos); }
void FlushDataFile(IndexedFile* file) { Fail(ErrDos); }
void FlushIndexFile(IndexedFile* file) { Fail(ErrDos); }
void FlushJournal(IndexedFile* file, bool toEnd) { Fail(ErrDos); }
void ResetJournal(IndexedFile* file) { Fail(ErrDos); }
void CreateJournalFile(DosFile& journal) { Fail(ErrDos); }
void TakeSlot(IndexedFile* file, int32_t& slot, int part) { Fail(ErrDos); }
void FreeSlot(IndexedFile* file, int32_t slot, int part) { Fail(ErrDos); }
bool TookFromFreeChain(const IndexedFile* file, int part) { Fail(ErrDos); return false; }
void AllocHeaderStates(IndexedFile* file, int keyCount) { Fail(ErrDos); }
void FreeHeaderStates(IndexedFile* file) { Fail(ErrDos); }
bool HeapHas(int32_t size) { Fail(ErrDos); return false; }
int32_t SlotPosition(const IndexedFile* file, int part, int32_t slot) { Fail(ErrDos); return 0; }

}  // namespace kevsan
