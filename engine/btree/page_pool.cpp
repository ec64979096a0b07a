// PLACEHOLDER: replaced by the real implementation.
#include "engine/btree/page_pool.h"
#include "engine/status.h"

namespace kevsan {

void PackPage(IndexPage& page, uint8_t keyLength) { Fail(ErrDos); }
void UnpackPage(IndexPage& page, uint8_t keyLength) { Fail(ErrDos); }
int32_t AllocatePagePool(int32_t memory) { Fail(ErrDos); return 0; }
void ReleasePagePool() { Fail(ErrDos); }
void FetchPage(IndexedFile* file, int32_t pageNo, uint16_t keyNo, PageBuffer*& page) { Fail(ErrDos); }
void NewPage(IndexedFile* file, int32_t& pageNo, PageBuffer*& page, uint16_t keyNo) { Fail(ErrDos); }
void MarkPageDirty(PageBuffer* page) { Fail(ErrDos); }
void FreePage(PageBuffer*& page) { Fail(ErrDos); }
void WritePage(PageBuffer* page, bool keepPacked) { Fail(ErrDos); }
void FlushPages(IndexedFile* file, bool release) { Fail(ErrDos); }
void FlushIndex(IndexedFile* file, bool release) { Fail(ErrDos); }
void DropFilePages(IndexedFile* file) { Fail(ErrDos); }
void DropKeyPages(IndexedFile* file, uint16_t keyNo) { Fail(ErrDos); }
void ClearJournaledMarks() { Fail(ErrDos); }
void TouchPage(PageDescriptor* d) { Fail(ErrDos); }
void ReorderPool() { Fail(ErrDos); }

}  // namespace kevsan
