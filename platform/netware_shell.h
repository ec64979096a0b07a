// The NetWare shell's DOS extensions that the network driver uses: connection number (DCh),
// file server information (E3h/11h), error mode (DDh) and physical record lock and clear
// (BCh, BEh). There is no NetWare shell on the host: the default shell is a stand-in on the
// host's byte-range locks, and tests replace it with fakes for the failure cases.
//
// Every operation is one request that answers at once; a lock never waits (time-out 0).
#pragma once
#include <cstdint>

namespace kevsan {

// Reply data of the file server information call (the 128 bytes after the length word).
inline constexpr int ServerInfoReplyBytes = 128;
// Offset in the reply data of the maximum number of connections (16-bit, high byte first).
inline constexpr int ServerInfoMaxConnections = 50;
// The stand-in's connection number comes from this environment variable (1 to 250); without
// it the stand-in reports that no shell is loaded (carry set), as a station without NetWare.
inline constexpr const char* NetWareConnectionVariable = "KEVSAN_NETWARE_CONNECTION";
// Connection limit the stand-in's file server reports.
inline constexpr uint16_t StandInMaxConnections = 250;

struct NetWareShell {
    // DCh. Answers false when the call reports an error (carry set), with the error in err.
    bool (*ConnectionNumber)(uint8_t& number, uint16_t& err) = nullptr;
    // E3h with subfunction 11h; answers AL (0 = success) and fills the reply data.
    uint8_t (*ServerInformation)(uint8_t reply[ServerInfoReplyBytes]) = nullptr;
    // DDh with DL = mode.
    void (*SetErrorMode)(uint8_t mode) = nullptr;
    // BCh with AL = 1 (log and lock), time-out 0; answers AL (0 = locked).
    uint8_t (*LockPhysicalRecord)(int32_t handle, uint32_t offset, uint32_t length) = nullptr;
    // BEh; answers AL (0 = cleared).
    uint8_t (*ClearPhysicalRecord)(int32_t handle, uint32_t offset, uint32_t length) = nullptr;
};

// The shell in use; SetNetWareShell(nullptr) puts the stand-in back.
const NetWareShell& CurrentNetWareShell();
void SetNetWareShell(const NetWareShell* shell);
const NetWareShell& StandInNetWareShell();
uint8_t StandInErrorMode();  // the last mode set through the stand-in

}  // namespace kevsan
