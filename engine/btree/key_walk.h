// Reading an index in key order: the first entry of a key, and the entry that follows a given
// one. Each call descends afresh from the root and keeps no page between calls, so a walk
// survives any reuse of the page pool, and changes made between two calls (entries added or
// deleted, even the one last handed out) never lead it astray: the next call gives the first
// entry that sorts after the one it is given.
#pragma once
#include <cstdint>
#include <string>

namespace kevsan {

struct IndexedFile;

// The first entry of index keyNo, in its key and its data reference (the record number).
// True when one was handed out; false at an empty index, and also on failure, which the
// status values tell apart (EngineOk stays true at an empty index). A damaged page fails with
// ErrIndexDamaged; a key number outside the file with ErrBadKeyNumber.
bool FirstKey(IndexedFile* file, uint16_t keyNo, std::string& key, int32_t& dataRef);

// The entry that follows (key, dataRef) in index keyNo: for a key with duplicates the order
// is by key and then by data reference, otherwise by key alone. The given entry need not be
// in the index any more. False after the last entry (EngineOk true) and on failure.
bool NextKey(IndexedFile* file, uint16_t keyNo, std::string& key, int32_t& dataRef);

}  // namespace kevsan
