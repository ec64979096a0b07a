// The write-back block cache of the host layer (see block_cache.h for what it promises).
//
// Pieces:
// - Blocks: BlockBytes-sized copies of file bytes, each clean or dirty, found by (file, block
//   number) through one hash table and replaced by the clock rule. Memory for the blocks is
//   reserved for the whole budget but only touched as blocks are used, so a small database
//   costs little.
// - Read-ahead windows: a few larger copies for files read in order (the data file's passes),
//   so that a scan neither makes one host read per section nor pushes the index out of the
//   blocks.
// - Write runs: a file written in order (the data pass appending sections) has its run written
//   back and its blocks given up once the run is long, so that appending never fills the
//   budget with blocks nobody will read again. Every few MiB of runs given up, the early flusher
//   (flush_ahead.h) is asked to make them durable while the run goes on.
// - The tail run: once a file has been written in order up to its end so long that a run of it
//   was given up (the data pass appending records), its further appends go to one contiguous
//   buffer that holds the file's last bytes from a block boundary on, and it is written back from
//   there with one host write each time it fills. Appending then costs one copy and no block
//   bookkeeping at all. Files written otherwise (an index, whose pages are read and written
//   again) keep their blocks: nothing the budget could keep is given up sooner than before.
//
// Invariants, at every moment between two calls:
// - A cached byte (of a block or a window) equals the byte an unbuffered read would give after
//   every write made so far: a clean block equals what the host file holds (zeros past its end),
//   a dirty block holds bytes written since the last write-back of its file.
// - Every byte written and not yet written back lies in a dirty block: dirty blocks are never
//   replaced; the clock writes the file's dirty blocks back first.
// - f.length is the file's length as an unbuffered length query would give it after the same
//   writes; f.hostLength is what the host file holds, so f.hostLength <= f.length, and the bytes
//   of [hostLength, length) not in a dirty block are zeros (a hole).
// - A block's bytes past f.length are zeros, so a later write past the end leaves a hole of
//   zeros, as the host would.
// - No block is unfilled: a write marks the blocks it takes unfilled (pinned, the bytes it is
//   about to put there not yet the file's) and either fills them all or, failing, gives them
//   back before it returns.
// - A read that fills blocks takes their slots first and keeps them to itself (pinned, not yet
//   found by a look-up) until the host read put the file's bytes there; it then makes them
//   clean blocks, or gives them back before it returns.
// - f.lastSlot is a hint only: it is used when that slot still holds the block looked for.
// - A write-back of joined blocks is one host write gathered from the blocks themselves; the
//   blocks stay dirty until it returns, and a failure drops them (see Abandon).
// - The tail run, while it is fd's (tail.fd == fd): tail.start is a block boundary, tail.start <=
//   tail.end == f.length, and the bytes [tail.start, tail.end) it holds are the file's (as an
//   unbuffered read would give them). No block of fd from tail.start on is cached: a read of fd
//   that reaches into the tail from before is read up to tail.start by the block paths; a write
//   of fd that the tail does not take whole ends it, its bytes becoming blocks (see EndTail).
//   tail.dirty: bytes of [tail.dirtyFrom, tail.end) were written since its last write-back
//   (dirtyFrom is a block boundary) (f.hostLength may then be short of tail.end); the host file
//   holds every other byte of the tail. A write-back of fd (or of every file) writes
//   [tail.dirtyFrom, tail.end) back too, with one host write.
// - No block wholly past f.length is cached (reads stop at the file's end, writes extend it), so
//   that the tail run can begin at the file's end with nothing cached behind it.
#include "platform/block_cache.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/flush_ahead.h"

namespace kevsan::blockcache {
namespace {

constexpr uint32_t StreamBytes = 64 * 1024;
constexpr int StreamCount = 4;
constexpr uint32_t FillBytes = StreamBytes + 2 * BlockBytes;
constexpr uint32_t WindowRead = StreamBytes - 2 * BlockBytes;  // longest read a window serves
constexpr uint32_t JoinedBytes = 256 * 1024;                   // longest joined write
constexpr uint32_t RunBytes = 512 * 1024;  // an in-order run this long is written back ...
constexpr uint32_t RunKept = 16 * 1024;    // ... but for its last bytes, which may change again
constexpr uint32_t FlushAheadBytes = 4 * 1024 * 1024;  // given-up runs between early flushes
constexpr uint32_t TailBytes = 256 * 1024;  // the tail run's buffer: its longest host write
// The tail run's buffer comes out of a budget this large or larger. A smaller one keeps every
// byte of it for blocks, which are worth more there than the appends' bookkeeping the buffer
// saves; the cache then takes the buffer's bytes beside its budget.
constexpr uint64_t TailBudget = 8 * 1024 * 1024;
constexpr int MaxFd = 256;
constexpr uint32_t BlockBits = 21;  // 2^31 bytes of 1 KiB blocks
constexpr uint32_t None = 0;        // hash links hold slot + 1

enum : uint8_t { Free = 0, Clean = 1, Dirty = 2 };

struct Slot {
    uint32_t key;   // fd << BlockBits | block number
    uint32_t next;  // next slot + 1 in the bucket, 0 at the end
    uint8_t state;
    bool referenced;
    bool pinned;    // in use by the write being made: not to be replaced
    bool unfilled;  // taken by the write being made, its bytes not yet all the file's
};

// Every descriptor opened while the cache is on is known by its file, so that a file is
// buffered only while it is the one open of it that this layer knows.
struct FdInfo {
    bool known = false;
    bool buffered = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uint32_t hostLength = 0;
    uint32_t length = 0;
    uint32_t dirty = 0;     // dirty blocks of this file
    uint32_t dirtyLo = 0;   // when dirty > 0: every dirty block number is within
    uint32_t dirtyHi = 0;   //   [dirtyLo, dirtyHi]
    uint32_t lastEnd = 0;   // end of the last read
    uint32_t frontier = 0;  // furthest end of any read
    uint32_t runStart = 0;  // the bytes [runStart, runEnd) were written in order
    uint32_t runEnd = 0;
    bool appending = false;          // the run [runStart, runEnd) had blocks given up
    uint32_t unflushed = 0;          // bytes of given-up runs not yet handed to the early flusher
    uint32_t lastSlot = UINT32_MAX;  // the slot the last write ended in, if it still holds it
    int stream = -1;                 // the window last filled for this file, if still its own
};

struct Stream {
    int fd = -1;
    uint32_t start = 0;
    uint32_t got = 0;  // the window holds [start, start + got)
    uint64_t used = 0;
    uint8_t bytes[FillBytes];
};

// The file's last bytes [start, end), from a block boundary on, while the file is appended to.
struct Tail {
    int fd = -1;
    uint32_t start = 0;
    uint32_t end = 0;
    bool dirty = false;
    uint32_t dirtyFrom = 0;    // when dirty: the bytes written since are within [dirtyFrom, end)
    uint8_t* bytes = nullptr;  // TailBytes
};

struct Cache {
    FdInfo fds[MaxFd];
    Stream streams[StreamCount];
    Tail tail;
    uint64_t tick = 0;
    uint8_t discard[BlockBytes];  // where a read puts host bytes of blocks already cached

    uint32_t maxBlocks = 0;
    uint32_t lentBlocks = 0;  // blocks of the budget lent out (Lend), maxBlocks that much lower
    uint32_t fresh = 0;       // slots [0, fresh) have been used; the rest never touched
    uint32_t hand = 0;
    uint32_t bucketMask = 0;
    uint32_t bucketShift = 0;  // 32 - log2(bucketMask + 1)
    uint32_t freeCount = 0;
    uint32_t dirtyCount = 0;
    uint8_t* bytes = nullptr;     // maxBlocks * BlockBytes
    Slot* slots = nullptr;        // maxBlocks
    uint32_t* buckets = nullptr;  // bucketMask + 1 heads (slot + 1)
    uint32_t* freeSlots = nullptr;
    uint32_t* scratch = nullptr;  // slots of a write-back, sorted

    HeldWrites sticky = HeldWrites::Written;
    uint16_t stickyErr = 0;
};

Cache* g = nullptr;

inline uint32_t KeyOf(int fd, uint32_t block) {
    return uint32_t(fd) << BlockBits | block;
}
inline int FdOf(uint32_t key) {
    return int(key >> BlockBits);
}
inline uint32_t BlockOf(uint32_t key) {
    return key & ((1u << BlockBits) - 1);
}
inline uint8_t* BytesOf(uint32_t slot) {
    return g->bytes + size_t(slot) * BlockBytes;
}
// Neighbouring blocks of a file have neighbouring buckets, so that a scan or an in-order run
// of writes walks through the bucket heads (and, as slots are taken in order, the slots) one
// cache line after the other. Each file starts at its own place in the table, drawn from its
// descriptor, so that the blocks of two files rarely share a bucket.
inline uint32_t& BucketOf(uint32_t key) {
    const uint32_t fileStart = (uint32_t(FdOf(key)) * 0x9E3779B1u) >> g->bucketShift;
    return g->buckets[(BlockOf(key) + fileStart) & g->bucketMask];
}

inline uint32_t Find(int fd, uint32_t block) {
    const uint32_t key = KeyOf(fd, block);
    for (uint32_t s = BucketOf(key); s != None; s = g->slots[s - 1].next)
        if (g->slots[s - 1].key == key) return s - 1;
    return UINT32_MAX;
}

void Unhash(uint32_t slot) {
    uint32_t* link = &BucketOf(g->slots[slot].key);
    while (*link != slot + 1) link = &g->slots[*link - 1].next;
    *link = g->slots[slot].next;
}

void MarkClean(uint32_t slot) {
    Slot& s = g->slots[slot];
    if (s.state != Dirty) return;
    s.state = Clean;
    --g->dirtyCount;
    --g->fds[FdOf(s.key)].dirty;
}

// Gives a slot back; its bytes are gone.
void Release(uint32_t slot) {
    Slot& s = g->slots[slot];
    if (s.state == Free) return;
    MarkClean(slot);
    Unhash(slot);
    s = Slot{};
    g->freeSlots[g->freeCount++] = slot;
}

Stream* FindOtherStream(int fd);

inline Stream* FindStream(int fd) {
    const int last = g->fds[fd].stream;
    if (last >= 0 && g->streams[last].fd == fd) return &g->streams[last];
    return FindOtherStream(fd);
}

// The window of fd when it is not the one last filled for it.
Stream* FindOtherStream(int fd) {
    for (Stream& s : g->streams)
        if (s.fd == fd) return &s;
    return nullptr;
}

// Forgets every cached byte of fd. Nothing of fd may be dirty unless it is meant to be lost.
void DropAll(int fd) {
    for (uint32_t s = 0; s < g->fresh; ++s)
        if (g->slots[s].state != Free && FdOf(g->slots[s].key) == fd) Release(s);
    if (Stream* st = FindStream(fd)) st->fd = -1;
    if (g->tail.fd == fd) g->tail.fd = -1;
    g->fds[fd].runStart = g->fds[fd].runEnd = 0;
    g->fds[fd].appending = false;
}

// After a failed write-back nothing more is written: every dirty block is dropped, so that the
// reads that follow answer what the files hold, and every later write fails.
void Abandon(HeldWrites result, uint16_t err) {
    for (uint32_t s = 0; s < g->fresh; ++s)
        if (g->slots[s].state == Dirty) Release(s);
    for (Stream& st : g->streams) st.fd = -1;
    g->tail.fd = -1;
    for (int fd = 0; fd < MaxFd; ++fd) {
        FdInfo& f = g->fds[fd];
        if (!f.buffered) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_size <= INT32_MAX) f.hostLength = uint32_t(st.st_size);
        f.length = f.hostLength;
        f.dirty = 0;
        f.runStart = f.runEnd = 0;
        f.appending = false;
        // Clean blocks past the host's end would claim bytes the file does not have.
        for (uint32_t s = 0; s < g->fresh; ++s)
            if (g->slots[s].state != Free && FdOf(g->slots[s].key) == fd &&
                uint64_t(BlockOf(g->slots[s].key)) * BlockBytes >= f.hostLength)
                Release(s);
    }
    g->sticky = result;
    g->stickyErr = result == HeldWrites::Failed ? err : 0;
}

// Writes the sorted dirty slots scratch[from, n) back, neighbours joined. On a failure the
// cache abandons every dirty block.
HeldWrites WriteSorted(uint32_t from, uint32_t n, uint16_t& err) {
    uint32_t i = from;
    while (i < n) {
        const uint32_t first = g->scratch[i];
        const int fd = FdOf(g->slots[first].key);
        const uint32_t block = BlockOf(g->slots[first].key);
        uint32_t j = i + 1;
        while (j < n && g->slots[g->scratch[j]].key == g->slots[first].key + (j - i) &&
               (j - i + 1) * BlockBytes <= JoinedBytes)
            ++j;
        FdInfo& f = g->fds[fd];
        const uint32_t start = block * BlockBytes;
        const uint32_t end = std::min(start + (j - i) * BlockBytes, f.length);
        assert(end > start);
        // The kernel gathers the bytes from the blocks themselves; blocks in neighbouring slots
        // are one piece. The last piece ends at the file's end.
        struct iovec pieces[JoinedBytes / BlockBytes];
        int count = 0;
        for (uint32_t k = i; k < j; ++k) {
            uint8_t* bytes = BytesOf(g->scratch[k]);
            if (count > 0 &&
                static_cast<uint8_t*>(pieces[count - 1].iov_base) + pieces[count - 1].iov_len ==
                    bytes) {
                pieces[count - 1].iov_len += BlockBytes;
            } else {
                pieces[count].iov_base = bytes;
                pieces[count].iov_len = BlockBytes;
                ++count;
            }
        }
        pieces[count - 1].iov_len -= (j - i) * BlockBytes - (end - start);
        const int32_t wrote = HostRawWriteGather(fd, start, pieces, count, end - start, err);
        if (wrote < 0 || uint32_t(wrote) < end - start) {
            if (wrote > 0) f.hostLength = std::max(f.hostLength, start + uint32_t(wrote));
            const HeldWrites result = wrote < 0 ? HeldWrites::Failed : HeldWrites::Short;
            Abandon(result, err);
            return result;
        }
        f.hostLength = std::max(f.hostLength, end);
        for (uint32_t k = i; k < j; ++k) MarkClean(g->scratch[k]);
        i = j;
    }
    return HeldWrites::Written;
}

inline bool TailDirty(int fd) {
    return g->tail.fd == fd && g->tail.dirty;
}

// Writes the tail run's bytes written since its last write-back back with one host write; the run
// keeps them, clean. On a failure the cache abandons every dirty byte, the tail's among them.
HeldWrites WriteBackTail(uint16_t& err) {
    Tail& t = g->tail;
    FdInfo& f = g->fds[t.fd];
    if (t.dirty) {
        const uint32_t count = t.end - t.dirtyFrom;
        const int32_t wrote =
            HostRawWrite(t.fd, t.dirtyFrom, t.bytes + (t.dirtyFrom - t.start), count, err);
        if (wrote < 0 || uint32_t(wrote) < count) {
            if (wrote > 0) f.hostLength = std::max(f.hostLength, t.dirtyFrom + uint32_t(wrote));
            const HeldWrites result = wrote < 0 ? HeldWrites::Failed : HeldWrites::Short;
            Abandon(result, err);
            return result;
        }
        f.hostLength = std::max(f.hostLength, t.end);
        t.dirty = false;
        // A file appended this long is about to be committed whole: its disk gets the bytes on
        // the way.
        f.unflushed += count;
        if (f.unflushed >= FlushAheadBytes) {
            f.unflushed = 0;
            FlushAhead(t.fd);
        }
    }
    return HeldWrites::Written;
}

// Makes room in the full tail run: it is written back and keeps only its last, unfinished block,
// where the appends go on; tail.start moves to that block's start.
HeldWrites EmptyTail(uint16_t& err) {
    const HeldWrites result = WriteBackTail(err);
    if (result != HeldWrites::Written) return result;
    Tail& t = g->tail;
    const uint32_t keep = t.end / BlockBytes * BlockBytes;
    if (keep > t.start) {
        std::memmove(t.bytes, t.bytes + (keep - t.start), t.end - keep);
        t.start = keep;
    }
    return HeldWrites::Written;
}

HeldWrites EndTail(int fd, uint16_t& err);

// Dirty blocks of fd (every file when fd < 0) with block numbers in [lo, hi], and with
// `withTail` the tail run of that file (any file's when fd < 0) too: everything in position order
// file by file, the tail run after the blocks of its file (they all lie before it).
HeldWrites WriteBackWithin(int fd, uint32_t lo, uint32_t hi, uint16_t& err, bool withTail = false) {
    uint32_t n = 0;
    if (fd >= 0 && hi - lo < 4096) {
        for (uint32_t k = lo; k <= hi; ++k) {
            const uint32_t s = Find(fd, k);
            if (s != UINT32_MAX && g->slots[s].state == Dirty) g->scratch[n++] = s;
        }
    } else {
        for (uint32_t s = 0; s < g->fresh; ++s) {
            const Slot& slot = g->slots[s];
            if (slot.state != Dirty || (fd >= 0 && FdOf(slot.key) != fd)) continue;
            const uint32_t k = BlockOf(slot.key);
            if (k >= lo && k <= hi) g->scratch[n++] = s;
        }
        std::sort(g->scratch, g->scratch + n,
                  [](uint32_t a, uint32_t b) { return g->slots[a].key < g->slots[b].key; });
    }
    const int tailFd = g->tail.fd;
    if (!withTail || tailFd < 0 || (fd >= 0 && tailFd != fd)) return WriteSorted(0, n, err);
    uint32_t split = 0;
    while (split < n && FdOf(g->slots[g->scratch[split]].key) <= tailFd) ++split;
    HeldWrites result = WriteSorted(0, split, err);
    if (result == HeldWrites::Written) result = WriteBackTail(err);
    if (result == HeldWrites::Written) result = WriteSorted(split, n, err);
    return result;
}

HeldWrites WriteBackFile(int fd, uint16_t& err) {
    if (fd >= 0) {
        const FdInfo& f = g->fds[fd];
        if (f.dirty != 0) return WriteBackWithin(fd, f.dirtyLo, f.dirtyHi, err, true);
        return TailDirty(fd) ? WriteBackTail(err) : HeldWrites::Written;
    }
    if (g->dirtyCount != 0) return WriteBackWithin(-1, 0, UINT32_MAX, err, true);
    return g->tail.fd >= 0 && g->tail.dirty ? WriteBackTail(err) : HeldWrites::Written;
}

// A slot for a new block: a free one, a never used one, or the clock's next clean block that
// was not used since the hand last passed. Meeting a dirty block, the clock first writes back
// every dirty block of its file (in position order, joined), which costs one pass of host writes
// for many replacements. UINT32_MAX when that write-back failed (err set).
uint32_t Take(uint16_t& err, HeldWrites& failure) {
    if (g->freeCount > 0) return g->freeSlots[--g->freeCount];
    if (g->fresh < g->maxBlocks) return g->fresh++;
    for (uint64_t steps = 0;; ++steps) {
        const uint32_t s = g->hand;
        g->hand = g->hand + 1 == g->fresh ? 0 : g->hand + 1;
        Slot& slot = g->slots[s];
        if (slot.pinned) {
            if (steps > 4ull * g->fresh) {  // everything pinned: cannot happen within the budget
                err = DosNoMemory;
                failure = HeldWrites::Failed;
                return UINT32_MAX;
            }
            continue;
        }
        if (slot.referenced && steps < 2ull * g->fresh) {
            slot.referenced = false;
            continue;
        }
        if (slot.state == Dirty) {
            failure = WriteBackFile(FdOf(slot.key), err);
            if (failure != HeldWrites::Written) return UINT32_MAX;
            assert(slot.state == Clean);
        }
        Unhash(s);
        slot = Slot{};
        return s;
    }
}

void Insert(uint32_t slot, int fd, uint32_t block, uint8_t state) {
    Slot& s = g->slots[slot];
    s.key = KeyOf(fd, block);
    s.state = state;
    s.referenced = true;
    s.pinned = false;
    s.unfilled = false;
    uint32_t& head = BucketOf(s.key);
    s.next = head;
    head = slot + 1;
}

inline void MarkDirty(uint32_t slot) {
    Slot& s = g->slots[slot];
    if (s.state == Dirty) return;
    s.state = Dirty;
    ++g->dirtyCount;
    FdInfo& f = g->fds[FdOf(s.key)];
    const uint32_t k = BlockOf(s.key);
    if (f.dirty++ == 0) {
        f.dirtyLo = f.dirtyHi = k;
    } else {
        f.dirtyLo = std::min(f.dirtyLo, k);
        f.dirtyHi = std::max(f.dirtyHi, k);
    }
}

// Ends the tail run of fd, if it has one: its bytes become blocks, dirty where they were written
// since its last write-back, so that the file is cached as if it had been written block by block
// (a file written in order only for a while, an index, keeps what it wrote). Taking the slots may
// make the clock write back: when that fails, the cache abandoned every dirty byte (the tail's
// among them) and the failure is returned.
HeldWrites EndTail(int fd, uint16_t& err) {
    Tail& t = g->tail;
    if (t.fd != fd) return HeldWrites::Written;
    constexpr uint32_t Most = TailBytes / BlockBytes;
    uint32_t taken[Most];
    uint32_t n = 0;
    HeldWrites failure = HeldWrites::Written;
    // The slots are pinned until the run has ended, so that the clock replaces none of them.
    for (uint32_t at = t.start; at < t.end && t.fd == fd; at += BlockBytes) {
        const uint32_t s = Take(err, failure);
        if (s == UINT32_MAX) break;
        uint8_t* bytes = BytesOf(s);
        const uint32_t len = std::min(BlockBytes, t.end - at);
        std::memcpy(bytes, t.bytes + (at - t.start), len);
        std::memset(bytes + len, 0, BlockBytes - len);  // past the file's end
        Insert(s, fd, at / BlockBytes, Clean);
        g->slots[s].pinned = true;
        taken[n++] = s;
    }
    if (t.fd == fd && failure == HeldWrites::Written) {
        // A write-back the clock made on the way left the tail clean.
        for (uint32_t i = 0; i < n; ++i)
            if (t.dirty && BlockOf(g->slots[taken[i]].key) * BlockBytes >= t.dirtyFrom)
                MarkDirty(taken[i]);
        t.fd = -1;
    }
    for (uint32_t i = 0; i < n; ++i) g->slots[taken[i]].pinned = false;
    if (failure != HeldWrites::Written) {
        // Abandon dropped the run; the blocks taken hold bytes the file may not have.
        for (uint32_t i = 0; i < n; ++i) Release(taken[i]);
        return failure;
    }
    return HeldWrites::Written;
}

// Copies into out the bytes of [pos, pos + count) that dirty blocks of fd hold.
void OverlayDirty(int fd, uint32_t pos, uint32_t count, uint8_t* out) {
    const FdInfo& f = g->fds[fd];
    const uint32_t end = pos + count;
    if (const Tail& t = g->tail; t.fd == fd && end > t.start && pos < t.end) {
        const uint32_t a = std::max(pos, t.start), z = std::min(end, t.end);
        std::memcpy(out + (a - pos), t.bytes + (a - t.start), z - a);
    }
    if (f.dirty == 0 || count == 0) return;
    const uint32_t lo = std::max(pos / BlockBytes, f.dirtyLo);
    const uint32_t hi = std::min((end - 1) / BlockBytes, f.dirtyHi);
    for (uint32_t k = lo; k <= hi && lo <= hi; ++k) {
        const uint32_t s = Find(fd, k);
        if (s == UINT32_MAX || g->slots[s].state != Dirty) continue;
        const uint32_t bStart = k * BlockBytes;
        const uint32_t a = std::max(pos, bStart), z = std::min(end, bStart + BlockBytes);
        std::memcpy(out + (a - pos), BytesOf(s) + (a - bStart), z - a);
    }
}

// The host range a read of [pos, pos + count) fills into a window, or false for block fills.
// Sequential reading gets a window; a little before the read is taken too, so that the
// sections just behind it (a record's continuations) come from the same window. A scan that
// steps back between its reads (a head search, then the chain behind the head) still moves
// forward: a read that starts just behind the furthest point read and goes beyond it.
bool WindowRange(int fd, uint32_t pos, uint32_t count, uint32_t& from, uint32_t& to) {
    const FdInfo& f = g->fds[fd];
    const Stream* st = FindStream(fd);
    const uint32_t end = pos + count;
    const bool sequential =
        f.lastEnd == pos ||
        (st != nullptr && pos >= st->start && pos < st->start + st->got + StreamBytes) ||
        (end > f.frontier && pos + 2 * BlockBytes >= f.frontier && f.frontier > 0);
    if (!sequential || count > WindowRead) return false;
    from = pos < 2 * BlockBytes ? 0 : pos / BlockBytes * BlockBytes - BlockBytes;
    to = std::max(from + StreamBytes, end);
    to = std::min(to, f.length);
    return true;
}

// Every block of [pos, pos + count) is cached or lies wholly past the host's end.
bool AllKnown(int fd, uint32_t pos, uint32_t count) {
    const FdInfo& f = g->fds[fd];
    for (uint32_t k = pos / BlockBytes; k <= (pos + count - 1) / BlockBytes; ++k)
        if (uint64_t(k) * BlockBytes < f.hostLength && Find(fd, k) == UINT32_MAX) return false;
    return true;
}

void CopyKnown(int fd, uint32_t pos, uint32_t count, uint8_t* out) {
    while (count > 0) {
        const uint32_t k = pos / BlockBytes;
        const uint32_t off = pos % BlockBytes;
        const uint32_t n = std::min(count, BlockBytes - off);
        const uint32_t s = Find(fd, k);
        if (s == UINT32_MAX) {
            std::memset(out, 0, n);
        } else {
            g->slots[s].referenced = true;
            std::memcpy(out, BytesOf(s) + off, n);
        }
        out += n;
        pos += n;
        count -= n;
    }
}

// Blocks a read looks up once each before copying from them; a longer read takes the two passes.
constexpr uint32_t KnownAtOnce = 8;

// When every block of [pos, pos + count) is cached or lies wholly past the host's end, copies
// the bytes into out and answers true; otherwise out is untouched and the answer is false.
bool CopiedKnown(int fd, uint32_t pos, uint32_t count, uint8_t* out) {
    const uint32_t first = pos / BlockBytes, last = (pos + count - 1) / BlockBytes;
    if (last - first >= KnownAtOnce) {
        if (!AllKnown(fd, pos, count)) return false;
        CopyKnown(fd, pos, count, out);
        return true;
    }
    const FdInfo& f = g->fds[fd];
    uint32_t found[KnownAtOnce];
    for (uint32_t k = first; k <= last; ++k) {
        const uint32_t s = Find(fd, k);
        if (s == UINT32_MAX && uint64_t(k) * BlockBytes < f.hostLength) return false;
        found[k - first] = s;
    }
    for (uint32_t k = first; k <= last; ++k) {
        const uint32_t bStart = k * BlockBytes;
        const uint32_t a = std::max(pos, bStart), z = std::min(pos + count, bStart + BlockBytes);
        const uint32_t s = found[k - first];
        if (s == UINT32_MAX) {
            std::memset(out + (a - pos), 0, z - a);
        } else {
            g->slots[s].referenced = true;
            std::memcpy(out + (a - pos), BytesOf(s) + (a - bStart), z - a);
        }
    }
    return true;
}

void NoteRead(FdInfo& f, uint32_t pos, uint32_t count) {
    f.lastEnd = pos + count;
    f.frontier = std::max(f.frontier, pos + count);
}

// A read no block and no window serves as a whole, straight into the caller's buffer.
int32_t ReadThrough(int fd, uint32_t pos, uint8_t* out, uint32_t count, uint16_t& err) {
    FdInfo& f = g->fds[fd];
    bool halved = false;
    int32_t got = 0;
    if (pos < f.hostLength) {
        got = HostRawRead(fd, pos, out, std::min(count, f.hostLength - pos), err, &halved);
        if (got < 0) return -1;
    }
    if (halved) {
        // An injected short read stays short; what it gives is what the file holds there.
        OverlayDirty(fd, pos, uint32_t(got), out);
        return got;
    }
    std::memset(out + got, 0, count - uint32_t(got));
    OverlayDirty(fd, pos, count, out);
    NoteRead(f, pos, count);
    return int32_t(count);
}

int32_t ReadIntoWindow(int fd, uint32_t pos, uint8_t* out, uint32_t count, uint32_t from,
                       uint32_t to, uint16_t& err) {
    FdInfo& f = g->fds[fd];
    Stream* st = FindStream(fd);
    if (st == nullptr) {
        st = &g->streams[0];
        for (Stream& s : g->streams)
            if (s.fd < 0 || s.used < st->used) st = &s;
    }
    st->fd = -1;  // holds nothing until the read succeeds
    bool halved = false;
    int32_t got = 0;
    if (from < f.hostLength) {
        got = HostRawRead(fd, from, st->bytes, std::min(to, f.hostLength) - from, err, &halved);
        if (got < 0) return -1;
    }
    if (halved) {
        // An injected short read stays short; what it gives is what the file holds there.
        OverlayDirty(fd, from, uint32_t(got), st->bytes);
        const uint32_t avail =
            uint32_t(got) > pos - from ? std::min(count / 2, uint32_t(got) - (pos - from)) : 0;
        std::memcpy(out, st->bytes + (pos - from), avail);
        return int32_t(avail);
    }
    std::memset(st->bytes + got, 0, (to - from) - uint32_t(got));
    OverlayDirty(fd, from, to - from, st->bytes);
    st->fd = fd;
    st->start = from;
    st->got = to - from;
    st->used = ++g->tick;
    f.stream = int(st - g->streams);
    std::memcpy(out, st->bytes + (pos - from), count);
    NoteRead(f, pos, count);
    return int32_t(count);
}

// Reads the blocks of [pos, pos + count) that are missing into the cache as clean blocks, in one
// host read straight into their slots, and answers the read from the blocks.
int32_t ReadIntoBlocks(int fd, uint32_t pos, uint8_t* out, uint32_t count, uint16_t& err) {
    FdInfo& f = g->fds[fd];
    const uint32_t first = pos / BlockBytes, last = (pos + count - 1) / BlockBytes;
    const uint32_t from = first * BlockBytes;
    constexpr uint32_t Most = FillBytes / BlockBytes;
    uint32_t slots[Most];
    bool taken[Most];  // a slot taken for the block, private to this read until it is filled
    uint32_t n = 0;
    // The cached blocks are all pinned before any slot is taken, so that taking a slot for a
    // missing one never replaces another (the clock may write dirty ones back meanwhile; they
    // stay cached, and the host read that follows finds what they wrote).
    for (uint32_t k = first; k <= last; ++k)
        if (const uint32_t s = Find(fd, k); s != UINT32_MAX) g->slots[s].pinned = true;
    bool ok = true;
    for (uint32_t k = first; k <= last; ++k, ++n) {
        uint32_t s = Find(fd, k);
        taken[n] = s == UINT32_MAX;
        if (taken[n]) {
            HeldWrites failure = HeldWrites::Written;
            s = Take(err, failure);
            if (s == UINT32_MAX) {
                ok = false;
                break;
            }
        }
        slots[n] = s;
        g->slots[s].pinned = true;
    }
    // Gives back what the read took and lets go of the rest.
    auto letGo = [&](uint32_t upTo) {
        for (uint32_t i = 0; i < upTo; ++i) {
            g->slots[slots[i]].pinned = false;
            if (taken[i]) g->freeSlots[g->freeCount++] = slots[i];
        }
    };
    if (!ok) {
        // A write-back failed while a slot was taken and dropped what it could not write; the
        // cache writes nothing more, and the read answers what the file holds now.
        letGo(n);
        for (uint32_t k = first + n; k <= last; ++k)
            if (const uint32_t s = Find(fd, k); s != UINT32_MAX) g->slots[s].pinned = false;
        count = pos < f.length ? std::min(count, f.length - pos) : 0;
        if (count == 0) return 0;
        return ReadThrough(fd, pos, out, count, err);
    }
    // The bytes the host holds of the missing blocks go to their slots; those of cached blocks
    // go nowhere (the cached copy is the file's, with what was written since).
    bool halved = false;
    int32_t got = 0;
    if (from < f.hostLength) {
        const uint32_t to = std::min((last + 1) * BlockBytes, f.hostLength);
        struct iovec pieces[Most];
        int pieceCount = 0;
        for (uint32_t i = 0; from + i * BlockBytes < to; ++i) {
            uint8_t* dest = taken[i] ? BytesOf(slots[i]) : g->discard;
            const size_t len = std::min(BlockBytes, to - (from + i * BlockBytes));
            struct iovec* prev = pieceCount > 0 ? &pieces[pieceCount - 1] : nullptr;
            if (prev != nullptr && dest != g->discard &&
                static_cast<uint8_t*>(prev->iov_base) + prev->iov_len == dest) {
                prev->iov_len += len;
            } else {
                pieces[pieceCount++] = {dest, len};
            }
        }
        got = HostRawReadGather(fd, from, pieces, pieceCount, to - from, err, &halved);
        if (got < 0) {
            letGo(n);
            return -1;
        }
    }
    // The blocks answer the read: those read for it hold the host's bytes up to got.
    auto copyOut = [&](uint32_t upTo) {
        for (uint32_t i = 0, at = pos; at < upTo; ++i) {
            const uint32_t bStart = from + i * BlockBytes;
            const uint32_t z = std::min(upTo, bStart + BlockBytes);
            std::memcpy(out + (at - pos), BytesOf(slots[i]) + (at - bStart), z - at);
            at = z;
        }
    };
    if (halved) {
        // An injected short read: the bytes it brought, the blocks not kept.
        const uint32_t avail =
            uint32_t(got) > pos - from ? std::min(count / 2, uint32_t(got) - (pos - from)) : 0;
        copyOut(pos + avail);
        letGo(n);
        return int32_t(avail);
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (!taken[i]) {
            g->slots[slots[i]].pinned = false;
            continue;
        }
        // Past what the host holds, zeros (a hole, or the file's end).
        const int64_t held = int64_t(got) - int64_t(i) * BlockBytes;
        const uint32_t valid = uint32_t(std::clamp<int64_t>(held, 0, BlockBytes));
        std::memset(BytesOf(slots[i]) + valid, 0, BlockBytes - valid);
        Insert(slots[i], fd, first + i, Clean);
    }
    copyOut(pos + count);
    NoteRead(f, pos, count);
    return int32_t(count);
}

// Makes the window's copy of [pos, pos + count) hold the bytes being written.
inline void UpdateWindow(int fd, uint32_t pos, const uint8_t* bytes, uint32_t count) {
    Stream* st = FindStream(fd);
    if (st == nullptr) return;
    const uint32_t end = pos + count, stEnd = st->start + st->got;
    if (pos >= stEnd || st->start >= end) return;
    const uint32_t a = std::max(pos, st->start), z = std::min(end, stEnd);
    std::memcpy(st->bytes + (a - st->start), bytes + (a - pos), z - a);
}

// The slot of block k of fd, or UINT32_MAX: a write mostly goes on in the block the last write
// of its file ended in, which needs no look-up.
inline uint32_t FindWritten(const FdInfo& f, int fd, uint32_t k) {
    if (f.lastSlot != UINT32_MAX) {
        const Slot& s = g->slots[f.lastSlot];
        if (s.key == KeyOf(fd, k) && s.state != Free) return f.lastSlot;
    }
    return Find(fd, k);
}

// The block k of fd, cached and pinned, about to have its bytes [a, z) written: every other
// byte is the file's. A block taken for the write is left unfilled where the write goes (the
// write may still fail: it then gives such blocks back). UINT32_MAX on failure.
uint32_t Pin(int fd, uint32_t k, uint32_t a, uint32_t z, uint16_t& err, HeldWrites& failure) {
    const FdInfo& f = g->fds[fd];
    uint32_t s = FindWritten(f, fd, k);
    if (s != UINT32_MAX) {
        g->slots[s].pinned = true;
        return s;
    }
    s = Take(err, failure);
    if (s == UINT32_MAX) return s;
    const uint32_t bStart = k * BlockBytes;
    uint8_t* bytes = BytesOf(s);
    const Stream* st = FindStream(fd);
    if (a == 0 && z == BlockBytes) {
        // Every byte is about to be written.
    } else if (bStart >= f.hostLength) {
        // A hole, or past the end: zeros but where the write goes.
        std::memset(bytes, 0, a);
        std::memset(bytes + z, 0, BlockBytes - z);
    } else if (st != nullptr && bStart >= st->start &&
               uint64_t(bStart) + BlockBytes <= uint64_t(st->start) + st->got) {
        std::memcpy(bytes, st->bytes + (bStart - st->start), BlockBytes);
    } else {
        bool halved = false;
        const int32_t got = HostRawRead(fd, bStart, bytes,
                                        std::min(BlockBytes, f.hostLength - bStart), err, &halved);
        if (got < 0 || halved) {
            if (halved) err = DosGeneralFailure;
            g->freeSlots[g->freeCount++] = s;
            return UINT32_MAX;
        }
        std::memset(bytes + got, 0, BlockBytes - uint32_t(got));
    }
    Insert(s, fd, k, Clean);
    g->slots[s].pinned = true;
    g->slots[s].unfilled = true;
    return s;
}

// An in-order run of writes that has grown long is written back and its blocks given up, all
// but its last bytes.
// A failure is the write's own: the cache dropped what it could not write.
HeldWrites GiveUpRun(int fd, uint16_t& err);

inline HeldWrites EndOfRun(int fd, uint32_t pos, uint32_t end, uint16_t& err) {
    FdInfo& f = g->fds[fd];
    if (pos >= f.runStart && pos <= f.runEnd && f.runEnd > 0) {
        f.runEnd = std::max(f.runEnd, end);
    } else {
        f.runStart = pos;
        f.runEnd = end;
        f.appending = false;
    }
    if (f.runEnd - f.runStart < RunBytes) return HeldWrites::Written;
    return GiveUpRun(fd, err);
}

// The run of fd has grown long: written back and given up but for its last bytes.
[[gnu::noinline]] HeldWrites GiveUpRun(int fd, uint16_t& err) {
    FdInfo& f = g->fds[fd];
    const uint32_t lo = f.runStart / BlockBytes;
    const uint32_t cut = (f.runEnd - RunKept) / BlockBytes;  // blocks [lo, cut) go
    const HeldWrites result = WriteBackWithin(fd, lo, cut - 1, err);
    if (result != HeldWrites::Written) return result;
    for (uint32_t k = lo; k < cut; ++k) {
        const uint32_t s = Find(fd, k);
        if (s != UINT32_MAX && !g->slots[s].pinned) Release(s);
    }
    f.runStart = cut * BlockBytes;
    f.appending = true;
    // A file this long is about to be committed whole: its disk gets the bytes on the way.
    f.unflushed += (cut - lo) * BlockBytes;
    if (f.unflushed >= FlushAheadBytes) {
        f.unflushed = 0;
        FlushAhead(fd);
    }
    return HeldWrites::Written;
}

// The key passes touch the blocks of a large tree in no order, so that with 4 KiB pages nearly
// every block read cost a TLB miss of its own. Never used slots are taken in order, so the bytes
// past the first few MiB are used only by a cache that grows large: those are asked to be backed
// by huge pages where the host offers them, and a small run's memory stays as it was. It is a
// hint: without it only the speed changes, and the bytes stay untouched (and unbacked) until a
// block is put there.
void AskForHugePages(uint8_t* bytes, size_t length) {
    constexpr uintptr_t Huge = uintptr_t(2) << 20;
    constexpr size_t SmallPart = size_t(8) << 20;
    if (length <= SmallPart) return;
    const uintptr_t from = (uintptr_t(bytes) + SmallPart + Huge - 1) / Huge * Huge;
    const uintptr_t to = (uintptr_t(bytes) + length) / Huge * Huge;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

bool On() {
    return g != nullptr;
}

bool Start(uint64_t budget) {
    if (g != nullptr) return true;
    budget = std::max(budget, MinBudget);
    // The fixed parts come out of the budget first; each block then costs its bytes, its slot,
    // its bucket, its place in the free and the sort lists.
    const uint64_t fixed = sizeof(Cache) + (budget >= TailBudget ? TailBytes : 0);
    const uint64_t perBlock = BlockBytes + sizeof(Slot) + 3 * sizeof(uint32_t);
    uint64_t blocks = budget > fixed ? (budget - fixed) / perBlock : 0;
    blocks = std::clamp<uint64_t>(blocks, 256, uint64_t(1) << 24);
    Cache* c = new (std::nothrow) Cache;
    if (c == nullptr) return false;
    c->maxBlocks = uint32_t(blocks);
    uint32_t buckets = 1, bits = 0;
    while (buckets < c->maxBlocks) {
        buckets <<= 1;
        ++bits;
    }
    c->bucketMask = buckets - 1;
    c->bucketShift = 32 - bits;
    // calloc: pages that are never touched cost no memory.
    c->bytes = static_cast<uint8_t*>(std::calloc(blocks, BlockBytes));
    if (c->bytes != nullptr) AskForHugePages(c->bytes, size_t(blocks) * BlockBytes);
    c->tail.bytes = static_cast<uint8_t*>(std::malloc(TailBytes));
    c->slots = static_cast<Slot*>(std::calloc(blocks, sizeof(Slot)));
    c->buckets = static_cast<uint32_t*>(std::calloc(buckets, sizeof(uint32_t)));
    c->freeSlots = static_cast<uint32_t*>(std::calloc(blocks, sizeof(uint32_t)));
    c->scratch = static_cast<uint32_t*>(std::calloc(blocks, sizeof(uint32_t)));
    if (!c->bytes || !c->slots || !c->buckets || !c->freeSlots || !c->scratch || !c->tail.bytes) {
        std::free(c->tail.bytes);
        std::free(c->bytes);
        std::free(c->slots);
        std::free(c->buckets);
        std::free(c->freeSlots);
        std::free(c->scratch);
        delete c;
        return false;
    }
    g = c;
    return true;
}

HeldWrites Stop(uint16_t& err) {
    if (g == nullptr) return HeldWrites::Written;
    const HeldWrites result = WriteBackFile(-1, err);
    std::free(g->tail.bytes);
    std::free(g->bytes);
    std::free(g->slots);
    std::free(g->buckets);
    std::free(g->freeSlots);
    std::free(g->scratch);
    delete g;
    g = nullptr;
    return result;
}

bool Buffered(int fd) {
    return g != nullptr && fd >= 0 && fd < MaxFd && g->fds[fd].buffered;
}

namespace {
// Stops buffering fd: its dirty blocks are written back (a failure stays sticky for the writes
// that follow), its cache is dropped.
void Unbuffer(int fd) {
    uint16_t err = 0;
    WriteBackFile(fd, err);
    DropAll(fd);
    g->fds[fd].buffered = false;
}
}  // namespace

void NewDescriptor(int fd) {
    if (g == nullptr) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    for (int other = 0; other < MaxFd; ++other) {
        const FdInfo& f = g->fds[other];
        if (other != fd && f.buffered && f.dev == st.st_dev && f.ino == st.st_ino) Unbuffer(other);
    }
    if (fd >= MaxFd) return;
    DropAll(fd);
    FdInfo& f = g->fds[fd];
    f = FdInfo{};
    f.known = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
}

void Register(int fd) {
    if (g == nullptr || fd < 0 || fd >= MaxFd) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT32_MAX) return;
    for (int other = 0; other < MaxFd; ++other) {
        const FdInfo& f = g->fds[other];
        if (other != fd && (f.known || f.buffered) && f.dev == st.st_dev && f.ino == st.st_ino)
            return;
    }
    DropAll(fd);
    FdInfo& f = g->fds[fd];
    f = FdInfo{};
    f.known = true;
    f.buffered = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.hostLength = f.length = uint32_t(st.st_size);
}

HeldWrites Closing(int fd, uint16_t& err) {
    if (g == nullptr || fd < 0 || fd >= MaxFd) return HeldWrites::Written;
    HeldWrites result = HeldWrites::Written;
    if (g->fds[fd].buffered) {
        result = WriteBackFile(fd, err);
        DropAll(fd);
    }
    g->fds[fd] = FdInfo{};
    return result;
}

void LengthSet(int fd, uint32_t length) {
    if (!Buffered(fd)) return;
    assert(g->fds[fd].dirty == 0 && !TailDirty(fd));
    DropAll(fd);
    g->fds[fd].hostLength = g->fds[fd].length = length;
}

void LengthSeen(int fd, uint32_t length) {
    if (!Buffered(fd)) return;
    FdInfo& f = g->fds[fd];
    if (f.dirty != 0 || TailDirty(fd)) return;
    // A tail run that is not at the end the host gives holds nothing the file has.
    if (g->tail.fd == fd && length != f.length) g->tail.fd = -1;
    f.hostLength = f.length = length;
}

int32_t Read(int fd, uint32_t pos, void* buf, uint32_t count, uint16_t& err) {
    FdInfo& f = g->fds[fd];
    auto* out = static_cast<uint8_t*>(buf);
    if (pos >= f.length || count == 0) return 0;
    const uint32_t asked = count;
    count = std::min(count, f.length - pos);
    // The common case: the file's window holds every byte asked for.
    if (Stream* st = FindStream(fd); st != nullptr && pos >= st->start && count <= st->got &&
                                     pos - st->start <= st->got - count) {
        std::memcpy(out, st->bytes + (pos - st->start), count);
        st->used = ++g->tick;
        NoteRead(f, pos, count);
        return int32_t(count);
    }
    // The tail run answers a read within it; one that reaches into it from before is read up to
    // the run's start by the paths below (which may cache blocks and never meet the run), the
    // rest from the run.
    if (const Tail& t = g->tail; t.fd == fd && pos + count > t.start) {
        const uint32_t before = pos < t.start ? t.start - pos : 0;
        if (before > 0) {
            const int32_t got = Read(fd, pos, out, before, err);
            if (got < int32_t(before)) return got;
            // A write-back that failed on the way ended the run (and the file may be shorter):
            // the read is answered again from what the file holds now.
            if (t.fd != fd) return Read(fd, pos, out, count, err);
        }
        std::memcpy(out + before, t.bytes + (pos + before - t.start), count - before);
        NoteRead(f, pos, count);
        return int32_t(count);
    }
    if (CopiedKnown(fd, pos, count, out)) {
        NoteRead(f, pos, count);
        return int32_t(count);
    }
    uint32_t from = 0, to = 0;
    if (WindowRange(fd, pos, count, from, to))
        return ReadIntoWindow(fd, pos, out, count, from, to, err);
    // A read asked for more than a window serves goes straight into the caller's buffer (also
    // where the file's end cuts it short): a scan that reads in whole DOS transfers (the data
    // pass's head search) then costs no copy out of the cache, and it does not fill the blocks
    // with bytes nobody reads again.
    if (asked > WindowRead ||
        (pos + count - 1) / BlockBytes - pos / BlockBytes + 1 > FillBytes / BlockBytes)
        return ReadThrough(fd, pos, out, count, err);
    return ReadIntoBlocks(fd, pos, out, count, err);
}

namespace {

// What follows a write that is in its blocks: the windows that hold its bytes, the file's length,
// and the run it continues, whose write-back may fail the write.
inline int32_t Written(int fd, uint32_t pos, const uint8_t* bytes, uint32_t count, uint16_t& err) {
    FdInfo& f = g->fds[fd];
    const uint32_t end = pos + count;
    UpdateWindow(fd, pos, bytes, count);
    f.length = std::max(f.length, end);
    const HeldWrites run = EndOfRun(fd, pos, end, err);
    if (run == HeldWrites::Short) return 0;
    if (run == HeldWrites::Failed) return -1;
    return int32_t(count);
}

constexpr int32_t NotInTail = INT32_MIN;

// The tail run of fd begins at pos, the file's end, where a run of writes in order goes on whose
// blocks were given up: the block pos lies in is taken over, its bytes before pos with it. False
// when that block is not cached (its bytes would have to be read) or when ending another file's
// tail run failed (err and result set).
bool BeginTail(int fd, uint32_t pos, uint16_t& err, HeldWrites& result) {
    Tail& t = g->tail;
    if (t.fd >= 0 && (result = EndTail(t.fd, err)) != HeldWrites::Written) return false;
    FdInfo& f = g->fds[fd];
    const uint32_t start = pos / BlockBytes * BlockBytes;
    if (pos > start) {
        const uint32_t s = FindWritten(f, fd, pos / BlockBytes);
        if (s == UINT32_MAX) return false;
        std::memcpy(t.bytes, BytesOf(s), pos - start);
        Release(s);
    }
    // Nothing of fd from start on is cached: no block lies wholly past the file's end.
    t.fd = fd;
    t.start = start;
    t.end = pos;
    t.dirty = true;  // the bytes taken over may not be the host's yet
    t.dirtyFrom = start;
    f.runStart = f.runEnd = 0;
    f.appending = false;
    return true;
}

// A write of fd while it has the tail run (or one that would begin it): copied there when it
// lies within the run's buffer from tail.start on and goes on from no further than its end,
// after writing the run back when the buffer is full. Otherwise the run ends (its bytes become
// blocks) and NotInTail leaves the write to the blocks; a failed write-back fails the write.
int32_t WriteTail(int fd, uint32_t pos, const uint8_t* bytes, uint32_t count, uint16_t& err) {
    Tail& t = g->tail;
    HeldWrites result = HeldWrites::Written;
    if (t.fd != fd && !BeginTail(fd, pos, err, result)) {
        if (result == HeldWrites::Written) return NotInTail;
        return result == HeldWrites::Short ? 0 : -1;
    }
    const uint32_t end = pos + count;
    if (pos >= t.start && pos <= t.end && end - t.start > TailBytes) result = EmptyTail(err);
    if (result == HeldWrites::Written && pos >= t.start && pos <= t.end &&
        end - t.start <= TailBytes) {
        std::memcpy(t.bytes + (pos - t.start), bytes, count);
        // Written back from the block the write begins in, as the dirty blocks of a file
        // written block by block would be.
        const uint32_t from = pos / BlockBytes * BlockBytes;
        t.dirtyFrom = t.dirty ? std::min(t.dirtyFrom, from) : from;
        t.dirty = true;
        t.end = std::max(t.end, end);
        FdInfo& f = g->fds[fd];
        f.length = std::max(f.length, end);
        UpdateWindow(fd, pos, bytes, count);
        return int32_t(count);
    }
    if (result == HeldWrites::Written) result = EndTail(fd, err);
    if (result == HeldWrites::Written) return NotInTail;
    return result == HeldWrites::Short ? 0 : -1;
}

}  // namespace

int32_t Write(int fd, uint32_t pos, const void* buf, uint32_t count, uint16_t& err) {
    if (g->sticky == HeldWrites::Failed) {
        err = g->stickyErr;
        return -1;
    }
    if (g->sticky == HeldWrites::Short) return 0;
    if (count == 0) return 0;
    if (uint64_t(pos) + count > uint64_t(INT32_MAX)) {
        err = DosAccessDenied;
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(buf);
    const uint32_t end = pos + count;
    FdInfo& f = g->fds[fd];
    // The appends of a file written in order at its end, long enough that its blocks are given
    // up, go to the tail run. A write elsewhere in the file ends the run, as it ends a run of
    // writes in order: such a file keeps its blocks.
    if (g->tail.fd == fd ||
        (pos == f.length && pos == f.runEnd && f.appending && count <= TailBytes - BlockBytes)) {
        const int32_t done = WriteTail(fd, pos, bytes, count, err);
        if (done != NotInTail) return done;
    }
    const uint32_t first = pos / BlockBytes, last = (end - 1) / BlockBytes;
    // The common case, a write within one cached block: nothing can fail, and the block is
    // written as the general path below would write it.
    if (first == last) {
        if (const uint32_t s = FindWritten(f, fd, first); s != UINT32_MAX) {
            std::memcpy(BytesOf(s) + (pos - first * BlockBytes), bytes, count);
            g->slots[s].referenced = true;
            MarkDirty(s);
            f.lastSlot = s;
            return Written(fd, pos, bytes, count, err);
        }
    }
    // Every block is made present first, so that a failure leaves the cache as it was. The
    // slots of a short write are kept for the copy; a longer one looks them up again.
    uint32_t found[KnownAtOnce];
    const bool keep = last - first < KnownAtOnce;
    HeldWrites failure = HeldWrites::Written;
    bool ok = true;
    for (uint32_t k = first; k <= last && ok; ++k) {
        const uint32_t bStart = k * BlockBytes;
        const uint32_t a = std::max(pos, bStart), z = std::min(end, bStart + BlockBytes);
        const uint32_t s = Pin(fd, k, a - bStart, z - bStart, err, failure);
        ok = s != UINT32_MAX;
        if (keep) found[k - first] = s;
    }
    if (!ok) {
        for (uint32_t k = first; k <= last; ++k) {
            const uint32_t s = Find(fd, k);
            if (s == UINT32_MAX) continue;
            g->slots[s].pinned = false;
            // A block taken for this write does not hold the file's bytes where it was to go.
            if (g->slots[s].unfilled) Release(s);
        }
        if (failure == HeldWrites::Short) return 0;
        return -1;
    }
    uint32_t s = UINT32_MAX;
    for (uint32_t k = first; k <= last; ++k) {
        s = keep ? found[k - first] : Find(fd, k);
        const uint32_t bStart = k * BlockBytes;
        const uint32_t a = std::max(pos, bStart), z = std::min(end, bStart + BlockBytes);
        std::memcpy(BytesOf(s) + (a - bStart), bytes + (a - pos), z - a);
        Slot& slot = g->slots[s];
        slot.pinned = false;
        slot.unfilled = false;
        slot.referenced = true;
        MarkDirty(s);
    }
    f.lastSlot = s;
    return Written(fd, pos, bytes, count, err);
}

HeldWrites WriteBack(int fd, uint16_t& err) {
    if (g == nullptr) return HeldWrites::Written;
    if (fd >= 0 && !Buffered(fd)) return HeldWrites::Written;
    return WriteBackFile(fd, err);
}

HeldWrites Lost(uint16_t& err) {
    if (g == nullptr || g->sticky == HeldWrites::Written) return HeldWrites::Written;
    err = g->stickyErr;
    return g->sticky;
}

bool HoldsWrites() {
    return g != nullptr && (g->dirtyCount > 0 || (g->tail.fd >= 0 && g->tail.dirty));
}

bool HoldsBytes(int fd, uint32_t pos, uint32_t count) {
    if (!Buffered(fd) || count == 0) return false;
    if (TailDirty(fd) && uint64_t(pos) + count > g->tail.dirtyFrom && pos < g->tail.end)
        return true;
    if (g->fds[fd].dirty == 0) return false;
    const FdInfo& f = g->fds[fd];
    const uint32_t lo = pos / BlockBytes;
    const uint32_t hi = uint32_t((uint64_t(pos) + count - 1) / BlockBytes);
    for (uint32_t k = std::max(lo, f.dirtyLo); k <= std::min(hi, f.dirtyHi); ++k) {
        const uint32_t s = Find(fd, k);
        if (s != UINT32_MAX && g->slots[s].state == Dirty) return true;
    }
    return false;
}

// ---- Lending part of the budget ----------------------------------------------------------------
// While blocks are lent, maxBlocks is lower by lentBlocks: the slots [maxBlocks, maxBlocks +
// lentBlocks) hold nothing (state Free, in no bucket and not on the free list), and their bytes
// are given back to the host, so that the cache's memory and the caller's together stay within
// the budget. Lending writes nothing back: only slots that hold no dirty block are given up.

namespace {
// What one block costs of the budget, as Start counts it.
constexpr uint64_t BudgetPerBlock = BlockBytes + sizeof(Slot) + 3 * sizeof(uint32_t);
// The cache never lends so much that it keeps fewer blocks than the smallest budget gives.
constexpr uint32_t BlocksNeverLent = uint32_t(MinBudget / BudgetPerBlock);
}  // namespace

uint64_t Lend(uint64_t bytes) {
    if (g == nullptr) return 0;
    const uint32_t least = std::min(g->maxBlocks, BlocksNeverLent);
    uint32_t top =
        g->maxBlocks - uint32_t(std::min<uint64_t>(bytes / BudgetPerBlock, g->maxBlocks - least));
    for (uint32_t s = top; s < g->fresh; ++s)
        if (g->slots[s].state == Dirty || g->slots[s].pinned) top = s + 1;
    if (top >= g->maxBlocks) return 0;
    const uint32_t used = g->fresh;
    for (uint32_t s = top; s < used; ++s) Release(s);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g->freeCount; ++i)
        if (g->freeSlots[i] < top) g->freeSlots[kept++] = g->freeSlots[i];
    g->freeCount = kept;
    if (used > top) {
        g->fresh = top;
        if (g->hand >= g->fresh) g->hand = 0;
        // The pages wholly within the bytes given up go back to the host (they read as zeros
        // when a block is put there again, and every block is written whole before it is read).
        const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
        const uintptr_t from = (uintptr_t(BytesOf(top)) + page - 1) / page * page;
        const uintptr_t to = uintptr_t(BytesOf(used)) / page * page;
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
    const uint32_t lent = g->maxBlocks - top;
    g->maxBlocks = top;
    g->lentBlocks += lent;
    return lent * BudgetPerBlock;
}

uint64_t GiveBack(uint64_t bytes) {
    if (g == nullptr) return 0;
    const uint32_t back = uint32_t(std::min<uint64_t>(bytes / BudgetPerBlock, g->lentBlocks));
    g->maxBlocks += back;
    g->lentBlocks -= back;
    return back * BudgetPerBlock;
}

uint32_t BlocksSpanned() {
    if (g == nullptr) return 0;
    for (uint32_t s = g->maxBlocks + g->lentBlocks; s > 0; --s)
        if (g->slots[s - 1].state != Free) return s;
    return 0;
}

uint32_t BlockLimit() {
    return g == nullptr ? 0 : g->maxBlocks;
}

}  // namespace kevsan::blockcache
