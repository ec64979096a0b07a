// DOS sharing modes between processes. Every open through the engine states one: compatibility
// mode for an unshared open (and for a create), deny-none for a shared one. As DOS file sharing
// enforces them, compatibility mode conflicts with every open of the file by another process,
// and deny-none only with compatibility mode; opens within one process never conflict.
//
// Emulated with one open-file-description lock on a reserved byte beyond any file data
// (positions are 32-bit, so no data lies at ShareLockOffset or beyond): a compatibility-mode
// open holds it for writing, a deny-none open for reading. The lock is held on a descriptor of
// this layer's own, one per file and process, that lives while the process has the file open
// in any mode: the engine may open one file twice, and closing one of its descriptors must not
// drop the lock that the other still needs. A file this process can only read is held for
// reading in either mode (it then conflicts only with writing compatibility-mode opens).
#pragma once
#include <cstdint>
#include <string>

namespace kevsan {

enum class ShareMode : uint8_t {
    None,           // no sharing mode (files the program handles itself)
    Compatibility,  // unshared open or create
    DenyNone,       // shared open
};

inline constexpr int64_t ShareLockOffset = int64_t(1) << 31;

// Registers fd, just opened, in the mode. False with err = DosSharingViolation when an open of
// another process conflicts (fd stays open; the caller closes it), or with the host error.
bool ShareOpen(int fd, ShareMode mode, uint16_t& err);
// fd is about to be closed: its share in the lock is given back.
void ShareClose(int fd);
// Whether another process has the file open through this layer (in any mode). The file is
// named by an open descriptor of it or by its host path; a missing file is open nowhere.
bool ShareOpenElsewhere(const std::string& hostPath);

}  // namespace kevsan
