// Early write-back of a file written in order. A run that appends a long file (the rebuild's
// data pass) must commit it whole before it may go on; committing a file costs about the time
// the disk needs for what was written since its last commit, all of it spent waiting at that
// commit. Asked by the block cache each time a few MiB of such a file have been handed to the
// kernel, one thread of the process makes them durable while the run goes on writing, and the
// commit then waits only for the rest.
//
// This changes nothing the run relies on: no commit is made earlier or later than before, and
// every commit still returns only once all the file's data is durable. It only makes data
// durable sooner than required, never later. An early flush that fails keeps its error for
// the file's next commit or close (the kernel reports a write-back error to one flush only).
#pragma once
#include <cstdint>

namespace kevsan {

// Asks for what fd holds to be made durable soon, and returns at once. A flush of fd asked for
// and not yet begun covers it; the files asked for are flushed one at a time, in turn.
void FlushAhead(int fd);

// Waits until no early flush of fd is in progress or waiting, so that fd may be closed or
// committed. Answers false, with the DOS error in err, when an early flush of fd failed since
// the last time this was asked; the error is then forgotten.
bool SettleFlushAhead(int fd, uint16_t& err);

// Early flushes made (or failed) since the process started.
uint64_t EarlyFlushCount();

// Starts `work` on a thread of its own that runs beside the program, with every signal blocked:
// breaks and the other signals the program handles reach its main thread as before. Answers
// false when no thread can be had.
bool StartQuietThread(void (*work)(void*), void* arg);

}  // namespace kevsan
