// --all and --check --all: every CD-ROM database of the door directory, in number order. A database
// is a directory ROMnn (the name a run of CD-ROM n uses: "ROM" and n with at least two digits, 1 <=
// n <= 255, any letter case) that holds a data file ROMFILES.DAT, or the save file ROMFILES.SAV of
// an interrupted rebuild. Other directories are named as skipped.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kevsan {

struct DoorEntry {
    std::string name;     // the directory's name on disk
    uint8_t number = 0;   // CD-ROM number of a ROMnn name; 0 for any other name
    std::string skipped;  // why it is skipped (empty for a database)
};

// The directories of the current directory: databases in number order, then the skipped
// ones by name (a skipped ROMnn keeps its place in number order).
std::vector<DoorEntry> DoorDatabases();

// How bad an exit code is, for the worst outcome of --all. A rebuild: done < in use < failed <
// anything else. A check: sound < in use < damaged < could not check < anything else.
int RebuildSeverity(int exitCode);
int CheckSeverity(int exitCode);

// Rebuilds every database, each as a run of its own (`kevsan [--verbose] N`, the program
// itself as a child process, so that each has its screen, its console line and its exit
// code), and halts with the worst exit code. A run stopped by a signal ends the loop with its
// code. The door configuration is checked once first.
[[noreturn]] void RunAll(bool verbose);

// Checks every database in turn (RunCheck, in this process: a check changes nothing and
// returns), with the same lines for skipped directories, and halts with the worst exit code.
[[noreturn]] void RunCheckAll();

}  // namespace kevsan
