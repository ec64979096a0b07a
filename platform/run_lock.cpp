// The run lock; see run_lock.h. Invariant: while this process holds the lock of a database,
// every one of its SAV and DAT files that existed when the lock was taken or last refreshed is
// open here on a descriptor of this layer with the run byte locked (for writing in the
// exclusive form), and, in the exclusive form, registered in compatibility mode.
#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "platform/dos_path.h"
#include "platform/flush_ahead.h"
#include "platform/host_file.h"
#include "platform/share_mode.h"

namespace kevsan {

namespace {

// Beside the sharing-mode byte, beyond any file data.
constexpr int64_t RunLockOffset = ShareLockOffset + 1;
constexpr int Attempts = 50;               // tries while the files change under the lock
constexpr long RetryPauseNs = 10'000'000;  // 10 ms

struct Held {
    std::string path;  // host path the file had when it was locked
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct Lock {
    RunLockMode mode = RunLockMode::Exclusive;
    std::vector<Held> files;
};

std::map<std::string, Lock>& Locks() {
    static std::map<std::string, Lock> locks;
    return locks;
}

void Pause() {
    struct timespec nap {
        0, RetryPauseNs
    };
    ::nanosleep(&nap, nullptr);
}

void Drop(Lock& lock, size_t i) {
    const int fd = lock.files[i].fd;
    if (lock.mode == RunLockMode::Exclusive) ShareClose(fd);
    // Closing the last descriptor of a deleted file gives its pages back to the system, about
    // a millisecond per 2 MiB of a save file the run has just read whole. Nothing waits for
    // that, so it is done beside the run; the lock byte goes with the file either way.
    struct stat st;
    const bool deleted = ::fstat(fd, &st) == 0 && st.st_nlink == 0;
    if (!deleted || !StartQuietThread([](void* d) { ::close(int(reinterpret_cast<intptr_t>(d))); },
                                      reinterpret_cast<void*>(intptr_t(fd))))
        ::close(fd);  // releases the run byte
    lock.files.erase(lock.files.begin() + long(i));
}

void DropAll(Lock& lock) {
    while (!lock.files.empty()) Drop(lock, lock.files.size() - 1);
}

// The save file first, then the data file (see run_lock.h).
std::vector<std::string> PathsOf(const std::string& dosBaseName) {
    return {HostPathOf(dosBaseName + ".SAV"), HostPathOf(dosBaseName + ".DAT")};
}

bool Holds(const Lock& lock, const struct stat& st) {
    for (const Held& h : lock.files)
        if (h.dev == st.st_dev && h.ino == st.st_ino) return true;
    return false;
}

// What a name showed when it was looked at: nothing, or a file (locked or not).
struct Seen {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

Seen Look(const std::string& path) {
    Seen seen;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) seen = Seen{true, st.st_dev, st.st_ino};
    return seen;
}

// Locks the file at path and adds it to the lock. Busy and Failed leave the lock as it was.
RunLockResult Add(Lock& lock, const std::string& path, uint16_t& err) {
    const bool exclusive = lock.mode == RunLockMode::Exclusive;
    int fd = ::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Nothing there that a run could change: no file, a directory, a path that is no
        // directory, a file or disk it may not write. The run then fails on it in its own way,
        // with nothing of it to guard.
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
            case EISDIR:
            case EACCES:
            case EPERM:
            case EROFS:
            case ELOOP:
                return RunLockResult::Taken;
            default:
                err = DosErrorOf(errno);
                return RunLockResult::Failed;
        }
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return RunLockResult::Taken;  // as above: no regular file to guard
    }
    if (Holds(lock, st)) {
        ::close(fd);
        return RunLockResult::Taken;
    }
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(RunLockOffset);
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        const bool busy = errno == EAGAIN || errno == EACCES;
        err = busy ? DosLockViolation : DosErrorOf(errno);
        ::close(fd);
        return busy ? RunLockResult::Busy : RunLockResult::Failed;
    }
    // A rebuild also needs the file for itself: no other process may have it open.
    if (exclusive && !ShareOpen(fd, ShareMode::Compatibility, err)) {
        ::close(fd);
        return err == DosSharingViolation ? RunLockResult::Busy : RunLockResult::Failed;
    }
    lock.files.push_back(Held{path, fd, st.st_dev, st.st_ino});
    return RunLockResult::Taken;
}

// Whether the names still show what they showed before the files were locked.
bool Current(const std::vector<std::string>& paths, const std::vector<Seen>& seen) {
    for (size_t i = 0; i < paths.size(); ++i) {
        const Seen now = Look(paths[i]);
        if (now.present != seen[i].present ||
            (now.present && (now.dev != seen[i].dev || now.ino != seen[i].ino)))
            return false;
    }
    return true;
}

// Locks every file the names show now, keeping what is held already, and gives up the files
// that no name shows any more. With `patient`, a conflict is tried again for a while.
RunLockResult Lay(Lock& lock, const std::string& dosBaseName, bool patient, uint16_t& err) {
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        const std::vector<std::string> paths = PathsOf(dosBaseName);
        std::vector<Seen> seen;
        for (const std::string& path : paths) seen.push_back(Look(path));
        RunLockResult result = RunLockResult::Taken;
        for (const std::string& path : paths) {
            result = Add(lock, path, err);
            if (result != RunLockResult::Taken) break;
        }
        if (result == RunLockResult::Failed) return result;
        if (result == RunLockResult::Busy) {
            if (!patient) return result;
            Pause();
            continue;
        }
        // Files no name shows any more (a deleted save file) are let go.
        for (size_t i = lock.files.size(); i-- > 0;) {
            struct stat st;
            const Held& h = lock.files[i];
            bool named = false;
            for (const std::string& path : paths)
                named = named || (::lstat(path.c_str(), &st) == 0 && st.st_dev == h.dev &&
                                  st.st_ino == h.ino);
            if (!named) Drop(lock, i);
        }
        for (Held& h : lock.files)
            for (const std::string& path : paths) {
                struct stat st;
                if (::lstat(path.c_str(), &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino)
                    h.path = path;
            }
        if (Current(paths, seen)) return RunLockResult::Taken;
    }
    err = DosLockViolation;
    return RunLockResult::Busy;
}

}  // namespace

RunLockResult TakeRunLock(const std::string& dosBaseName, RunLockMode mode, uint16_t& err) {
    err = 0;
    if (Locks().count(dosBaseName) != 0) return RunLockResult::Taken;
    Lock lock;
    lock.mode = mode;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        RunLockResult result = Lay(lock, dosBaseName, false, err);
        if (result == RunLockResult::Taken) {
            Locks()[dosBaseName] = std::move(lock);
            return result;
        }
        DropAll(lock);
        if (result == RunLockResult::Failed) return result;
        // Busy because a file was named anew between the look and the lock: look again. A
        // file locked by another run or open elsewhere is a refusal at once.
        if (err == DosLockViolation || err == DosSharingViolation) return result;
    }
    err = DosLockViolation;
    return RunLockResult::Busy;
}

void ReleaseRunLock(const std::string& dosBaseName) {
    auto it = Locks().find(dosBaseName);
    if (it == Locks().end()) return;
    DropAll(it->second);
    Locks().erase(it);
}

bool RunLockHeld(const std::string& dosBaseName) {
    return Locks().count(dosBaseName) != 0;
}

RunLockResult RefreshRunLock(const std::string& dosBaseName, uint16_t& err) {
    err = 0;
    auto it = Locks().find(dosBaseName);
    if (it == Locks().end()) return RunLockResult::Taken;
    return Lay(it->second, dosBaseName, true, err);
}

}  // namespace kevsan
