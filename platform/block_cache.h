// The write-back block cache of the host layer, for files that one open of this process has to
// itself (the DOS layer's files not opened shared) while buffering is on.
//
// What it promises:
// - A read answers what an unbuffered read would answer after the same writes: the bytes, the
//   zeros of a hole, the file's end.
// - Between two write-backs of a file, its writes may be merged (a later write of the same bytes
//   replaces the earlier one) and reach the file in any order. Every commit, close, length
//   change and length query writes back the file's dirty blocks first; every open, create,
//   rename, delete, duplicate, lock and the end of buffering writes back those of every file.
//   A crash therefore loses only what was written since the file's last write-back.
// - Memory stays within the budget given to Start, whatever the size of the files.
// - A write-back that fails drops every dirty block it could not write (the reads that follow
//   answer what the files hold), and every later write fails the same way until buffering is
//   switched off or on again.
//
// Only the host calls the cache makes itself (HostRawRead, HostRawWrite and their gathered
// forms) are counted and reach the fault plan.
#pragma once
#include <sys/uio.h>

#include <cstdint>

#include "platform/host_file.h"

namespace kevsan {

// The counted host calls the cache stands on (host_file.cpp): one pread, one pwrite at pos, one
// read at pos of count bytes into iovcnt pieces, and one write at pos of count bytes gathered
// from iovcnt pieces (iov[] is used up), which is counted, faulted and recorded as the one
// pwrite of the same bytes would be.
// halved: an injected short read hit this call.
int32_t HostRawRead(int fd, uint32_t pos, void* buf, uint32_t count, uint16_t& err, bool* halved);
int32_t HostRawReadGather(int fd, uint32_t pos, struct iovec* iov, int iovcnt, uint32_t count,
                          uint16_t& err, bool* halved);
int32_t HostRawWrite(int fd, uint32_t pos, const void* buf, uint32_t count, uint16_t& err);
int32_t HostRawWriteGather(int fd, uint32_t pos, struct iovec* iov, int iovcnt, uint32_t count,
                           uint16_t& err);

namespace blockcache {

inline constexpr uint32_t BlockBytes = 1024;
inline constexpr uint64_t MinBudget = 1u << 20;

bool On();
// Starts the cache with a budget in bytes (at least MinBudget); false when there is no memory
// (files then stay unbuffered).
bool Start(uint64_t budget);
// Writes back every dirty block and frees the cache.
HeldWrites Stop(uint16_t& err);

// A descriptor this layer opened: a buffered descriptor of the same file stops being buffered.
void NewDescriptor(int fd);
// Buffers fd unless another known descriptor has the same file open.
void Register(int fd);
bool Buffered(int fd);
// fd is about to be closed: its dirty blocks are written back and its cache dropped.
HeldWrites Closing(int fd, uint16_t& err);
// fd's length was set by the host: cached copies are dropped (nothing of fd may be dirty).
void LengthSet(int fd, uint32_t length);
// The file's length as a host length query would give it after a write-back.
void LengthSeen(int fd, uint32_t length);

int32_t Read(int fd, uint32_t pos, void* buf, uint32_t count, uint16_t& err);
int32_t Write(int fd, uint32_t pos, const void* buf, uint32_t count, uint16_t& err);

// Writes back the dirty blocks of fd (every file when fd < 0), in position order, neighbouring
// blocks joined into one host write.
HeldWrites WriteBack(int fd, uint16_t& err);

// Written, or how an earlier write-back failed (its bytes are lost): a commit must not report
// success after that.
HeldWrites Lost(uint16_t& err);

bool HoldsWrites();
bool HoldsBytes(int fd, uint32_t pos, uint32_t count);

// Lending part of the budget: a caller that needs a large buffer for a while takes its bytes out
// of the budget instead of beside it. Lend lowers the number of blocks the cache may hold by up
// to `bytes` of budget (whole blocks; it keeps at least MinBudget's worth, and gives up only
// blocks that are not dirty: it never writes) and answers the bytes lent, 0 when the cache is
// off. GiveBack raises it again by up to `bytes` of what was lent (nothing of a cache started
// since) and answers the bytes it took back.
uint64_t Lend(uint64_t bytes);
uint64_t GiveBack(uint64_t bytes);
// The slots the cached blocks span now (the last one holding a block, plus one), and the most
// blocks the cache may hold now: the first never passes the second. Both 0 when it is off.
uint32_t BlocksSpanned();
uint32_t BlockLimit();

}  // namespace blockcache
}  // namespace kevsan
