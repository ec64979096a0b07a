// PLACEHOLDER: replaced by the real implementation.
#include "engine/btree/journal.h"
#include "engine/status.h"

namespace kevsan {

void JournalPage(PageBuffer* page) { Fail(ErrDos); }
void JournalPageOnce(JournaledSet& set, PageBuffer* page) { Fail(ErrDos); }
void RollBack(IndexedFile* file) { Fail(ErrDos); }

}  // namespace kevsan
