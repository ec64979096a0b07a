// Stations as real processes for the tests of shared files. A ChildStation forks; the child
// forgets the parent's engine (its open files and page pool belong to the parent), becomes a
// station of its own with its own StationNumber and network driver, and runs a body whose
// return value is its exit code. Parent and child talk through two pipes, one byte at a time,
// and every wait is bounded so that a lost partner fails the test instead of hanging it.
//
// Also a probe that looks at a byte range of a file through an open of its own, as another
// station would: an open-file-description lock that conflicts with any other open.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "engine/btree/page_pool.h"
#include "engine/engine_state.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "platform/host_file.h"
#include "platform/netware_shell.h"
#include "testsupport/engine_fixture.h"

namespace kevsan::test {

class StationChannel {
  public:
    StationChannel() = default;
    StationChannel(int in, int out) : in_(in), out_(out) {}
    bool Send(char c) { return ::write(out_, &c, 1) == 1; }
    // The next byte; 0 when nothing came within the limit or the other end has gone.
    char Receive(int timeoutMs = 15000) {
        struct pollfd p {
            in_, POLLIN, 0
        };
        if (::poll(&p, 1, timeoutMs) != 1) return 0;
        char c = 0;
        return ::read(in_, &c, 1) == 1 ? c : 0;
    }
    // True once the other end has closed its side (without waiting).
    bool Closed() {
        struct pollfd p {
            in_, POLLIN, 0
        };
        if (::poll(&p, 1, 0) != 1) return false;
        char c = 0;
        return ::read(in_, &c, 1) == 0;
    }
    void CloseOut() {
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }
    int in_ = -1;
    int out_ = -1;
};

class ChildStation {
  public:
    // networkType 1 runs the NetWare stand-in with `station` as its connection number.
    ChildStation(uint16_t station, uint8_t networkType,
                 const std::function<int(StationChannel&)>& body) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            StationChannel channel(down[0], up[1]);
            // The parent's handles, pages and locks stay the parent's: nothing of them is
            // closed or written here.
            OpenFiles = nullptr;
            PagePool = PagePoolState{};
            EngineStarted = false;
            ClearFaultPlan();
            ResetStatus();
            if (networkType == 1) {
                ::setenv(NetWareConnectionVariable, std::to_string(station).c_str(), 1);
                SetNetWareShell(nullptr);
            }
            StationNumber = station;
            StartEngine(networkType, MinimumPoolRequest, 0);
            int code = EngineOk ? body(channel) : 100;
            std::fflush(nullptr);
            ::_exit(code);
        }
        ::close(down[0]);
        ::close(up[1]);
        channel_ = StationChannel(up[0], down[1]);
    }
    ~ChildStation() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (channel_.in_ >= 0) ::close(channel_.in_);
        channel_.CloseOut();
    }
    ChildStation(const ChildStation&) = delete;
    ChildStation& operator=(const ChildStation&) = delete;

    bool started() const { return pid_ > 0; }
    StationChannel& channel() { return channel_; }

    // The child's exit code; -1 when it was killed by a signal or did not end in time.
    int Wait(int timeoutMs = 30000) {
        if (pid_ <= 0) return -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    StationChannel channel_;
};

// Whether another open of the file would be refused a lock on the range: someone holds some
// of it. The probe's lock is taken and given back at once; it makes no engine or host-layer
// call, so it leaves call counts and fault plans alone.
inline bool RegionHeld(const std::string& hostPath, uint32_t offset, uint32_t length) {
    int fd = ::open(hostPath.c_str(), O_RDWR);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(offset);
    lock.l_len = off_t(length);
    bool held = ::fcntl(fd, F_OFD_SETLK, &lock) != 0;
    if (!held) {
        lock.l_type = F_UNLCK;
        ::fcntl(fd, F_OFD_SETLK, &lock);
    }
    ::close(fd);
    return held;
}

// A test whose engine runs as a station of the file-sharing driver, with shared opens.
class StationFixture : public EngineTest {
  protected:
    void StartAsStation(uint16_t station) {
        StopEngine();
        ASSERT_TRUE(EngineOk) << StatusText();
        StationNumber = station;
        StartEngine(2, MinimumPoolRequest, 0);
        ASSERT_TRUE(EngineOk) << StatusText();
    }
    static IndexedFile* OpenShared(const std::string& name) {
        IndexedFile* file = nullptr;
        OpenIndexedFile(file, name, false, false, false, true);
        return file;
    }
};

}  // namespace kevsan::test
