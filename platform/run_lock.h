// The run lock of a database: one rebuild at a time, or any number of read-only checks, but
// never a check beside a rebuild. It is held on the database's own files, so it adds no file to
// the door's directory: an open-file-description lock (fcntl F_OFD_SETLK, never waiting) on a
// reserved byte beyond any file data of each of the data file (DAT) and the save file (SAV)
// that exist. The kernel releases it whenever the process ends, however it ends; it works
// between processes on one machine and between stations on a disk with POSIX byte-range locks.
//
// A rebuild renames DAT to SAV and makes a new DAT; the lock stays on the renamed file (locks
// belong to the file, not its name), and RefreshRunLock adds the new DAT before the save file
// goes away, and a refresh after the save file was deleted lets go of it. The save file is locked before the data file, so that a run that finds the save
// file of another run's rebuild in progress is refused before it touches the new data file.
//
// The exclusive form also takes the data file's sharing-mode lock (platform/share_mode.h) in
// compatibility mode: a rebuild refuses to start while another process has the database open
// through the engine, and while it runs, every such open by another process fails.
#pragma once
#include <cstdint>
#include <string>

namespace kevsan {

enum class RunLockMode : uint8_t { Exclusive, Shared };
enum class RunLockResult : uint8_t {
    Taken,
    Busy,    // err: DosLockViolation (another run holds it) or DosSharingViolation (open elsewhere)
    Failed,  // err: the DOS error of the failing host call
};

// dosBaseName: the database without extension, like "ROM07\ROMFILES". Taking a lock this
// process already holds for that name answers Taken.
RunLockResult TakeRunLock(const std::string& dosBaseName, RunLockMode mode, uint16_t& err);
void ReleaseRunLock(const std::string& dosBaseName);

// Whether this process holds the run lock of that database.
bool RunLockHeld(const std::string& dosBaseName);

// A holder's files changed (a new data file was made, the save file deleted): the lock is taken
// on the new ones and given up on those gone. Another run that only tests the new data file
// (and is refused by the save file) may hold it for a moment: such a conflict is tried again
// for a short while before Busy is answered. No effect unless the lock is held.
RunLockResult RefreshRunLock(const std::string& dosBaseName, uint16_t& err);

}  // namespace kevsan
