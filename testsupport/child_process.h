// Test support: runs a program as a child process, with a chosen working directory and a chosen
// standard input, and collects its exit status, both output streams and how long it ran. The
// child is killed when it outlives its deadline, so a hanging program fails the test instead of
// hanging it.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace kevsan::test {

struct ChildRun {
    // How the child ended: it exited with exitCode (signal 0), or a signal killed it (signal
    // its number, exitCode -1). A program that halts on a signal through its own handlers
    // exits, with 128 + n by convention; only an outright kill shows as the signal.
    int exitCode = -1;
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;  // from start to exit
};

struct ChildOptions {
    std::string directory;             // working directory of the child; empty: the current one
    std::optional<std::string> input;  // written to standard input, which then ends; none: the
                                       // input ends at once
    int signalAfterMs = -1;            // when >= 0: this signal is sent after that many ms
    int signal = 0;
    // When set, signalAfterMs counts from the moment the output or the error output first holds
    // this text.
    std::string signalAfterOutput;
    double deadlineSeconds = 120;
    // Set in the child's environment ("NAME=value"; "NAME=" with nothing after it unsets).
    std::vector<std::string> environment;
    // When set, standard input and output are a pseudo-terminal of that size (the input is then
    // typed on it after the start, and never ends); out collects what the terminal was sent.
    // Standard error stays a pipe.
    bool terminal = false;
    unsigned short rows = 25;
    unsigned short columns = 80;
};

// argv[0] is the program's path. Failing to start the program gives exit code 127.
ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Where a program of that name is found along PATH; empty when it is not there.
std::string FindOnPath(const std::string& name);

}  // namespace kevsan::test
