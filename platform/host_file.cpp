#include "platform/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/block_cache.h"
#include "platform/dos_path.h"
#include "platform/flush_ahead.h"
#include "platform/power_cut.h"

namespace kevsan {

namespace {
FaultPlan g_plan;
uint64_t g_planCount = 0;
uint64_t g_planHits = 0;
uint64_t g_calls = 0;
uint64_t g_callsOf[size_t(HostCall::FreeSpace) + 1] = {};
CriticalHandler g_criticalVector = DefaultCriticalHandler;

enum class Injected { None, Fail, Short };

bool DrainFirst(uint16_t& err);
bool WriteBackFirst(int fd, uint16_t& err);
void NewDescriptor(int fd);
void CloseBuffered(int fd, uint16_t& err, bool& drained);

// Counts the call and applies the fault plan. On Fail the DOS error is in err.
Injected Enter(HostCall call, uint16_t& err) {
    ++g_calls;
    ++g_callsOf[size_t(call)];
    if (g_plan.at == 0 || g_plan.kind == FaultKind::None) return Injected::None;
    if (g_plan.call != HostCall::Any && g_plan.call != call) return Injected::None;
    ++g_planCount;
    bool hit = g_planCount == g_plan.at || (g_plan.persistent && g_planCount > g_plan.at);
    if (!hit) return Injected::None;
    ++g_planHits;
    switch (g_plan.kind) {
        case FaultKind::Kill:
            std::fflush(nullptr);
            ::kill(::getpid(), SIGKILL);
            ::_exit(137);
        case FaultKind::Break:
            ::raise(SIGTERM);
            return Injected::None;
        case FaultKind::Critical:
            g_criticalVector(g_plan.criticalCode, g_plan.errorClass);
            err = g_plan.dosError;
            return Injected::Fail;
        case FaultKind::Short:
            if (call == HostCall::Read || call == HostCall::Write) return Injected::Short;
            err = g_plan.dosError;
            return Injected::Fail;
        default:
            err = g_plan.dosError;
            return Injected::Fail;
    }
}

// The directory that holds a host path: "." for a bare name, "/" for a name at the root.
std::string DirectoryOf(const std::string& hostPath) {
    const size_t slash = hostPath.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : hostPath.substr(0, slash);
}

bool ParentMissing(const std::string& hostPath) {
    size_t slash = hostPath.rfind('/');
    if (slash == std::string::npos) return false;
    std::string dir = slash == 0 ? "/" : hostPath.substr(0, slash);
    struct stat st;
    return ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

// Records a failed host call: raises the critical-error handler for a missing medium.
uint16_t Failed(int hostErrno, const std::string& hostPath = std::string()) {
    if (hostErrno == ENOMEDIUM || hostErrno == ENXIO) {
        g_criticalVector(CriticalCodeDriveNotReady, 0);
        return DosDriveNotReady;
    }
    return DosErrorOf(hostErrno, hostErrno == ENOENT && ParentMissing(hostPath));
}
}  // namespace

uint16_t DosErrorOf(int hostErrno, bool pathMissing) {
    switch (hostErrno) {
        case ENOENT:
            return pathMissing ? DosPathNotFound : DosFileNotFound;
        case ENOTDIR:
            return DosPathNotFound;
        case EMFILE:
        case ENFILE:
            return DosTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EEXIST:
        case EISDIR:
        case ELOOP:  // a symbolic link where no link may be followed
            return DosAccessDenied;
        case EBADF:
            return DosInvalidHandle;
        case ENOMEM:
            return DosNoMemory;
        case EXDEV:
            return DosNotSameDevice;
        case EROFS:
            return DosWriteProtected;
        case ENOMEDIUM:
        case ENXIO:
            return DosDriveNotReady;
        case EAGAIN:
            return DosLockViolation;
        default:
            return DosGeneralFailure;
    }
}

int HostOpen(const std::string& dosName, bool readOnly, uint16_t& err, ShareMode mode) {
    if (!DrainFirst(err)) return -1;
    if (Enter(HostCall::Open, err) != Injected::None) return -1;
    std::string path = HostPathOf(dosName);
    const int noFollow = !readOnly && mode != ShareMode::None ? O_NOFOLLOW : 0;
    int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | noFollow | O_CLOEXEC);
    if (fd < 0) {
        err = Failed(errno, path);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        err = DosAccessDenied;
        return -1;
    }
    if (!ShareOpen(fd, mode, err)) {
        ::close(fd);
        return -1;
    }
    NewDescriptor(fd);
    return fd;
}

int HostCreate(const std::string& dosName, uint16_t& err, ShareMode mode) {
    // Held-back writes to the file being emptied must land before it is emptied.
    if (!DrainFirst(err)) return -1;
    if (Enter(HostCall::Create, err) != Injected::None) return -1;
    std::string path = HostPathOf(dosName);
    // Emptied only once the sharing mode is granted: a file open elsewhere stays as it is.
    int fd = PowerCutOpen(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = Failed(errno, path);
        return -1;
    }
    if (!ShareOpen(fd, mode, err)) {
        PowerCutClose(fd);
        return -1;
    }
    struct stat st;
    const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
    if (!empty && PowerCutFtruncate(fd, 0) != 0) {
        err = Failed(errno, path);
        ShareClose(fd);
        PowerCutClose(fd);
        return -1;
    }
    NewDescriptor(fd);
    return fd;
}

bool HostClose(int fd, uint16_t& err) {
    // The file's held-back writes go first; a failure there is reported, the close still made.
    bool drained = true;
    uint16_t drainErr = 0;
    CloseBuffered(fd, drainErr, drained);
    if (Enter(HostCall::Close, err) != Injected::None) return false;
    // No early flush may be left using the descriptor; one that failed fails the close.
    uint16_t flushErr = 0;
    const bool flushed = fd < 0 || SettleFlushAhead(fd, flushErr);
    if (fd >= 0) ShareClose(fd);
    if (fd < 0 || PowerCutClose(fd) != 0) {
        err = fd < 0 ? DosInvalidHandle : Failed(errno);
        return false;
    }
    if (!drained) {
        err = drainErr;
        return false;
    }
    if (!flushed) {
        err = flushErr;
        return false;
    }
    return true;
}

namespace {
// Cuts the pieces iov[0, iovcnt) to their first count bytes; answers how many pieces are left.
int CutPieces(struct iovec* iov, int iovcnt, uint32_t count) {
    uint32_t kept = 0;
    int n = 0;
    while (n < iovcnt && kept < count) {
        iov[n].iov_len = std::min<size_t>(iov[n].iov_len, count - kept);
        kept += uint32_t(iov[n].iov_len);
        ++n;
    }
    return n;
}

// One counted read at pos into the iovcnt pieces iov[] (count bytes in all): one pread, or one
// preadv for several pieces. An injected short read cuts the pieces at half the bytes.
// halved: an injected short read hit this call.
int32_t RawReadGather(int fd, uint32_t pos, struct iovec* iov, int iovcnt, uint32_t count,
                      uint16_t& err, bool* halved = nullptr) {
    Injected inj = Enter(HostCall::Read, err);
    if (inj == Injected::Fail) return -1;
    if (inj == Injected::Short) {
        count /= 2;
        iovcnt = CutPieces(iov, iovcnt, count);
        if (halved != nullptr) *halved = true;
    }
    if (uint64_t(pos) + count > uint64_t(INT32_MAX)) {
        err = DosAccessDenied;
        return -1;
    }
    ssize_t got;
    do
        got = iovcnt == 1 ? ::pread(fd, iov[0].iov_base, iov[0].iov_len, off_t(pos))
                          : ::preadv(fd, iov, iovcnt, off_t(pos));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        err = Failed(errno);
        return -1;
    }
    return int32_t(got);
}

// One counted pread at pos.
// halved: an injected short read hit this call.
int32_t RawRead(int fd, uint32_t pos, void* buf, uint32_t count, uint16_t& err,
                bool* halved = nullptr) {
    struct iovec one = {buf, count};
    return RawReadGather(fd, pos, &one, 1, count, err, halved);
}

// One counted write of the iovcnt pieces iov[] (count bytes in all) at pos: as many pwrite or
// pwritev calls as the kernel needs to take every byte. iov[] is used up on the way.
int32_t RawWriteGather(int fd, uint32_t pos, struct iovec* iov, int iovcnt, uint32_t count,
                       uint16_t& err) {
    Injected inj = Enter(HostCall::Write, err);
    if (inj == Injected::Fail) return -1;
    if (inj == Injected::Short) {
        // Half the bytes, the pieces cut where the half ends.
        count /= 2;
        iovcnt = CutPieces(iov, iovcnt, count);
    }
    if (uint64_t(pos) + count > uint64_t(INT32_MAX)) {
        err = DosAccessDenied;
        return -1;
    }
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = iovcnt == 1
                        ? PowerCutPwrite(fd, iov[0].iov_base, iov[0].iov_len, off_t(pos) + done)
                        : PowerCutPwritev(fd, iov, iovcnt, off_t(pos) + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;  // short, as on DOS
            err = Failed(errno);
            return -1;
        }
        if (n == 0) break;
        done += uint32_t(n);
        // The pieces the kernel took are dropped; a piece it took in part starts further on.
        while (iovcnt > 0 && size_t(n) >= iov[0].iov_len) {
            n -= ssize_t(iov[0].iov_len);
            ++iov;
            --iovcnt;
        }
        if (iovcnt > 0) {
            iov[0].iov_base = static_cast<char*>(iov[0].iov_base) + n;
            iov[0].iov_len -= size_t(n);
        }
    }
    return int32_t(done);
}

// One counted pwrite at pos (as many pwrite calls as the kernel needs to take every byte).
int32_t RawWrite(int fd, uint32_t pos, const void* buf, uint32_t count, uint16_t& err) {
    struct iovec one = {const_cast<void*>(buf), count};
    return RawWriteGather(fd, pos, &one, 1, count, err);
}
}  // namespace

// ---- Buffering: the write-back block cache ----------------------------------------------------

int32_t HostRawRead(int fd, uint32_t pos, void* buf, uint32_t count, uint16_t& err, bool* halved) {
    return RawRead(fd, pos, buf, count, err, halved);
}
int32_t HostRawReadGather(int fd, uint32_t pos, struct iovec* iov, int iovcnt, uint32_t count,
                          uint16_t& err, bool* halved) {
    return RawReadGather(fd, pos, iov, iovcnt, count, err, halved);
}
int32_t HostRawWrite(int fd, uint32_t pos, const void* buf, uint32_t count, uint16_t& err) {
    return RawWrite(fd, pos, buf, count, err);
}
int32_t HostRawWriteGather(int fd, uint32_t pos, struct iovec* iov, int iovcnt, uint32_t count,
                           uint16_t& err) {
    return RawWriteGather(fd, pos, iov, iovcnt, count, err);
}

namespace {

// The writes of every buffered file reach the host before a call that must follow them.
bool DrainFirst(uint16_t& err) {
    HeldWrites r = blockcache::WriteBack(-1, err);
    if (r == HeldWrites::Short) err = DosGeneralFailure;
    return r == HeldWrites::Written;
}

// The writes of fd reach the host before a call on fd that must follow them.
bool WriteBackFirst(int fd, uint16_t& err) {
    HeldWrites r = blockcache::WriteBack(fd, err);
    if (r == HeldWrites::Short) err = DosGeneralFailure;
    return r == HeldWrites::Written;
}

void NewDescriptor(int fd) {
    blockcache::NewDescriptor(fd);
}

void CloseBuffered(int fd, uint16_t& err, bool& drained) {
    HeldWrites r = blockcache::Closing(fd, err);
    if (r == HeldWrites::Short) err = DosGeneralFailure;
    drained = r == HeldWrites::Written;
}

void DrainAtExit() {
    uint16_t err = 0;
    blockcache::WriteBack(-1, err);
}

uint64_t BudgetFromEnvironment() {
    const char* text = std::getenv(HostCacheVariable);
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        unsigned long long mib = std::strtoull(text, &end, 10);
        if (end != nullptr && *end == '\0' && mib > 0 && mib <= 4096) return mib << 20;
    }
    return DefaultHostCacheBytes;
}

}  // namespace

uint64_t HostCacheBudget() {
    return BudgetFromEnvironment();
}

void SetHostBuffering(bool on) {
    SetHostBuffering(on, BudgetFromEnvironment());
}

void SetHostBuffering(bool on, uint64_t budgetBytes) {
    if (blockcache::On()) {
        uint16_t err = 0;
        blockcache::Stop(err);
    }
    if (!on) return;
    // A normal exit writes what is held back; only a crash loses it.
    static bool exitHooked = false;
    if (!exitHooked) exitHooked = std::atexit(DrainAtExit) == 0;
    blockcache::Start(budgetBytes);  // no memory: files stay unbuffered
}

bool HostBufferingOn() {
    return blockcache::On();
}

void HostBufferFile(int fd) {
    blockcache::Register(fd);
}

bool HostHoldsWrites() {
    return blockcache::HoldsWrites();
}

bool HostHoldsBytes(int fd, uint32_t pos, uint32_t count) {
    return blockcache::HoldsBytes(fd, pos, count);
}

HeldWrites HostWriteHeld(uint16_t& err) {
    return blockcache::WriteBack(-1, err);
}

HeldWrites HostWriteBehind(int fd, uint16_t& err) {
    const HeldWrites result = blockcache::WriteBack(fd, err);
    if (result == HeldWrites::Written) FlushAhead(fd);
    return result;
}

int32_t HostRead(int fd, uint32_t pos, void* buf, uint32_t count, uint16_t& err) {
    if (blockcache::Buffered(fd)) {
        if (uint64_t(pos) + count > uint64_t(INT32_MAX)) {
            err = DosAccessDenied;
            return -1;
        }
        return blockcache::Read(fd, pos, buf, count, err);
    }
    return RawRead(fd, pos, buf, count, err);
}

int32_t HostWrite(int fd, uint32_t pos, const void* buf, uint32_t count, uint16_t& err) {
    if (blockcache::Buffered(fd)) return blockcache::Write(fd, pos, buf, count, err);
    return RawWrite(fd, pos, buf, count, err);
}

bool HostSetLength(int fd, uint32_t length, uint16_t& err) {
    if (!WriteBackFirst(fd, err)) return false;
    if (Enter(HostCall::SetLength, err) != Injected::None) return false;
    if (length > uint32_t(INT32_MAX)) {
        err = DosAccessDenied;
        return false;
    }
    if (PowerCutFtruncate(fd, off_t(length)) != 0) {
        err = Failed(errno);
        return false;
    }
    blockcache::LengthSet(fd, length);
    return true;
}

bool HostCommit(int fd, uint16_t& err) {
    if (!WriteBackFirst(fd, err)) return false;
    // Bytes a failed write-back dropped are not on the disk: the commit cannot make them durable.
    if (HeldWrites lost = blockcache::Lost(err); lost != HeldWrites::Written) {
        if (lost == HeldWrites::Short) err = DosGeneralFailure;
        return false;
    }
    if (Enter(HostCall::Commit, err) != Injected::None) return false;
    // An early flush of the file finishes first; its failure is this commit's.
    if (!SettleFlushAhead(fd, err)) return false;
    if (PowerCutFsync(fd) != 0) {
        err = (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) ? DosInvalidFunction
                                                                           : Failed(errno);
        return false;
    }
    return true;
}

bool HostCommitDirectory(const std::string& dosName, uint16_t& err) {
    if (!DrainFirst(err)) return false;
    if (Enter(HostCall::Commit, err) != Injected::None) return false;
    std::string path = HostPathOf(dosName);
    const std::string dir = DirectoryOf(path);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = Failed(errno, path);
        return false;
    }
    // A file system that cannot commit a directory on its own (EINVAL) commits its entries
    // with their files; there is nothing more to ask of it.
    int rc = PowerCutFsync(fd);
    int fsyncErrno = errno;
    PowerCutClose(fd);
    if (rc != 0 && fsyncErrno != EINVAL) {
        err = Failed(fsyncErrno);
        return false;
    }
    return true;
}

int HostDup(int fd, uint16_t& err) {
    if (!DrainFirst(err)) return -1;
    if (Enter(HostCall::Dup, err) != Injected::None) return -1;
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) err = Failed(errno);
    return d;
}

bool HostRename(const std::string& fromDos, const std::string& toDos, uint16_t& err) {
    if (!DrainFirst(err)) return false;
    if (Enter(HostCall::Rename, err) != Injected::None) return false;
    std::string from = HostPathOf(fromDos);
    std::string to = HostPathOf(toDos);
    if (ShareOpenElsewhere(from)) {
        err = DosSharingViolation;
        return false;
    }
    long rc = PowerCutRenameNoReplace(from.c_str(), to.c_str());
    if (rc != 0 && (errno == ENOSYS || errno == EINVAL)) {
        // No renameat2 here: link refuses an existing target just the same.
        rc = ::link(from.c_str(), to.c_str());
        if (rc == 0) ::unlink(from.c_str());
    }
    if (rc != 0) {
        err = Failed(errno, errno == ENOENT ? from : to);
        return false;
    }
    return true;
}

bool HostDelete(const std::string& dosName, uint16_t& err) {
    if (!DrainFirst(err)) return false;
    if (Enter(HostCall::Delete, err) != Injected::None) return false;
    std::string path = HostPathOf(dosName);
    if (PowerCutUnlink(path.c_str()) != 0) {
        err = Failed(errno, path);
        return false;
    }
    return true;
}

bool HostAttributes(const std::string& dosName, uint8_t& attributes, uint16_t& err,
                    std::string* hostPath) {
    if (Enter(HostCall::Attributes, err) != Injected::None) return false;
    std::string path = HostPathOf(dosName);
    if (hostPath != nullptr) *hostPath = path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        err = Failed(errno, path);
        return false;
    }
    attributes = S_ISDIR(st.st_mode) ? AttrDirectory : AttrArchive;
    if (::access(path.c_str(), W_OK) != 0 && !S_ISDIR(st.st_mode)) attributes |= AttrReadOnly;
    return true;
}

bool HostIsLink(const std::string& dosName) {
    uint16_t err = 0;
    if (Enter(HostCall::Attributes, err) != Injected::None) return false;
    struct stat st;
    return ::lstat(HostPathOf(dosName).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool HostLength(int fd, uint32_t& length, uint16_t& err) {
    if (!WriteBackFirst(fd, err)) return false;
    if (Enter(HostCall::Length, err) != Injected::None) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        err = Failed(errno);
        return false;
    }
    if (st.st_size > INT32_MAX) {
        err = DosAccessDenied;
        return false;
    }
    length = uint32_t(st.st_size);
    blockcache::LengthSeen(fd, length);
    return true;
}

bool HostFullLength(int fd, uint64_t& length, uint16_t& err) {
    if (!DrainFirst(err)) return false;
    if (Enter(HostCall::Length, err) != Injected::None) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        err = Failed(errno);
        return false;
    }
    length = uint64_t(st.st_size);
    return true;
}

bool HostFreeBytes(const std::string& dosName, uint64_t& bytes, uint16_t& err) {
    if (Enter(HostCall::FreeSpace, err) != Injected::None) return false;
    if (g_plan.freeSpaceFails) {
        err = g_plan.dosError;
        return false;
    }
    std::string path = HostPathOf(dosName);
    const std::string dir = DirectoryOf(path);
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) != 0) {
        err = Failed(errno, path);
        return false;
    }
    bytes = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
    return true;
}

namespace {
bool RegionLock(int fd, short type, uint32_t offset, uint32_t length, uint16_t& err) {
    if (length == 0) return true;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(length);
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        err = (errno == EAGAIN || errno == EACCES) ? DosLockViolation : Failed(errno);
        return false;
    }
    return true;
}
}  // namespace

bool HostLockRegion(int fd, uint32_t offset, uint32_t length, uint16_t& err) {
    if (!DrainFirst(err)) return false;
    if (Enter(HostCall::Lock, err) != Injected::None) return false;
    return RegionLock(fd, F_WRLCK, offset, length, err);
}

bool HostUnlockRegion(int fd, uint32_t offset, uint32_t length, uint16_t& err) {
    if (!DrainFirst(err)) return false;
    if (Enter(HostCall::Unlock, err) != Injected::None) return false;
    return RegionLock(fd, F_UNLCK, offset, length, err);
}

CriticalHandler GetCriticalVector() {
    return g_criticalVector;
}
void SetCriticalVector(CriticalHandler handler) {
    g_criticalVector = handler ? handler : DefaultCriticalHandler;
}
uint8_t DefaultCriticalHandler(uint8_t, uint8_t) {
    return CriticalFail;
}

uint16_t EarlyFlushFault() {
    return g_plan.earlyFlushFails ? g_plan.dosError : uint16_t(0);
}

void SetFaultPlan(const FaultPlan& plan) {
    g_plan = plan;
    g_planCount = 0;
    g_planHits = 0;
}
void ClearFaultPlan() {
    SetFaultPlan(FaultPlan{});
}
uint64_t FaultHits() {
    return g_planHits;
}
uint64_t HostCallCount() {
    return g_calls;
}
uint64_t HostCallCount(HostCall kind) {
    return kind == HostCall::Any ? g_calls : g_callsOf[size_t(kind)];
}
void ResetHostCallCount() {
    g_calls = 0;
    for (uint64_t& n : g_callsOf) n = 0;
}

uint64_t HostCacheLend(uint64_t bytes) {
    return blockcache::Lend(bytes);
}

uint64_t HostCacheGiveBack(uint64_t bytes) {
    return blockcache::GiveBack(bytes);
}

}  // namespace kevsan
