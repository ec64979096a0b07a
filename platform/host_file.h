// Host file calls behind the DOS file-handle services, with DOS error codes, the critical-error
// vector and the test hook for injected faults. Every call here is one host system call (or
// none, when a fault is injected) and is counted.
//
// Conventions: a call that fails stores the DOS error code in `err` and answers -1 or false.
// Positions and lengths are 32-bit; a file longer than 2^31 - 1 bytes is refused (DOS error
// 0x58 is never produced; such a length is reported as error 5, access denied).
#pragma once
#include <cstdint>
#include <string>

#include "platform/share_mode.h"

namespace kevsan {

enum class HostCall : uint8_t {
    Any,
    Open,
    Create,
    Close,
    Read,
    Write,
    SetLength,
    Commit,
    Dup,
    Rename,
    Delete,
    Attributes,
    Length,
    Lock,
    Unlock,
    FreeSpace,
};

// DOS error codes used by the host layer.
inline constexpr uint16_t DosInvalidFunction = 1;  // also: commit not supported by the file
inline constexpr uint16_t DosFileNotFound = 2;
inline constexpr uint16_t DosPathNotFound = 3;
inline constexpr uint16_t DosTooManyOpenFiles = 4;
inline constexpr uint16_t DosAccessDenied = 5;
inline constexpr uint16_t DosInvalidHandle = 6;
inline constexpr uint16_t DosNoMemory = 8;
inline constexpr uint16_t DosNotSameDevice = 17;
inline constexpr uint16_t DosWriteProtected = 19;
inline constexpr uint16_t DosDriveNotReady = 21;
inline constexpr uint16_t DosGeneralFailure = 31;
inline constexpr uint16_t DosSharingViolation = 32;
inline constexpr uint16_t DosLockViolation = 33;

// DOS file attribute bits (function 43h).
inline constexpr uint8_t AttrReadOnly = 0x01;
inline constexpr uint8_t AttrHidden = 0x02;
inline constexpr uint8_t AttrSystem = 0x04;
inline constexpr uint8_t AttrVolume = 0x08;
inline constexpr uint8_t AttrDirectory = 0x10;
inline constexpr uint8_t AttrArchive = 0x20;

// The one mapping of host errno values to DOS error codes. pathMissing tells ENOENT apart:
// 3 when a directory on the way does not exist, else 2.
uint16_t DosErrorOf(int hostErrno, bool pathMissing = false);

// Opens and creates state a DOS sharing mode (platform/share_mode.h); an open that conflicts
// with another process's fails with DosSharingViolation. A file opened for writing in a sharing
// mode, and any file created, is never reached through a symbolic link in the last component of
// its name (DOS names no links: one there could take the writes anywhere); that open fails with
// DosAccessDenied. Links to directories on the way are followed.
int HostOpen(const std::string& dosName, bool readOnly, uint16_t& err,
             ShareMode mode = ShareMode::None);  // fd or -1
// Truncates an existing file, once its sharing mode (compatibility) is granted.
int HostCreate(const std::string& dosName, uint16_t& err,
               ShareMode mode = ShareMode::Compatibility);
bool HostClose(int fd, uint16_t& err);
// One pread/pwrite at pos. A write on a full disk answers the bytes it wrote (short), not an
// error, as DOS does.
int32_t HostRead(int fd, uint32_t pos, void* buf, uint32_t count, uint16_t& err);
int32_t HostWrite(int fd, uint32_t pos, const void* buf, uint32_t count, uint16_t& err);
bool HostSetLength(int fd, uint32_t length, uint16_t& err);
// fsync. A file system that cannot commit (EINVAL, ENOTSUP) answers DosInvalidFunction, as DOS
// answers a function it lacks; any other failure (EIO: written pages may be lost) is an error.
bool HostCommit(int fd, uint16_t& err);
// Commits the directory that holds the named file: its creations, renames and deletions are
// durable afterwards (a file's own commit does not cover its name). Counted as a commit.
bool HostCommitDirectory(const std::string& dosName, uint16_t& err);
int HostDup(int fd, uint16_t& err);
// Never replaces an existing target (DOS refuses with error 5); a file that another process
// has open is not renamed (DosSharingViolation).
bool HostRename(const std::string& fromDos, const std::string& toDos, uint16_t& err);
bool HostDelete(const std::string& dosName, uint16_t& err);
// hostPath, when given, gets the host path that was looked at (left as it is when the call
// failed before looking): resolving a name that is not there in its own spelling reads the whole
// of its directory, which a caller that needs the path too need not do twice.
bool HostAttributes(const std::string& dosName, uint8_t& attributes, uint16_t& err,
                    std::string* hostPath = nullptr);
// Whether the name's last component is a symbolic link (counted as an attributes call).
bool HostIsLink(const std::string& dosName);
bool HostLength(int fd, uint32_t& length, uint16_t& err);
// The whole length, also beyond 32-bit positions (for a size check that must not wrap).
bool HostFullLength(int fd, uint64_t& length, uint16_t& err);
// The bytes an unprivileged writer may still take on the file system that holds the named
// file's directory (statvfs: available blocks times their size). Counted as a free-space call.
bool HostFreeBytes(const std::string& dosName, uint64_t& bytes, uint16_t& err);
// Open-file-description locks: never waiting; they conflict between any two opens, even
// within one process. A length of 0 locks nothing and succeeds.
bool HostLockRegion(int fd, uint32_t offset, uint32_t length, uint16_t& err);
bool HostUnlockRegion(int fd, uint32_t offset, uint32_t length, uint16_t& err);

// ---- Critical errors -------------------------------------------------------------------------
// There is no interrupt 24h: the host layer calls the installed handler itself when a call
// meets a critical condition (a drive that is not ready, or an injected critical error). The
// handler gets the DOS critical-error code and the extended error class; a handler that does
// not decide passes both on to the handler it replaced. The call then fails with its DOS error.
using CriticalHandler = uint8_t (*)(uint8_t code, uint8_t errorClass);
inline constexpr uint8_t CriticalFail = 3;
inline constexpr uint8_t CriticalCodeDriveNotReady = 2;
inline constexpr uint8_t ErrorClassLocked = 2;  // extended error class 2: locked or sharing
CriticalHandler GetCriticalVector();
void SetCriticalVector(CriticalHandler handler);
// The handler that stands for DOS itself: it fails the call (there is nobody to ask).
uint8_t DefaultCriticalHandler(uint8_t code, uint8_t errorClass);

// ---- Fault injection (tests) -----------------------------------------------------------------
enum class FaultKind : uint8_t {
    None,
    Fail,      // the call fails with dosError
    Short,     // a read or write moves half the bytes (others fail as Fail)
    Critical,  // the critical-error handler is raised with criticalCode/errorClass, then Fail
    Kill,      // the process is killed (SIGKILL) before the call
    Break,     // a break signal (SIGTERM) arrives before the call, which then goes ahead
};

struct FaultPlan {
    HostCall call = HostCall::Any;  // which calls are counted
    uint64_t at = 0;                // the at-th counted call (from 1) is hit; 0 = no fault
    bool persistent = false;        // every counted call from `at` on is hit
    FaultKind kind = FaultKind::Fail;
    uint16_t dosError = DosAccessDenied;
    uint8_t criticalCode = CriticalCodeDriveNotReady;
    uint8_t errorClass = 0;
    // Every early flush of a file written in order (platform/flush_ahead.h) fails with dosError.
    // Early flushes are no calls of the run's own and are not counted.
    bool earlyFlushFails = false;
    // Every free-space query (HostFreeBytes) fails with dosError, besides the plan's own fault;
    // the queries are still counted.
    bool freeSpaceFails = false;
};

void SetFaultPlan(const FaultPlan& plan);  // also restarts the plan's own count
uint16_t EarlyFlushFault();                // dosError while the plan fails early flushes, else 0
void ClearFaultPlan();
uint64_t FaultHits();  // calls the current plan has hit

// ---- Buffering: the write-back block cache ----------------------------------------------------
// While buffering is on, files registered with HostBufferFile (the DOS layer registers every
// file it creates or opens not shared) are served by one write-back block cache
// (platform/block_cache.h): reads answer what the file would answer unbuffered after the same
// writes; writes stay in the cache, merged, until the file's dirty blocks are written back in
// position order, neighbours joined. Every commit, close, length query or change of a file
// writes back its dirty blocks first; every open, create, rename, delete, duplicate, lock, the
// end of buffering and a normal exit write back those of every file. Between two write-backs
// of a file its writes may reach the host in any order, so a crash keeps what was written back
// and only what the last commit made durable is certain after a power loss.
// A write-back that fails drops every dirty block it could not write, and every later write to a
// buffered file fails too until buffering is switched off or on.
// The budget (bytes) bounds the cache's memory whatever the size of the files; the default is
// taken from the environment variable KEVSAN_CACHE_MIB (MiB), else DefaultHostCacheBytes.
// Only real host calls are counted and reach the fault plan: a write kept in the cache or a read
// served from it makes none.
inline constexpr const char* HostCacheVariable = "KEVSAN_CACHE_MIB";
inline constexpr uint64_t DefaultHostCacheBytes = uint64_t(96) << 20;
uint64_t HostCacheBudget();  // the budget SetHostBuffering(true) uses
void SetHostBuffering(bool on, uint64_t budgetBytes);
void SetHostBuffering(bool on);
bool HostBufferingOn();
void HostBufferFile(int fd);  // no effect while buffering is off
bool HostHoldsWrites();       // dirty blocks are waiting to be written back
// Bytes of [pos, pos + count) of fd are written and not yet written back.
bool HostHoldsBytes(int fd, uint32_t pos, uint32_t count);
enum class HeldWrites : uint8_t { Written, Short, Failed };
// Writes back every dirty block; Short: a write came short (disk full); Failed: err is set.
HeldWrites HostWriteHeld(uint16_t& err);
// Writes back the dirty blocks of fd alone and, when that succeeded, asks for the file to be made
// durable ahead of its next commit (flush_ahead.h). For a file part of which is finished long
// before it is committed: the commit then waits only for what was written after. Nothing is made
// durable later than before: the commit still waits for the early flush and reports its failure.
HeldWrites HostWriteBehind(int fd, uint16_t& err);

// Number of host file calls made (all kinds, or one kind); for tests and the benchmark.
uint64_t HostCallCount();
uint64_t HostCallCount(HostCall kind);
void ResetHostCallCount();

// ---- Budget lent by the block cache -------------------------------------------------------------
// A caller that needs a large buffer while buffering is on (the rebuild's kept records) takes
// it out of the cache's budget rather than beside it: HostCacheLend lowers what the cache may
// hold by up to `bytes` (it never writes back for it, and keeps at least 1 MiB of blocks) and
// answers the bytes lent, 0 with buffering off. The caller then keeps at most that much memory
// of its own, until it gives it back with HostCacheGiveBack, which answers the bytes the cache
// took back (nothing when buffering was switched off or on since).
uint64_t HostCacheLend(uint64_t bytes);
uint64_t HostCacheGiveBack(uint64_t bytes);

}  // namespace kevsan
