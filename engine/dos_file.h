// The DOS file layer: the only way the engine touches files. Every operation makes at most a
// few host calls, records a failing call in the status values (DosErrorFunction before the
// call, CheckCriticalError after it, DosErrorCode on failure) and maps the DOS error to a
// result code by a small per-function table. None of them resets the status first.
#pragma once
#include <cstdint>
#include <string>

#include "engine/engine_state.h"

namespace kevsan {

inline constexpr uint32_t MaxDosTransfer = 65520;  // FFF0h
inline constexpr int DosNameLength = 64;
inline constexpr int LongNameLength = 192;

// One DOS file: its handle (-1 when closed), the emulated DOS file pointer and its name.
// A name longer than DosNameLength is never cut into another file's name: nameTooLong is set
// and every call that names the file refuses it (10015).
struct DosFile {
    int32_t handle = -1;
    uint32_t position = 0;
    char name[DosNameLength + 1] = {};
    bool nameTooLong = false;
};

// AX values of the DOS functions, recorded in DosErrorFunction.
inline constexpr uint16_t DosFnCreate = 0x3C00;
inline constexpr uint16_t DosFnOpen = 0x3D00;  // + access and sharing bits
inline constexpr uint16_t DosFnClose = 0x3E00;
inline constexpr uint16_t DosFnRead = 0x3F00;
inline constexpr uint16_t DosFnWrite = 0x4000;
inline constexpr uint16_t DosFnDelete = 0x4100;
inline constexpr uint16_t DosFnSeek = 0x4200;
inline constexpr uint16_t DosFnSeekEnd = 0x4202;
inline constexpr uint16_t DosFnGetAttributes = 0x4300;
inline constexpr uint16_t DosFnDuplicate = 0x4500;
inline constexpr uint16_t DosFnRename = 0x5600;
inline constexpr uint16_t DosFnCommit = 0x6800;

void InitDosFile(DosFile& file, const std::string& name);
bool DosFileExists(DosFile& file);
bool DosNameExists(const std::string& name);
void CreateDosFile(DosFile& file);
void OpenDosFile(DosFile& file, bool shared, bool readOnly);
void CloseDosFile(DosFile& file);
void DeleteDosFile(DosFile& file);
void DosRenameFile(DosFile& file, const std::string& newName);
void SeekDosFile(DosFile& file, int32_t position);
void DosFileSize(DosFile& file, int32_t& size);
void ReadDosFile(DosFile& file, void* buffer, uint16_t count, uint16_t& got);
void ReadDosExact(DosFile& file, void* buffer, uint16_t count);
void WriteDosExact(DosFile& file, const void* buffer, uint16_t count);
void ReadDosAt(DosFile& file, int32_t position, int32_t count, void* buffer);
// ReadDosAt that also gives the number of bytes that arrived before it stopped (all of them on
// success; on a short read, those the short transfer moved).
void ReadDosAt(DosFile& file, int32_t position, int32_t count, void* buffer, int32_t& got);
void WriteDosAt(DosFile& file, int32_t position, int32_t count, const void* buffer);
void ZeroDosFile(DosFile& file, int32_t position, int32_t count);
void FlushDosFile(DosFile& file, bool& done, bool keepOpen);
// Hands the file's writes that the host layer holds to the file and has them made durable while
// the caller goes on; the next commit of the file waits for that and reports its failure. A
// write-back that fails is recorded as a write of the file.
void WriteDosBehind(DosFile& file);
// Commits the directory that holds the named file: a creation, rename or deletion of a file
// there survives a power loss only after it. Failures are recorded as for the commit of a file.
void CommitDosDirectory(const std::string& name);
void CopyDosFile(const std::string& source, const std::string& target, bool deleteSource);
// A number that changes whenever this layer may have changed what the file's bytes are: a write
// or length change through its handle, and any create, open, close, rename or delete of any
// file. While it stays the same, bytes read from the file are still the file's.
uint32_t DosFileChanges(const DosFile& file);

void RemoveBlanks(std::string& text);
void SplitNames(const std::string& text, std::string& first, std::string& second);
void ForceExtension(std::string& result, const std::string& name, const std::string& extension);

}  // namespace kevsan
