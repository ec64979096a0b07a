// Power-loss simulator; see power_cut.h.
//
// Model. An inode record holds the bytes the disk is known to hold (captured the first time the
// file is seen, then advanced by each commit) and the changes since, in order. A directory
// entry (directory identity + name) holds its state when first seen and each directory change
// is kept with the directories whose commit it still waits for. The live files always equal
// the recorded states with every change applied, so the cut only has to decide which changes
// are dropped and rewrite the entries it knows of.
#include "platform/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#endif

namespace kevsan {

namespace {

using Bytes = std::vector<uint8_t>;
using FileId = std::pair<dev_t, ino_t>;

struct Change {
    bool truncate = false;  // a length change to `length`; else a write of `bytes` at `pos`
    uint64_t pos = 0;
    uint64_t length = 0;
    Bytes bytes;
};

struct Inode {
    Bytes committed;
    std::vector<Change> pending;
};

constexpr int NoInode = -1;

struct Entry {
    std::string path;  // as first seen; the current directory does not change under a run
    std::string dir;   // key of its directory
    int baseline = NoInode;
};

struct DirChange {
    std::vector<std::pair<std::string, int>> sets;  // entry key -> inode (or none)
    std::vector<std::string> waitsFor;              // directories whose commit it needs
};

struct Simulator {
    PowerCutPlan plan;
    uint64_t calls = 0;
    std::vector<Inode> inodes;
    std::map<FileId, int> live;
    std::map<std::string, Entry> entries;
    std::vector<DirChange> dirChanges;
};

Simulator* g_sim = nullptr;

std::string DirKey(dev_t dev, ino_t ino) {
    return std::to_string(uint64_t(dev)) + ":" + std::to_string(uint64_t(ino));
}

bool ReadAll(int fd, Bytes& out) {
    out.clear();
    uint8_t buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.insert(out.end(), buf, buf + n);
        at += n;
    }
}

// The record of the regular file open as fd, made (with its bytes captured) on first sight.
int InodeOf(int fd, const struct stat& st) {
    auto it = g_sim->live.find({st.st_dev, st.st_ino});
    if (it != g_sim->live.end()) return it->second;
    Inode node;
    const int saved = errno;
    ReadAll(fd, node.committed);
    errno = saved;
    g_sim->inodes.push_back(std::move(node));
    const int id = int(g_sim->inodes.size()) - 1;
    g_sim->live[{st.st_dev, st.st_ino}] = id;
    return id;
}

int InodeOfPath(const std::string& path) {
    const int saved = errno;
    struct stat st;
    int id = NoInode;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto it = g_sim->live.find({st.st_dev, st.st_ino});
        if (it != g_sim->live.end()) {
            id = it->second;
        } else {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                id = InodeOf(fd, st);
                ::close(fd);
            }
        }
    }
    errno = saved;
    return id;
}

void SplitPath(const std::string& path, std::string& dir, std::string& base) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

// The entry of path (before a change to it): answers its key and its directory's key, and
// records its present state when it is seen for the first time. Empty when the directory
// cannot be found (the change that follows then fails too).
std::string EntryOf(const std::string& path, std::string* dirKey = nullptr) {
    std::string dir, base;
    SplitPath(path, dir, base);
    struct stat st;
    const int saved = errno;
    const bool found = ::stat(dir.c_str(), &st) == 0;
    errno = saved;
    if (!found) return std::string();
    const std::string dk = DirKey(st.st_dev, st.st_ino);
    const std::string key = dk + "/" + base;
    if (g_sim->entries.find(key) == g_sim->entries.end())
        g_sim->entries[key] = Entry{path, dk, InodeOfPath(path)};
    if (dirKey != nullptr) *dirKey = dk;
    return key;
}

// A file first seen through a descriptor: its name (from the process's descriptor table) is
// recorded as it is now, which is also its state at arming since no change to it was seen.
void NoteNameOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const int saved = errno;
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    errno = saved;
    if (n <= 0) return;
    std::string path(target, size_t(n));
    if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) return;
    EntryOf(path);
}

// The record of fd before a change to it; NoInode for anything but a regular file.
int InodeBeforeChange(int fd) {
    struct stat st;
    const int saved = errno;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    errno = saved;
    if (!ok) return NoInode;
    const bool known = g_sim->live.count({st.st_dev, st.st_ino}) != 0;
    const int id = InodeOf(fd, st);
    if (!known) NoteNameOf(fd);
    return id;
}

void Apply(Bytes& image, const Change& c, uint64_t keep) {
    if (c.truncate) {
        image.resize(size_t(c.length));
        return;
    }
    if (keep == 0) return;
    if (image.size() < c.pos + keep) image.resize(size_t(c.pos + keep));
    std::copy(c.bytes.begin(), c.bytes.begin() + long(keep), image.begin() + long(c.pos));
}

// How many bytes of an uncommitted write the disk kept: none, all, or those in its first k
// whole sectors.
uint64_t KeptBytes(const Change& c, std::mt19937_64& rng, uint64_t seed) {
    const uint64_t n = c.bytes.size();
    if (seed == 0) return 0;
    if (seed == 1 || n == 0) return n;
    switch (rng() % 3) {
        case 0:
            return 0;
        case 1:
            return n;
        default: {
            const uint64_t first = c.pos / SectorBytes;
            const uint64_t last = (c.pos + n - 1) / SectorBytes;
            if (last == first) return rng() % 2 == 0 ? 0 : n;
            const uint64_t k = 1 + rng() % (last - first);  // 1 .. sectors - 1
            return (first + k) * SectorBytes - c.pos;
        }
    }
}

bool Keeps(std::mt19937_64& rng, uint64_t seed) {
    if (seed <= 1) return seed == 1;
    return rng() % 2 == 0;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
    return done == bytes.size();
}

[[noreturn]] void Cut() {
    Simulator& s = *g_sim;
    g_sim = nullptr;  // nothing below is recorded
    std::mt19937_64 rng(s.plan.seed * 0x9E3779B97F4A7C15ull + 17);

    std::map<std::string, int> final;
    for (const auto& [key, e] : s.entries) final[key] = e.baseline;
    for (const DirChange& c : s.dirChanges) {
        if (!c.waitsFor.empty() && !Keeps(rng, s.plan.seed)) continue;
        for (const auto& [key, id] : c.sets) final[key] = id;
    }

    std::map<int, Bytes> images;
    for (const auto& [key, id] : final) {
        if (id == NoInode || images.count(id) != 0) continue;
        const Inode& node = s.inodes[size_t(id)];
        Bytes image = node.committed;
        for (const Change& c : node.pending) {
            if (c.truncate) {
                if (Keeps(rng, s.plan.seed)) Apply(image, c, 0);
            } else {
                Apply(image, c, KeptBytes(c, rng, s.plan.seed));
            }
        }
        images[id] = std::move(image);
    }

    // The entries the run touched are laid out anew; nothing else on the disk changed.
    for (const auto& [key, id] : final) {
        const std::string& path = s.entries[key].path;
        ::unlink(path.c_str());
        if (id != NoInode && !WriteFile(path, images[id])) {
            std::fprintf(stderr, "power cut: cannot lay out %s\n", path.c_str());
            ::_exit(120);
        }
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

// Counts a hooked call; the power goes before the planned one.
bool Counted() {
    if (g_sim == nullptr) return false;
    ++g_sim->calls;
    if (g_sim->plan.at != 0 && g_sim->calls == g_sim->plan.at) Cut();
    return true;
}

}  // namespace

void ArmPowerCut(const PowerCutPlan& plan) {
    delete g_sim;
    g_sim = new Simulator;
    g_sim->plan = plan;
}

void DisarmPowerCut() {
    delete g_sim;
    g_sim = nullptr;
}

void SetPowerCutPoint(uint64_t at) {
    if (g_sim != nullptr) g_sim->plan.at = at;
}

bool PowerCutArmed() {
    return g_sim != nullptr;
}

uint64_t PowerCutCalls() {
    return g_sim != nullptr ? g_sim->calls : 0;
}

int PowerCutOpen(const char* path, int flags, mode_t mode) {
    if (!Counted() || (flags & O_CREAT) == 0) return ::open(path, flags, mode);
    std::string dirKey;
    const std::string key = EntryOf(path, &dirKey);
    const int before = InodeOfPath(path);
    const int fd = ::open(path, flags, mode);
    if (fd < 0 || key.empty()) return fd;
    const int saved = errno;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (before == NoInode) {
            // A new file: its name waits for a commit of the directory. A record left under
            // the same identity belonged to a file deleted before; it is kept for its entries.
            g_sim->inodes.push_back(Inode{});
            const int id = int(g_sim->inodes.size()) - 1;
            g_sim->live[{st.st_dev, st.st_ino}] = id;
            g_sim->dirChanges.push_back(DirChange{{{key, id}}, {dirKey}});
        } else if ((flags & O_TRUNC) != 0) {
            Change c;
            c.truncate = true;
            g_sim->inodes[size_t(before)].pending.push_back(std::move(c));
        }
    }
    errno = saved;
    return fd;
}

// A write the kernel took n bytes of, from the pieces iov[0, iovcnt): one change of its inode.
static void NoteWrite(int id, off_t offset, const struct iovec* iov, int iovcnt, ssize_t n) {
    if (n <= 0 || id == NoInode) return;
    Change c;
    c.pos = uint64_t(offset);
    c.bytes.reserve(size_t(n));
    size_t left = size_t(n);
    for (int i = 0; i < iovcnt && left > 0; ++i) {
        const auto* bytes = static_cast<const uint8_t*>(iov[i].iov_base);
        const size_t take = std::min(left, iov[i].iov_len);
        c.bytes.insert(c.bytes.end(), bytes, bytes + take);
        left -= take;
    }
    g_sim->inodes[size_t(id)].pending.push_back(std::move(c));
}

ssize_t PowerCutPwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (!Counted()) return ::pwrite(fd, buf, count, offset);
    const int id = InodeBeforeChange(fd);
    const ssize_t n = ::pwrite(fd, buf, count, offset);
    const struct iovec one = {const_cast<void*>(buf), count};
    NoteWrite(id, offset, &one, 1, n);
    return n;
}

ssize_t PowerCutPwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    if (!Counted()) return ::pwritev(fd, iov, iovcnt, offset);
    const int id = InodeBeforeChange(fd);
    const ssize_t n = ::pwritev(fd, iov, iovcnt, offset);
    NoteWrite(id, offset, iov, iovcnt, n);
    return n;
}

int PowerCutFtruncate(int fd, off_t length) {
    if (!Counted()) return ::ftruncate(fd, length);
    const int id = InodeBeforeChange(fd);
    const int rc = ::ftruncate(fd, length);
    if (rc == 0 && id != NoInode) {
        Change c;
        c.truncate = true;
        c.length = uint64_t(length);
        g_sim->inodes[size_t(id)].pending.push_back(std::move(c));
    }
    return rc;
}

int PowerCutFsync(int fd) {
    if (!Counted()) return ::fsync(fd);
    // While armed the simulator alone decides what is durable; the real commit would only cost
    // time. A descriptor the commit would refuse is refused all the same.
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
        const std::string dk = DirKey(st.st_dev, st.st_ino);
        for (DirChange& c : g_sim->dirChanges)
            c.waitsFor.erase(std::remove(c.waitsFor.begin(), c.waitsFor.end(), dk),
                             c.waitsFor.end());
    } else if (auto it = g_sim->live.find({st.st_dev, st.st_ino}); it != g_sim->live.end()) {
        Inode& node = g_sim->inodes[size_t(it->second)];
        for (const Change& c : node.pending) Apply(node.committed, c, c.bytes.size());
        node.pending.clear();
    }
    return 0;
}

int PowerCutClose(int fd) {
    Counted();
    return ::close(fd);
}

long PowerCutRenameNoReplace(const char* from, const char* to) {
    if (!Counted()) return ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    std::string fromDir, toDir;
    const std::string fromKey = EntryOf(from, &fromDir);
    const std::string toKey = EntryOf(to, &toDir);
    const int id = InodeOfPath(from);
    const long rc = ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (rc == 0 && !fromKey.empty() && !toKey.empty()) {
        DirChange c{{{fromKey, NoInode}, {toKey, id}}, {fromDir}};
        if (toDir != fromDir) c.waitsFor.push_back(toDir);
        g_sim->dirChanges.push_back(std::move(c));
    }
    return rc;
}

int PowerCutUnlink(const char* path) {
    if (!Counted()) return ::unlink(path);
    std::string dirKey;
    const std::string key = EntryOf(path, &dirKey);
    const int rc = ::unlink(path);
    if (rc == 0 && !key.empty()) g_sim->dirChanges.push_back(DirChange{{{key, NoInode}}, {dirKey}});
    return rc;
}

}  // namespace kevsan
