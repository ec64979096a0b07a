#include "platform/io_error.h"

#include <cstdio>

#include "platform/host_file.h"
#include "platform/termination.h"

namespace kevsan {

namespace {
uint16_t g_ioError = 0;
ExitProc g_savedExitProc = nullptr;

// Installed newest, so it runs first: it runs the rest of the chain itself (each handler puts
// its predecessor back, as in Halt) and reports last, after the screen has been restored.
void ReportIoErrorAtExit() {
    SetExitProc(g_savedExitProc);
    while (ExitProc proc = CurrentExitProc()) {
        SetExitProc(nullptr);
        proc();
    }
    const char* meaning = DosErrorText(g_ioError);
    std::fprintf(stderr, "Runtime error %u%s%s\n", unsigned(g_ioError), *meaning ? ": " : "",
                 meaning);
}
}  // namespace

const char* DosErrorText(uint16_t dosError) {
    switch (dosError) {
        case DosFileNotFound:
            return "file not found";
        case DosPathNotFound:
            return "path not found";
        case DosTooManyOpenFiles:
            return "too many open files";
        case DosAccessDenied:
            return "access denied";
        case DosInvalidHandle:
            return "invalid file handle";
        case DosNoMemory:
            return "not enough memory";
        case DosNotSameDevice:
            return "not the same device";
        case DosWriteProtected:
            return "disk write-protected";
        case DosDriveNotReady:
            return "drive not ready";
        case DosGeneralFailure:
            return "general failure";
        case DosSharingViolation:
            return "sharing violation";
        case DosLockViolation:
            return "lock violation";
        case DosInvalidFunction:
            return "invalid function";
        default:
            return "";
    }
}

void HaltOnIoError(uint16_t dosError) {
    g_ioError = dosError == 0 ? DosGeneralFailure : dosError;
    g_savedExitProc = CurrentExitProc();
    SetExitProc(ReportIoErrorAtExit);
    Halt(g_ioError);
}

}  // namespace kevsan
