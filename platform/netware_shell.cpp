// The stand-in NetWare shell: physical record locks are the host's open-file-description
// locks (the same locks as DOS region locks), the file server allows 250 connections, and the
// connection number is given to the process through its environment.
#include "platform/netware_shell.h"

#include <cstdlib>
#include <cstring>

#include "platform/host_file.h"

namespace kevsan {

namespace {

constexpr uint8_t NetWareFailure = 0xFF;
constexpr uint16_t NoShellLoaded = 1;  // invalid function: there is no shell to answer
uint8_t g_errorMode = 0;

bool StandInConnection(uint8_t& number, uint16_t& err) {
    number = 0;
    const char* text = std::getenv(NetWareConnectionVariable);
    if (text == nullptr || *text == '\0') {
        err = NoShellLoaded;
        return false;
    }
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // A value that is not a plain number 0..255 is no answer the shell could give.
    if (*end != '\0' || value < 0 || value > 255) {
        err = NoShellLoaded;
        return false;
    }
    number = uint8_t(value);
    return true;
}

uint8_t StandInServerInformation(uint8_t reply[ServerInfoReplyBytes]) {
    std::memset(reply, 0, ServerInfoReplyBytes);
    reply[ServerInfoMaxConnections] = uint8_t(StandInMaxConnections >> 8);
    reply[ServerInfoMaxConnections + 1] = uint8_t(StandInMaxConnections);
    return 0;
}

void StandInSetErrorMode(uint8_t mode) {
    g_errorMode = mode;
}

uint8_t StandInLock(int32_t handle, uint32_t offset, uint32_t length) {
    uint16_t err = 0;
    return HostLockRegion(handle, offset, length, err) ? 0 : NetWareFailure;
}

uint8_t StandInClear(int32_t handle, uint32_t offset, uint32_t length) {
    uint16_t err = 0;
    return HostUnlockRegion(handle, offset, length, err) ? 0 : NetWareFailure;
}

const NetWareShell g_standIn{StandInConnection, StandInServerInformation, StandInSetErrorMode,
                             StandInLock, StandInClear};
const NetWareShell* g_shell = &g_standIn;

}  // namespace

const NetWareShell& CurrentNetWareShell() {
    return *g_shell;
}
void SetNetWareShell(const NetWareShell* shell) {
    g_shell = shell ? shell : &g_standIn;
}
const NetWareShell& StandInNetWareShell() {
    return g_standIn;
}
uint8_t StandInErrorMode() {
    return g_errorMode;
}

}  // namespace kevsan
