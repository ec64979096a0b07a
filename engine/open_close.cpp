// PLACEHOLDER: replaced by the real implementation.
#include "engine/open_close.h"
#include "engine/status.h"

namespace kevsan {

void CreateIndexedFile(const std::string& name, int32_t recordLength, uint16_t keyCount,
                       const KeyDescriptor keys[MaxKeys]) { Fail(ErrDos); }
void OpenIndexedFile(IndexedFile*& file, const std::string& name, bool readOnly, bool noLocking,
                     bool journal, bool shared) { Fail(ErrDos); }
void CloseIndexedFile(IndexedFile*& file) { Fail(ErrDos); }
void CloseAllIndexedFiles() { Fail(ErrDos); }
void FlushFile(IndexedFile* file) { Fail(ErrDos); }
void RegisterOpenFile(IndexedFile* file) { Fail(ErrDos); }
void UnregisterOpenFile(IndexedFile* file) { Fail(ErrDos); }
bool IsRegisteredFile(IndexedFile* file) { Fail(ErrDos); return false; }

}  // namespace kevsan
