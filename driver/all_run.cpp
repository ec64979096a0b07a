// Every database of the door directory, one run each. Each rebuild is the program itself run
// as a child with the CD-ROM number, so that it is exactly the run of `kevsan N`: its lock, its
// screen, its console line and its exit code; the loop only adds the lines of the skipped
// directories and the worst exit code.
#include "driver/all_run.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "driver/check_run.h"
#include "driver/door_config.h"
#include "platform/dos_path.h"
#include "platform/termination.h"
#include "screen/text_utils.h"

namespace kevsan {

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The CD-ROM number of a ROMnn name, 0 when the name is none (ROM7, ROM007, ROM00 and ROM256
// are not the names a run looks for).
uint8_t RomNumber(const std::string& name, std::string& why) {
    why = "not a CD-ROM directory (ROMnn)";
    if (name.size() < 5 || name.size() > 6) return 0;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(uint8_t(name[size_t(i)])) != "ROM"[i]) return 0;
    const std::string digits = name.substr(3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    const int n = std::stoi(digits);
    if (n < 1 || n > 255 || PadLeft(NumberText(n), '0', 2) != digits) return 0;
    why.clear();
    return uint8_t(n);
}

std::string SelfPath(const char* fallback) {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return fallback;
    path[n] = '\0';
    return path;
}

// The exit code of one rebuild run as a child; 128 + n when a signal ended it.
int RunChildRebuild(const std::string& self, uint8_t number, bool verbose) {
    std::vector<std::string> args = {self};
    if (verbose) args.push_back("--verbose");
    args.push_back(std::to_string(number));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return ExitRebuildFailed;
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        std::fprintf(stderr, "kevsan: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(ExitRebuildFailed);
    }
    bool forwarded = false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ExitRebuildFailed;
        // A break for this process alone (a Ctrl-C reaches the child by itself) stops the
        // child at its next safe point too, so its files are closed before this one ends.
        if (BreakPending() && !forwarded) {
            ::kill(pid, SIGTERM);
            forwarded = true;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::vector<DoorEntry> DoorDatabases() {
    std::vector<DoorEntry> numbered, others;
    DIR* dir = ::opendir(".");
    if (dir == nullptr) return {};
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || !IsDirectory(name)) continue;
        DoorEntry entry;
        entry.name = name;
        entry.number = RomNumber(name, entry.skipped);
        (entry.number != 0 ? numbered : others).push_back(entry);
    }
    ::closedir(dir);
    std::sort(others.begin(), others.end(),
              [](const DoorEntry& a, const DoorEntry& b) { return a.name < b.name; });
    std::sort(numbered.begin(), numbered.end(), [](const DoorEntry& a, const DoorEntry& b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    for (DoorEntry& entry : numbered) {
        // The directory a run of this number works in, found as the run finds it.
        const std::string dosDir = "ROM" + PadLeft(NumberText(entry.number), '0', 2);
        const std::string used = HostPathOf(dosDir);
        if (used != entry.name) {
            entry.skipped = "another spelling of " + used + ", the directory a run of CD-ROM " +
                            NumberText(entry.number) + " uses";
        } else if (!IsFile(HostPathOf(dosDir + "\\ROMFILES.DAT")) &&
                   !IsFile(HostPathOf(dosDir + "\\ROMFILES.SAV"))) {
            entry.skipped = "no data file ROMFILES.DAT";
        }
    }
    numbered.insert(numbered.end(), others.begin(), others.end());
    return numbered;
}

int RebuildSeverity(int exitCode) {
    switch (exitCode) {
        case ExitRebuilt:
            return 0;
        case ExitDatabaseInUse:
            return 1;
        case ExitRebuildFailed:
            return 2;
        default:
            return 3;
    }
}

int CheckSeverity(int exitCode) {
    switch (exitCode) {
        case ExitCheckSound:
            return 0;
        case ExitDatabaseInUse:
            return 1;
        case ExitCheckDamaged:
            return 2;
        case ExitCheckFailed:
            return 3;
        default:
            return 4;
    }
}

void RunCheckAll() {
    const std::vector<DoorEntry> entries = DoorDatabases();
    int worst = ExitCheckSound;
    bool any = false;
    for (const DoorEntry& entry : entries) {
        PollBreak();
        if (!entry.skipped.empty()) {
            std::printf("%s: skipped, %s.\n", entry.name.c_str(), entry.skipped.c_str());
            std::fflush(stdout);
            continue;
        }
        any = true;
        const int code = RunCheck(entry.number);
        if (CheckSeverity(code) > CheckSeverity(worst)) worst = code;
    }
    if (!any) {
        std::fprintf(stderr,
                     "kevsan: no CD-ROM database here: no directory ROMnn with a data file\n");
        Halt(ExitCheckFailed);
    }
    Halt(worst);
}

void RunAll(bool verbose) {
    // A refused configuration refuses every run: said once, before any of them.
    LoadDoorConfig();
    FreeDoorConfig();

    const std::vector<DoorEntry> entries = DoorDatabases();
    const std::string self = SelfPath("kevsan");
    int worst = ExitRebuilt;
    bool any = false;
    for (const DoorEntry& entry : entries) {
        if (!entry.skipped.empty()) {
            std::printf("%s: skipped, %s.\n", entry.name.c_str(), entry.skipped.c_str());
            std::fflush(stdout);
            continue;
        }
        any = true;
        const int code = RunChildRebuild(self, entry.number, verbose);
        PollBreak();
        if (code >= 128) Halt(code);
        if (RebuildSeverity(code) > RebuildSeverity(worst)) worst = code;
    }
    if (!any) {
        std::fprintf(stderr,
                     "kevsan: no CD-ROM database here: no directory ROMnn with a data file\n");
        Halt(ExitRebuildFailed);
    }
    Halt(worst);
}

}  // namespace kevsan
