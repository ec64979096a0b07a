// PLACEHOLDER: replaced by the real implementation.
#include "rebuild/rebuild.h"
#include "engine/status.h"

namespace kevsan {

bool CopyLiveRecord(const uint8_t* source, uint8_t* dest, uint16_t& length) { Fail(ErrDos); return false; }
void RebuildFile(const std::string& name, int32_t recordLength, uint16_t keyCount,
                 const KeyDescriptor keys[MaxKeys], KeyBuilder keyBuilder) { Fail(ErrDos); }
void RebuildWithConverter(const std::string& name, int32_t newRecordLength, uint16_t keyCount,
                          const KeyDescriptor keys[MaxKeys], int32_t oldSectionLength,
                          uint16_t extraBytes, KeyBuilder keyBuilder, RecordConverter converter) { Fail(ErrDos); }

}  // namespace kevsan
