#include "testsupport/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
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

// The master side of a new pseudo-terminal of the given size, and the slave's name.
int OpenTerminal(unsigned short rows, unsigned short columns, std::string& slaveName) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    slaveName = ::ptsname(master);
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = columns;
    ::ioctl(master, TIOCSWINSZ, &size);
    return master;
}

void SetEnvironment(const std::vector<std::string>& settings) {
    for (const std::string& setting : settings) {
        const size_t eq = setting.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = setting.substr(0, eq);
        if (eq + 1 == setting.size())
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), setting.c_str() + eq + 1, 1);
    }
}

}  // namespace

ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    // The whole input goes into the pipe before the child starts, so that a child that ends
    // without reading it can never leave this process writing to a closed pipe.
    const std::string input = options.input.value_or("");
    if (input.size() > 4096) throw std::invalid_argument("input larger than a pipe holds");
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    int master = -1;
    std::string slaveName;
    if (options.terminal) {
        master = OpenTerminal(options.rows, options.columns, slaveName);
    } else {
        Pipe(in);
        Pipe(out);
        if (!input.empty() && ::write(in[1], input.data(), input.size()) != ssize_t(input.size()))
            throw std::runtime_error("cannot fill the input pipe");
        ::close(in[1]);
    }
    Pipe(err);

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
        SetEnvironment(options.environment);
        if (options.terminal) {
            // A session of its own, with the terminal as its controlling terminal.
            ::setsid();
            const int slave = ::open(slaveName.c_str(), O_RDWR);
            if (slave < 0) ::_exit(127);
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
        } else {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
        }
        ::dup2(err[1], 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (options.terminal) {
        if (!input.empty() && ::write(master, input.data(), input.size()) != ssize_t(input.size()))
            throw std::runtime_error("cannot type on the terminal");
    } else {
        ::close(in[0]);
        ::close(out[1]);
    }
    ::close(err[1]);

    ChildRun run;
    std::string* sinks[2] = {&run.out, &run.err};
    // The terminal's master reports an error (EIO) once the child and its descendants have
    // closed the slave.
    struct pollfd fds[2] = {{options.terminal ? master : out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool signalled = options.signalAfterMs < 0;
    // The moment the signal's delay counts from; below 0 while the awaited output is not seen.
    double signalFromMs = options.signalAfterOutput.empty() ? 0 : -1;
    while (open > 0) {
        double elapsedMs = SecondsSince(start) * 1000;
        if (signalFromMs < 0 && (run.out.find(options.signalAfterOutput) != std::string::npos ||
                                 run.err.find(options.signalAfterOutput) != std::string::npos))
            signalFromMs = elapsedMs;
        if (!signalled && signalFromMs >= 0 && elapsedMs >= signalFromMs + options.signalAfterMs) {
            ::kill(pid, options.signal);
            signalled = true;
        }
        if (elapsedMs >= options.deadlineSeconds * 1000) {
            ::kill(pid, SIGKILL);
            run.timedOut = true;
            break;
        }
        double waitMs = options.deadlineSeconds * 1000 - elapsedMs;
        if (!signalled && signalFromMs >= 0)
            waitMs = std::min(waitMs, signalFromMs + options.signalAfterMs - elapsedMs);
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
