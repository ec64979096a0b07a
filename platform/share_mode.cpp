// Sharing modes between processes; see share_mode.h. Invariant: for every file this process
// has open in a mode, exactly one entry holds the lock on its own descriptor, for writing while
// a compatibility-mode open of it is registered (and the descriptor may write), else for
// reading; the entry and its descriptor go when the last registered open is closed.
#include "platform/share_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/host_file.h"

namespace kevsan {

namespace {

struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    int holder = -1;
    bool writable = false;
    int compatibility = 0;
    int denyNone = 0;
    short held = F_UNLCK;
};

struct Registered {
    size_t entry;
    ShareMode mode;
};

std::vector<Entry>& Entries() {
    static std::vector<Entry> entries;
    return entries;
}
std::map<int, Registered>& ByFd() {
    static std::map<int, Registered> byFd;
    return byFd;
}

bool SetLock(int fd, short type, uint16_t& err) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(ShareLockOffset);
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    err = (errno == EAGAIN || errno == EACCES) ? DosSharingViolation : DosErrorOf(errno);
    return false;
}

short Wanted(const Entry& e) {
    if (e.compatibility > 0 && e.writable) return F_WRLCK;
    return (e.compatibility > 0 || e.denyNone > 0) ? F_RDLCK : F_UNLCK;
}

// A descriptor of the same file that is this layer's own: reopened through /proc so that it
// may write even when fd may not, else a duplicate (which shares fd's open file description;
// the lock then lives as long as either is open, which is all that is needed).
int OpenHolder(int fd, bool& writable) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int h = ::open(path, O_RDWR | O_CLOEXEC);
    writable = h >= 0;
    if (h < 0) h = ::open(path, O_RDONLY | O_CLOEXEC);
    if (h < 0) {
        h = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        const int flags = h >= 0 ? ::fcntl(h, F_GETFL) : -1;
        writable = flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
    }
    return h;
}

void Settle(size_t index) {
    Entry& e = Entries()[index];
    const short want = Wanted(e);
    if (want == F_UNLCK) {
        ::close(e.holder);  // releases the lock
        e = Entry{};
        return;
    }
    if (want != e.held) {
        uint16_t ignored = 0;
        if (SetLock(e.holder, want, ignored)) e.held = want;  // giving up writing never fails
    }
}

}  // namespace

bool ShareOpen(int fd, ShareMode mode, uint16_t& err) {
    if (mode == ShareMode::None) return true;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        err = DosErrorOf(errno);
        return false;
    }
    std::vector<Entry>& entries = Entries();
    size_t index = entries.size();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].holder >= 0 && entries[i].dev == st.st_dev && entries[i].ino == st.st_ino)
            index = i;
    const bool fresh = index == entries.size();
    if (fresh) {
        Entry e;
        e.dev = st.st_dev;
        e.ino = st.st_ino;
        e.holder = OpenHolder(fd, e.writable);
        if (e.holder < 0) {
            err = DosErrorOf(errno);
            return false;
        }
        index = entries.size();
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].holder < 0) index = i;
        if (index == entries.size())
            entries.push_back(e);
        else
            entries[index] = e;
    }
    Entry& e = entries[index];
    (mode == ShareMode::Compatibility ? e.compatibility : e.denyNone) += 1;
    const short want = Wanted(e);
    if (want != e.held) {
        if (!SetLock(e.holder, want, err)) {
            (mode == ShareMode::Compatibility ? e.compatibility : e.denyNone) -= 1;
            Settle(index);
            return false;
        }
        e.held = want;
    }
    ByFd()[fd] = Registered{index, mode};
    return true;
}

void ShareClose(int fd) {
    auto it = ByFd().find(fd);
    if (it == ByFd().end()) return;
    const Registered r = it->second;
    ByFd().erase(it);
    Entry& e = Entries()[r.entry];
    (r.mode == ShareMode::Compatibility ? e.compatibility : e.denyNone) -= 1;
    Settle(r.entry);
}

bool ShareOpenElsewhere(const std::string& hostPath) {
    struct stat st;
    if (::lstat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (Entry& e : Entries()) {
        if (e.holder < 0 || e.dev != st.st_dev || e.ino != st.st_ino) continue;
        // This process has it open: another process may too only beside a read lock, which
        // then cannot become a write lock for a moment.
        if (e.held == F_WRLCK) return false;
        uint16_t err = 0;
        if (!e.writable) break;  // cannot ask by locking: ask as a stranger would, below
        if (!SetLock(e.holder, F_WRLCK, err)) return true;
        SetLock(e.holder, e.held, err);
        return false;
    }
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(ShareLockOffset);
    fl.l_len = 1;
    bool elsewhere = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    // Only another process's lock counts: this process's own read lock is not a stranger's.
    for (const Entry& e : Entries())
        if (elsewhere && e.holder >= 0 && e.dev == st.st_dev && e.ino == st.st_ino &&
            e.held == F_RDLCK && fl.l_type == F_RDLCK)
            elsewhere = false;  // cannot tell it from ours: a read-only holder; assume ours
    ::close(fd);
    return elsewhere;
}

}  // namespace kevsan
