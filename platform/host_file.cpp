#include "platform/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/dos_path.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#endif
#include <sys/syscall.h>

namespace kevsan {

namespace {
FaultPlan g_plan;
uint64_t g_planCount = 0;
uint64_t g_planHits = 0;
uint64_t g_calls = 0;
uint64_t g_callsOf[size_t(HostCall::Unlock) + 1] = {};
CriticalHandler g_criticalVector = DefaultCriticalHandler;

enum class Injected { None, Fail, Short };

bool DrainFirst(uint16_t& err);
void NewDescriptor(int fd);
void CloseBuffered(int fd, uint16_t& err, bool& drained);
void ForgetCached(int fd);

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

int HostOpen(const std::string& dosName, bool readOnly, uint16_t& err) {
    if (!DrainFirst(err)) return -1;
    if (Enter(HostCall::Open, err) != Injected::None) return -1;
    std::string path = HostPathOf(dosName);
    int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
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
    NewDescriptor(fd);
    return fd;
}

int HostCreate(const std::string& dosName, uint16_t& err) {
    // Held-back writes to the file being emptied must land before it is emptied.
    if (!DrainFirst(err)) return -1;
    if (Enter(HostCall::Create, err) != Injected::None) return -1;
    std::string path = HostPathOf(dosName);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = Failed(errno, path);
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
    if (fd < 0 || ::close(fd) != 0) {
        err = fd < 0 ? DosInvalidHandle : Failed(errno);
        return false;
    }
    if (!drained) {
        err = drainErr;
        return false;
    }
    return true;
}

namespace {
// One counted pread at pos.
// halved: an injected short read hit this call.
int32_t RawRead(int fd, uint32_t pos, void* buf, uint32_t count, uint16_t& err,
                bool* halved = nullptr) {
    Injected inj = Enter(HostCall::Read, err);
    if (inj == Injected::Fail) return -1;
    if (inj == Injected::Short) {
        count /= 2;
        if (halved != nullptr) *halved = true;
    }
    if (uint64_t(pos) + count > uint64_t(INT32_MAX)) {
        err = DosAccessDenied;
        return -1;
    }
    ssize_t got;
    do got = ::pread(fd, buf, count, off_t(pos));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        err = Failed(errno);
        return -1;
    }
    return int32_t(got);
}

// One counted pwrite at pos (as many pwrite calls as the kernel needs to take every byte).
int32_t RawWrite(int fd, uint32_t pos, const void* buf, uint32_t count, uint16_t& err) {
    Injected inj = Enter(HostCall::Write, err);
    if (inj == Injected::Fail) return -1;
    if (inj == Injected::Short) count /= 2;
    if (uint64_t(pos) + count > uint64_t(INT32_MAX)) {
        err = DosAccessDenied;
        return -1;
    }
    uint32_t done = 0;
    while (done < count) {
        ssize_t n =
            ::pwrite(fd, static_cast<const char*>(buf) + done, count - done, off_t(pos) + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;  // short, as on DOS
            err = Failed(errno);
            return -1;
        }
        if (n == 0) break;
        done += uint32_t(n);
    }
    return int32_t(done);
}
}  // namespace

// ---- Held-back writes and the read cache -----------------------------------------------------
//
// Read cache: one read-ahead window (StreamBytes) per file read sequentially, and whole blocks
// (BlockBytes) for the rest, replaced by the clock rule. A cached byte always equals what the
// file holds with every held-back write applied: writes update cached copies as they are made,
// and nothing is filled from the host while the bytes being filled are covered by held-back
// writes (those are written first). Only bytes the host returned are cached, so the end of a
// file is never guessed.
//
// Queue: the held-back writes in the order they were made. A write that continues or overwrites
// the last one of the same file joins it, which keeps the order (the two reach the file
// together or not at all).
namespace {

constexpr uint32_t BlockBytes = 1024;
constexpr uint32_t CacheBlocks = 2048;  // 2 MiB
constexpr uint32_t HashBuckets = 4096;
constexpr uint32_t StreamBytes = 64 * 1024;
constexpr int StreamCount = 4;
constexpr uint32_t QueueBytes = 512 * 1024;
constexpr uint32_t QueueEntries = 4096;
constexpr int MaxBufferedFd = 256;
constexpr uint32_t NoSlot = UINT32_MAX;
constexpr uint32_t FillBytes = StreamBytes + 2 * BlockBytes;

// Every descriptor this layer opened while buffering is on is known by its file, so that a file
// is buffered only while it is the one open of it that this layer knows.
struct FdInfo {
    bool known = false;
    bool buffered = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool held = false;  // held-back writes of this file lie within [heldLo, heldHi)
    uint32_t heldLo = 0;
    uint32_t heldHi = 0;
    uint32_t lastEnd = 0;   // end of the last read from the host or the window
    uint32_t frontier = 0;  // furthest end of any read
    int stream = -1;        // the read-ahead window last filled for this file, if still its own
};

struct Stream {
    int fd = -1;
    uint32_t start = 0;
    uint32_t got = 0;
    uint64_t used = 0;
    uint8_t bytes[StreamBytes];
};

struct QueuedWrite {
    int fd;
    uint32_t pos;
    uint32_t length;
    uint32_t at;  // offset in the queue's bytes
};

struct Buffers {
    FdInfo fds[MaxBufferedFd];
    Stream streams[StreamCount];
    uint64_t tick = 0;

    uint8_t blocks[CacheBlocks][BlockBytes];
    int32_t blockFd[CacheBlocks];
    uint32_t blockNo[CacheBlocks];
    uint32_t chain[CacheBlocks];
    bool referenced[CacheBlocks];
    uint32_t buckets[HashBuckets];
    uint32_t freeSlots[CacheBlocks];
    uint32_t freeCount = 0;
    uint32_t hand = 0;

    uint8_t fill[FillBytes];

    QueuedWrite queue[QueueEntries];
    uint32_t queued = 0;
    uint32_t queueUsed = 0;
    uint8_t queueBytes[QueueBytes];

    HeldWrites sticky = HeldWrites::Written;
    uint16_t stickyErr = 0;
};

Buffers* g_buf = nullptr;

bool Buffered(int fd) {
    return g_buf != nullptr && fd >= 0 && fd < MaxBufferedFd && g_buf->fds[fd].buffered;
}

uint32_t Bucket(int fd, uint32_t block) {
    return (uint32_t(fd) * 0x9E3779B1u ^ block * 0x85EBCA77u) % HashBuckets;
}

uint32_t FindBlock(int fd, uint32_t block) {
    for (uint32_t s = g_buf->buckets[Bucket(fd, block)]; s != NoSlot; s = g_buf->chain[s])
        if (g_buf->blockFd[s] == fd && g_buf->blockNo[s] == block) return s;
    return NoSlot;
}

void UnlinkBlock(uint32_t slot) {
    uint32_t* link = &g_buf->buckets[Bucket(g_buf->blockFd[slot], g_buf->blockNo[slot])];
    while (*link != slot) link = &g_buf->chain[*link];
    *link = g_buf->chain[slot];
    g_buf->blockFd[slot] = -1;
}

// A slot for (fd, block), taking it from the free slots or from the clock.
uint32_t TakeBlock(int fd, uint32_t block) {
    Buffers& b = *g_buf;
    uint32_t slot;
    if (b.freeCount > 0) {
        slot = b.freeSlots[--b.freeCount];
    } else {
        for (;;) {
            slot = b.hand;
            b.hand = (b.hand + 1) % CacheBlocks;
            if (!b.referenced[slot]) break;
            b.referenced[slot] = false;
        }
        UnlinkBlock(slot);
    }
    b.blockFd[slot] = fd;
    b.blockNo[slot] = block;
    b.referenced[slot] = true;
    uint32_t& head = b.buckets[Bucket(fd, block)];
    b.chain[slot] = head;
    head = slot;
    return slot;
}

Stream* FindStream(int fd) {
    const int last = g_buf->fds[fd].stream;
    if (last >= 0 && g_buf->streams[last].fd == fd) return &g_buf->streams[last];
    for (Stream& s : g_buf->streams)
        if (s.fd == fd) return &s;
    return nullptr;
}

// Forgets every cached byte of fd.
void DropCached(int fd) {
    Buffers& b = *g_buf;
    for (uint32_t s = 0; s < CacheBlocks; ++s) {
        if (b.blockFd[s] != fd) continue;
        UnlinkBlock(s);
        b.referenced[s] = false;
        b.freeSlots[b.freeCount++] = s;
    }
    if (Stream* st = FindStream(fd)) st->fd = -1;
}

bool Overlaps(uint32_t a, uint32_t aEnd, uint32_t b, uint32_t bEnd) {
    return a < bEnd && b < aEnd;
}

bool HeldWithin(int fd, uint32_t pos, uint32_t end) {
    const FdInfo& f = g_buf->fds[fd];
    return f.held && Overlaps(pos, end, f.heldLo, f.heldHi);
}

HeldWrites Drain(uint16_t& err) {
    if (g_buf == nullptr || g_buf->queued == 0) return HeldWrites::Written;
    Buffers& b = *g_buf;
    HeldWrites result = HeldWrites::Written;
    for (uint32_t i = 0; i < b.queued; ++i) {
        const QueuedWrite& q = b.queue[i];
        int32_t n = RawWrite(q.fd, q.pos, b.queueBytes + q.at, q.length, err);
        if (n < 0) {
            result = HeldWrites::Failed;
            break;
        }
        if (uint32_t(n) < q.length) {
            result = HeldWrites::Short;
            break;
        }
    }
    // After a failure the rest is dropped: the files keep a prefix of the writes made.
    b.queued = 0;
    b.queueUsed = 0;
    for (FdInfo& f : b.fds) f.held = false;
    if (result != HeldWrites::Written) {
        b.sticky = result;
        b.stickyErr = result == HeldWrites::Failed ? err : 0;
    }
    return result;
}

// Drain for the host calls that must follow every held-back write; a short write reads as a
// general failure there.
bool DrainFirst(uint16_t& err) {
    HeldWrites r = Drain(err);
    if (r == HeldWrites::Short) err = DosGeneralFailure;
    return r == HeldWrites::Written;
}

// The host range a read of [pos, pos + count) fills, or false when the cache serves it.
bool FillRange(int fd, uint32_t pos, uint32_t count, uint32_t& from, uint32_t& to, bool& window) {
    const uint32_t end = pos + count;
    Stream* st = FindStream(fd);
    if (st != nullptr && pos >= st->start && end <= st->start + st->got) return false;
    const uint32_t first = pos / BlockBytes;
    const uint32_t last = (end - 1) / BlockBytes;
    bool all = true;
    for (uint32_t k = first; k <= last && all; ++k) all = FindBlock(fd, k) != NoSlot;
    if (all) return false;
    // Sequential reading gets a window; a little before the read is taken too, so that the
    // sections just behind it (a record's continuations) come from the same window. A scan that
    // steps back between its reads (a head search, then the chain behind the head) still moves
    // forward: a read that starts just behind the furthest point read and goes beyond it.
    const FdInfo& f = g_buf->fds[fd];
    window = f.lastEnd == pos ||
             (st != nullptr && pos >= st->start && pos < st->start + st->got + StreamBytes) ||
             (end > f.frontier && pos + 2 * BlockBytes >= f.frontier && f.frontier > 0);
    if (window && count <= StreamBytes - 2 * BlockBytes) {
        from = pos < 2 * BlockBytes ? 0 : pos / BlockBytes * BlockBytes - BlockBytes;
        to = from + StreamBytes;
        if (to < end) to = end;
    } else {
        window = false;
        from = first * BlockBytes;
        to = (last + 1) * BlockBytes;
    }
    if (to > uint32_t(INT32_MAX)) to = uint32_t(INT32_MAX);
    return true;
}

void CopyOut(int fd, uint32_t pos, uint32_t count, uint8_t* out) {
    Stream* st = FindStream(fd);
    if (st != nullptr && pos >= st->start && pos + count <= st->start + st->got) {
        std::memcpy(out, st->bytes + (pos - st->start), count);
        st->used = ++g_buf->tick;
        return;
    }
    while (count > 0) {
        const uint32_t k = pos / BlockBytes;
        const uint32_t off = pos % BlockBytes;
        const uint32_t n = std::min(count, BlockBytes - off);
        const uint32_t slot = FindBlock(fd, k);
        g_buf->referenced[slot] = true;
        std::memcpy(out, g_buf->blocks[slot] + off, n);
        out += n;
        pos += n;
        count -= n;
    }
}

// The common case of a buffered read: the file's read-ahead window holds every byte asked for.
inline bool ReadFromWindow(int fd, uint32_t pos, void* buf, uint32_t count) {
    if (count == 0 || count > StreamBytes - 2 * BlockBytes) return false;
    Stream* st = FindStream(fd);
    if (st == nullptr || pos < st->start || count > st->got || pos - st->start > st->got - count)
        return false;
    std::memcpy(buf, st->bytes + (pos - st->start), count);
    st->used = ++g_buf->tick;
    FdInfo& f = g_buf->fds[fd];
    f.lastEnd = pos + count;
    f.frontier = std::max(f.frontier, pos + count);
    return true;
}

[[gnu::noinline]] int32_t BufferedRead(int fd, uint32_t pos, void* buf, uint32_t count,
                                       uint16_t& err) {
    Buffers& b = *g_buf;
    if (count == 0 || count > StreamBytes - 2 * BlockBytes ||
        uint64_t(pos) + count > uint64_t(INT32_MAX)) {
        if (HeldWithin(fd, pos, pos + count) && !DrainFirst(err)) return -1;
        return RawRead(fd, pos, buf, count, err);
    }
    uint32_t from = 0, to = 0;
    bool window = false;
    if (!FillRange(fd, pos, count, from, to, window)) {
        CopyOut(fd, pos, count, static_cast<uint8_t*>(buf));
        b.fds[fd].lastEnd = pos + count;
        b.fds[fd].frontier = std::max(b.fds[fd].frontier, pos + count);
        return int32_t(count);
    }
    if (HeldWithin(fd, from, to) && !DrainFirst(err)) return -1;
    uint8_t* into = b.fill;
    Stream* st = nullptr;
    if (window) {
        st = FindStream(fd);
        if (st == nullptr) {
            st = &b.streams[0];
            for (Stream& s : b.streams)
                if (s.fd < 0 || s.used < st->used) st = &s;
        }
        st->fd = -1;  // holds nothing until the read succeeds
        into = st->bytes;
    }
    bool halved = false;
    int32_t got = RawRead(fd, from, into, to - from, err, &halved);
    if (got < 0) return -1;
    if (window) {
        st->fd = fd;
        b.fds[fd].stream = int(st - b.streams);
        st->start = from;
        st->got = uint32_t(got);
        st->used = ++b.tick;
    }
    // Whole blocks go to the cache (the window's are served from the window).
    if (!window)
        for (uint32_t k = 0; (k + 1) * BlockBytes <= uint32_t(got); ++k) {
            const uint32_t block = from / BlockBytes + k;
            uint32_t slot = FindBlock(fd, block);
            if (slot == NoSlot) slot = TakeBlock(fd, block);
            std::memcpy(b.blocks[slot], into + k * BlockBytes, BlockBytes);
        }
    uint32_t avail = uint32_t(got) > pos - from ? std::min(count, uint32_t(got) - (pos - from)) : 0;
    if (halved) avail = std::min(avail, count / 2);  // an injected short read stays short
    std::memcpy(buf, into + (pos - from), avail);
    b.fds[fd].lastEnd = pos + avail;
    b.fds[fd].frontier = std::max(b.fds[fd].frontier, pos + avail);
    return int32_t(avail);
}

// Makes the cached copies of [pos, pos + count) hold the bytes being written.
void UpdateCached(int fd, uint32_t pos, const uint8_t* bytes, uint32_t count) {
    const uint32_t end = pos + count;
    if (Stream* st = FindStream(fd)) {
        const uint32_t stEnd = st->start + st->got;
        if (Overlaps(pos, end, st->start, stEnd)) {
            const uint32_t a = std::max(pos, st->start), z = std::min(end, stEnd);
            std::memcpy(st->bytes + (a - st->start), bytes + (a - pos), z - a);
        }
    }
    for (uint32_t k = pos / BlockBytes; k <= (end - 1) / BlockBytes; ++k) {
        const uint32_t slot = FindBlock(fd, k);
        if (slot == NoSlot) continue;
        const uint32_t bStart = k * BlockBytes;
        const uint32_t a = std::max(pos, bStart), z = std::min(end, bStart + BlockBytes);
        std::memcpy(g_buf->blocks[slot] + (a - bStart), bytes + (a - pos), z - a);
    }
}

int32_t BufferedWrite(int fd, uint32_t pos, const void* buf, uint32_t count, uint16_t& err) {
    Buffers& b = *g_buf;
    if (b.sticky == HeldWrites::Failed) {
        err = b.stickyErr;
        return -1;
    }
    if (b.sticky == HeldWrites::Short) return 0;
    if (count == 0 || uint64_t(pos) + count > uint64_t(INT32_MAX) || count > QueueBytes) {
        if (!DrainFirst(err)) return -1;
        int32_t n = RawWrite(fd, pos, buf, count, err);
        if (n > 0) UpdateCached(fd, pos, static_cast<const uint8_t*>(buf), uint32_t(n));
        return n;
    }
    const auto* bytes = static_cast<const uint8_t*>(buf);
    UpdateCached(fd, pos, bytes, count);
    QueuedWrite* tail = b.queued > 0 ? &b.queue[b.queued - 1] : nullptr;
    const bool joins =
        tail != nullptr && tail->fd == fd && pos >= tail->pos && pos <= tail->pos + tail->length;
    if (joins) {
        const uint32_t offset = pos - tail->pos;
        const uint32_t length = std::max(tail->length, offset + count);
        if (tail->at + length <= QueueBytes) {
            std::memcpy(b.queueBytes + tail->at + offset, bytes, count);
            b.queueUsed = tail->at + length;
            tail->length = length;
        } else {
            if (Drain(err) != HeldWrites::Written) return b.sticky == HeldWrites::Short ? 0 : -1;
            tail = nullptr;
        }
    }
    if (!joins || tail == nullptr) {
        if (b.queued == QueueEntries || b.queueUsed + count > QueueBytes) {
            if (Drain(err) != HeldWrites::Written) return b.sticky == HeldWrites::Short ? 0 : -1;
        }
        b.queue[b.queued++] = QueuedWrite{fd, pos, count, b.queueUsed};
        std::memcpy(b.queueBytes + b.queueUsed, bytes, count);
        b.queueUsed += count;
    }
    FdInfo& f = b.fds[fd];
    if (!f.held) {
        f.held = true;
        f.heldLo = pos;
        f.heldHi = pos + count;
    } else {
        f.heldLo = std::min(f.heldLo, pos);
        f.heldHi = std::max(f.heldHi, pos + count);
    }
    return int32_t(count);
}

// Stops buffering fd: its held-back writes go first (with everyone's), its cache is dropped.
void Unbuffer(int fd) {
    if (!Buffered(fd)) return;
    uint16_t err = 0;
    Drain(err);  // a failure stays sticky for the writes that follow
    DropCached(fd);
    g_buf->fds[fd].buffered = false;
    g_buf->fds[fd].held = false;
}

// A new open of a file that a buffered descriptor has open: that descriptor stops being
// buffered, so that the two never see different bytes.
void NewDescriptor(int fd) {
    if (g_buf == nullptr) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    for (int other = 0; other < MaxBufferedFd; ++other) {
        const FdInfo& f = g_buf->fds[other];
        if (other != fd && f.buffered && f.dev == st.st_dev && f.ino == st.st_ino) Unbuffer(other);
    }
    if (fd >= MaxBufferedFd) return;
    DropCached(fd);
    FdInfo& f = g_buf->fds[fd];
    f = FdInfo{};
    f.known = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
}

void CloseBuffered(int fd, uint16_t& err, bool& drained) {
    drained = true;
    if (g_buf == nullptr || fd < 0 || fd >= MaxBufferedFd) return;
    if (Buffered(fd)) {
        drained = DrainFirst(err);
        DropCached(fd);
    }
    g_buf->fds[fd] = FdInfo{};
}

void ForgetCached(int fd) {
    if (Buffered(fd)) DropCached(fd);
}

void DrainAtExit() {
    uint16_t err = 0;
    Drain(err);
}

}  // namespace

void SetHostBuffering(bool on) {
    if (g_buf != nullptr) {
        uint16_t err = 0;
        Drain(err);
        delete g_buf;
        g_buf = nullptr;
    }
    if (!on) return;
    // A normal exit writes what is held back; only a crash loses it.
    static bool exitHooked = false;
    if (!exitHooked) exitHooked = std::atexit(DrainAtExit) == 0;
    g_buf = new (std::nothrow) Buffers;
    if (g_buf == nullptr) return;  // no memory: files stay unbuffered
    for (uint32_t s = 0; s < CacheBlocks; ++s) {
        g_buf->blockFd[s] = -1;
        g_buf->referenced[s] = false;
        g_buf->freeSlots[s] = CacheBlocks - 1 - s;
    }
    g_buf->freeCount = CacheBlocks;
    for (uint32_t& head : g_buf->buckets) head = NoSlot;
}

bool HostBufferingOn() {
    return g_buf != nullptr;
}

void HostBufferFile(int fd) {
    if (g_buf == nullptr || fd < 0 || fd >= MaxBufferedFd) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    for (int other = 0; other < MaxBufferedFd; ++other) {
        const FdInfo& f = g_buf->fds[other];
        if (other != fd && (f.known || f.buffered) && f.dev == st.st_dev && f.ino == st.st_ino)
            return;
    }
    DropCached(fd);
    FdInfo& f = g_buf->fds[fd];
    f = FdInfo{};
    f.known = true;
    f.buffered = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
}

bool HostHoldsWrites() {
    return g_buf != nullptr && g_buf->queued > 0;
}

bool HostHoldsBytes(int fd, uint32_t pos, uint32_t count) {
    if (!HostHoldsWrites() || !Buffered(fd) || !g_buf->fds[fd].held) return false;
    if (count == 0 || count > StreamBytes - 2 * BlockBytes ||
        uint64_t(pos) + count > uint64_t(INT32_MAX))
        return HeldWithin(fd, pos, pos + count);
    uint32_t from = 0, to = 0;
    bool window = false;
    return FillRange(fd, pos, count, from, to, window) && HeldWithin(fd, from, to);
}

HeldWrites HostWriteHeld(uint16_t& err) {
    return Drain(err);
}

int32_t HostRead(int fd, uint32_t pos, void* buf, uint32_t count, uint16_t& err) {
    if (Buffered(fd)) {
        if (ReadFromWindow(fd, pos, buf, count)) return int32_t(count);
        return BufferedRead(fd, pos, buf, count, err);
    }
    return RawRead(fd, pos, buf, count, err);
}

int32_t HostWrite(int fd, uint32_t pos, const void* buf, uint32_t count, uint16_t& err) {
    if (Buffered(fd)) return BufferedWrite(fd, pos, buf, count, err);
    return RawWrite(fd, pos, buf, count, err);
}

bool HostSetLength(int fd, uint32_t length, uint16_t& err) {
    if (!DrainFirst(err)) return false;
    ForgetCached(fd);
    if (Enter(HostCall::SetLength, err) != Injected::None) return false;
    if (length > uint32_t(INT32_MAX)) {
        err = DosAccessDenied;
        return false;
    }
    if (::ftruncate(fd, off_t(length)) != 0) {
        err = Failed(errno);
        return false;
    }
    return true;
}

bool HostCommit(int fd, uint16_t& err) {
    if (!DrainFirst(err)) return false;
    if (Enter(HostCall::Commit, err) != Injected::None) return false;
    if (::fsync(fd) != 0) {
        err = Failed(errno);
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
    long rc =
        ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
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
    if (::unlink(path.c_str()) != 0) {
        err = Failed(errno, path);
        return false;
    }
    return true;
}

bool HostAttributes(const std::string& dosName, uint8_t& attributes, uint16_t& err) {
    if (Enter(HostCall::Attributes, err) != Injected::None) return false;
    std::string path = HostPathOf(dosName);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        err = Failed(errno, path);
        return false;
    }
    attributes = S_ISDIR(st.st_mode) ? AttrDirectory : AttrArchive;
    if (::access(path.c_str(), W_OK) != 0 && !S_ISDIR(st.st_mode)) attributes |= AttrReadOnly;
    return true;
}

bool HostLength(int fd, uint32_t& length, uint16_t& err) {
    if (!DrainFirst(err)) return false;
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

}  // namespace kevsan
