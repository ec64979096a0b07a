// PLACEHOLDER: replaced by the real implementation.
#include "engine/btree/btree.h"
#include "engine/status.h"

namespace kevsan {

void AddKey(IndexedFile* file, uint16_t keyNo, int32_t dataRef, const std::string& key) { Fail(ErrDos); }

}  // namespace kevsan
