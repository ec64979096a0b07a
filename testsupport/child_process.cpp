#include "testsupport/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace kevsan::test {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    // The whole input goes into the pipe before the child starts, so that a child that ends
    // without reading it can never leave this process writing to a closed pipe.
    const std::string input = options.input.value_or("");
    if (input.size() > 4096) throw std::invalid_argument("input larger than a pipe holds");
    int in[2], out[2], err[2];
    Pipe(in);
    Pipe(out);
    Pipe(err);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) != ssize_t(input.size()))
        throw std::runtime_error("cannot fill the input pipe");
    ::close(in[1]);

    std::vector<char*> args;
    std::vector<std::string> copies = argv;
    for (std::string& a : copies) args.push_back(a.data());
    args.push_back(nullptr);

    std::fflush(nullptr);
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    ChildRun run;
    std::string* sinks[2] = {&run.out, &run.err};
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool signalled = options.signalAfterMs < 0;
    while (open > 0) {
        double elapsedMs = SecondsSince(start) * 1000;
        if (!signalled && elapsedMs >= options.signalAfterMs) {
            ::kill(pid, options.signal);
            signalled = true;
        }
        if (elapsedMs >= options.deadlineSeconds * 1000) {
            ::kill(pid, SIGKILL);
            run.timedOut = true;
            break;
        }
        double waitMs = options.deadlineSeconds * 1000 - elapsedMs;
        if (!signalled) waitMs = std::min(waitMs, options.signalAfterMs - elapsedMs);
        int n = ::poll(fds, 2, int(waitMs) + 1);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.seconds = SecondsSince(start);
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t from = 0;
    for (;;) {
        const size_t to = dirs.find(':', from);
        const std::string_view dir =
            dirs.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate.push_back('/');
        candidate.append(name);
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (to == std::string_view::npos) return {};
        from = to + 1;
    }
}

}  // namespace kevsan::test
