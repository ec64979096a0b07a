// PLACEHOLDER: replaced by the real implementation.
#include "engine/var_records.h"
#include "engine/status.h"

namespace kevsan {

void InitVarRecModule() { Fail(ErrDos); }
bool CreateVarRecBuffer(uint16_t size) { Fail(ErrDos); return false; }
void FreeVarRecBuffer() { Fail(ErrDos); }
void AddVarRecord(IndexedFile* file, int32_t& recordNo, const uint8_t* data, uint16_t length) { Fail(ErrDos); }
void GetVarRecord(IndexedFile* file, int32_t recordNo, uint8_t* data, uint16_t& length) { Fail(ErrDos); }
void DeleteVarRecord(IndexedFile* file, int32_t recordNo) { Fail(ErrDos); }
void ReadRawVarRecord(DosFile& file, uint16_t sectionLength, int32_t& position, bool scanOnly,
                      uint8_t* data, uint16_t& length, uint16_t mostSections) { Fail(ErrDos); }

}  // namespace kevsan
