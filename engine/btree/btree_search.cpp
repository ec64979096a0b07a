// PLACEHOLDER: replaced by the real implementation.
#include "engine/btree/btree.h"
#include "engine/status.h"

namespace kevsan {

int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t ref1, int32_t ref2,
                bool useRefs) { Fail(ErrDos); return 0; }
SearchResult SearchPage(const IndexPage& page, const uint8_t* key, int32_t dataRef, bool useRefs) { Fail(ErrDos); return {}; }

}  // namespace kevsan
