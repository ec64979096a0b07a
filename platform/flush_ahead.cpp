// The flusher: one thread, started when first asked, that flushes one file at a time.
//
// Invariants, under the state's mutex:
// - `waiting` holds the files asked for and not yet taken by the thread, each once, in the
//   order they were asked for: a file asked for while another waits or is being flushed waits
//   its turn (the files of a run are few);
// - `busy` is the file the thread is flushing (-1: none); it never calls fsync on any other
//   descriptor, so a descriptor that is neither in `waiting` nor `busy` may be closed;
// - `failed` holds, for each file whose early flush failed since it was last settled, the DOS
//   error of that failure: one file's failure never covers another's.
// The state is never destroyed (the thread may outlive the static objects at exit). A child
// of fork has no flusher thread: its state starts empty.
#include "platform/flush_ahead.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host_file.h"

namespace kevsan {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable asked;    // the thread waits here for work
    std::condition_variable settled;  // callers wait here for the thread to let go of a file
    struct Asked {
        int fd;
        uint16_t fault;  // an injected failure for the flush asked for
    };
    std::vector<Asked> waiting;
    int busy = -1;
    std::vector<std::pair<int, uint16_t>> failed;  // (descriptor, DOS error)
    bool running = false;
};

State* g_state = nullptr;
std::atomic<uint64_t> g_flushes{0};

void Reset() {
    g_state = new State();  // the parent's state, copied by fork, is not touched again
}

void Run(State* s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        s->asked.wait(lock, [s] { return !s->waiting.empty(); });
        const int fd = s->waiting.front().fd;
        const uint16_t fault = s->waiting.front().fault;
        s->waiting.erase(s->waiting.begin());
        s->busy = fd;
        lock.unlock();
        // A whole fsync, as the commit makes: the commit after it then finds nothing left to
        // wait for, not even the file's times.
        const int rc = fault != 0 ? -1 : ::fsync(fd);
        const int error = errno;
        lock.lock();
        uint16_t failure = fault;
        if (fault == 0 && rc != 0 && error != EINVAL && error != ENOTSUP && error != EOPNOTSUPP)
            failure = DosErrorOf(error);
        if (failure != 0) {
            auto it = std::find_if(s->failed.begin(), s->failed.end(),
                                   [fd](const auto& f) { return f.first == fd; });
            if (it == s->failed.end()) {
                s->failed.emplace_back(fd, failure);
            } else {
                it->second = failure;
            }
        }
        ++g_flushes;
        s->busy = -1;
        s->settled.notify_all();
    }
}

State& TheState() {
    static bool once = [] {
        Reset();
        ::pthread_atfork(nullptr, nullptr, Reset);
        return true;
    }();
    (void)once;
    return *g_state;
}

}  // namespace

void FlushAhead(int fd) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A flush of fd asked for and not yet begun covers what was written since.
    for (const State::Asked& a : s.waiting)
        if (a.fd == fd) return;
    if (!s.running) {
        // Without a thread the commit does all the work, as it did before.
        if (!StartQuietThread([](void* state) { Run(static_cast<State*>(state)); }, &s)) return;
        s.running = true;
    }
    s.waiting.push_back({fd, EarlyFlushFault()});
    s.asked.notify_one();
}

bool SettleFlushAhead(int fd, uint16_t& err) {
    if (g_state == nullptr) return true;  // never asked: no thread
    State& s = *g_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.waiting.erase(std::remove_if(s.waiting.begin(), s.waiting.end(),
                                   [fd](const State::Asked& a) { return a.fd == fd; }),
                    s.waiting.end());
    s.settled.wait(lock, [&] { return s.busy != fd; });
    auto it = std::find_if(s.failed.begin(), s.failed.end(),
                           [fd](const auto& f) { return f.first == fd; });
    if (it == s.failed.end()) return true;
    err = it->second;
    s.failed.erase(it);
    return false;
}

uint64_t EarlyFlushCount() {
    return g_flushes.load();
}

bool StartQuietThread(void (*work)(void*), void* arg) {
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);  // the new thread inherits the mask
    bool started = true;
    try {
        std::thread(work, arg).detach();
    } catch (...) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

}  // namespace kevsan
