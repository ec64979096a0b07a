// Power-loss simulator, for tests: the host layer makes every system call that changes what a
// disk holds through the wrappers below. While a cut is armed the simulator keeps, for each
// file it sees changed, the contents its last commit made durable and every change made since,
// and for each directory entry the changes no commit of its directory has covered yet. Before
// the chosen call the power goes: the files are rewritten to a state a disk could have been
// left in, and the process kills itself (SIGKILL: no handler, no exit hook, no held-back write
// runs).
//
// What the disk holds after the cut:
// - every write and length change that a commit (fsync) of its file covered;
// - of the writes and length changes since the file's last commit, a subset chosen by the
//   seed, applied in the order they were made; a write kept may be torn, keeping only the part
//   that lies in its first k whole 512-byte sectors of the file;
// - every creation, rename and deletion that a commit of its directory covered; of the rest, a
//   subset chosen by the seed (a rename is kept or dropped whole). A file's own commit does not
//   make its name durable.
// Seed 0 keeps nothing uncommitted; seed 1 keeps everything (what a kill of the process
// leaves); any other seed draws each uncommitted change on its own.
//
// Files as they are when the simulator is armed count as committed. The wrappers answer
// exactly as the system calls they make; while disarmed they only make them.
#pragma once
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

namespace kevsan {

struct PowerCutPlan {
    uint64_t at = 0;  // the power goes just before the at-th hooked call (from 1); 0: never
    uint64_t seed = 0;
};

inline constexpr uint32_t SectorBytes = 512;

void ArmPowerCut(const PowerCutPlan& plan);  // also restarts the count
void DisarmPowerCut();                       // and forgets everything recorded
bool PowerCutArmed();
// Moves the cut of an armed simulator, keeping what it recorded (at = PowerCutCalls() + 1: the
// power goes before the next hooked call).
void SetPowerCutPoint(uint64_t at);
// Hooked calls seen since arming: a run armed with at = 0 learns how many cut points it has.
uint64_t PowerCutCalls();

// The system calls, each counted and recorded while armed. PowerCutOpen is for opens that may
// create (O_CREAT); PowerCutRenameNoReplace is renameat2 with RENAME_NOREPLACE relative to the
// current directory; PowerCutFsync commits a file or, on a directory's descriptor, the entries
// of that directory.
int PowerCutOpen(const char* path, int flags, mode_t mode);
ssize_t PowerCutPwrite(int fd, const void* buf, size_t count, off_t offset);
// pwritev: recorded as the one write of the bytes it wrote, as a pwrite of them would be.
ssize_t PowerCutPwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset);
int PowerCutFtruncate(int fd, off_t length);
int PowerCutFsync(int fd);
int PowerCutClose(int fd);
long PowerCutRenameNoReplace(const char* from, const char* to);
int PowerCutUnlink(const char* path);

}  // namespace kevsan
