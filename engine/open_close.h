// Making, opening, closing and flushing an indexed file as a whole, and the list of open files.
// A name is "data;index" (the index part may be left out); the component files get the
// extensions DAT, IX and DIA.
#pragma once
#include <cstdint>
#include <string>

#include "engine/indexed_file.h"

namespace kevsan {

struct OpenOptions {
    bool readOnly = false;
    bool noLocking = false;
    bool journal = false;
    bool shared = false;
};

void CreateIndexedFile(const std::string& name, int32_t recordLength, uint16_t keyCount,
                       const KeyDescriptor keys[MaxKeys]);
void OpenIndexedFile(IndexedFile*& file, const std::string& name, bool readOnly, bool noLocking,
                     bool journal, bool shared);
void CloseIndexedFile(IndexedFile*& file);
void CloseAllIndexedFiles();
void FlushFile(IndexedFile* file);
// Writes what FlushFile writes, for a file opened neither shared nor journaled, but commits
// nothing: the data file's writes are handed to the kernel and to the early flusher
// (platform/flush_ahead.h), the index's stay buffered. For a run whose next commit of the file
// is far off and that wants the disk to take the data file's bytes on the way; nothing is
// durable before that commit. Any other file is flushed as FlushFile flushes it.
void FlushFileBehind(IndexedFile* file);

void RegisterOpenFile(IndexedFile* file);
void UnregisterOpenFile(IndexedFile* file);
bool IsRegisteredFile(IndexedFile* file);

}  // namespace kevsan
