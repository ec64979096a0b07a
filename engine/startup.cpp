// Engine start-up and shutdown. Module initialisation arms the engine's critical-error handler
// (a drive that is not ready fails the DOS call instead of prompting) and its termination
// handler (every halt closes the files still open); StartEngine selects the network driver and
// allocates the page pool; StopEngine closes everything and gives it back.
#include "engine/startup.h"

#include "engine/btree/page_pool.h"
#include "engine/net/net_driver.h"
#include "engine/open_close.h"
#include "engine/status.h"
#include "platform/host_file.h"
#include "platform/termination.h"

namespace kevsan {

bool EngineModuleReady = false;
uint8_t (*SavedCriticalVector)(uint8_t code, uint8_t errorClass) = nullptr;
void (*SavedExitProc)() = nullptr;

uint8_t EngineCriticalHandler(uint8_t code, uint8_t errorClass) {
    if (code == CriticalCodeDriveNotReady) {
        DriveNotReady = true;
        return CriticalFail;
    }
    CriticalHandler previous = SavedCriticalVector ? SavedCriticalVector : DefaultCriticalHandler;
    return previous(code, errorClass);
}

void EngineExitProc() {
    if (EngineStarted) CloseAllIndexedFiles();  // failures here are of no use to anyone
    SetCriticalVector(SavedCriticalVector);
    SetExitProc(SavedExitProc);
}

void InitEngineModule() {
    // Runs once per process: a second installation would make each handler its own
    // chain target.
    if (!EngineModuleReady) {
        SavedCriticalVector = GetCriticalVector();
        SetCriticalVector(EngineCriticalHandler);
    }
    ResetEngineGlobals();
    StationNumber = 0;
    EngineStarted = false;
    if (!EngineModuleReady) {
        SavedExitProc = CurrentExitProc();
        SetExitProc(EngineExitProc);
        EngineModuleReady = true;
    }
}

void ResetEngineGlobals() {
    ResetStatus();
    OpenFiles = nullptr;
    ProgressHook = nullptr;
    // The host stands for DOS 3.30 or later, so commit (68h) stays available; CommitAvailable
    // is left as it is (it is never set back to true once cleared).
}

int32_t StartEngine(uint8_t networkType, int32_t poolRequest, uint16_t /*ignored*/) {
    if (EngineStarted) {
        Fail(ErrAlreadyStarted);
        return 0;
    }
    ResetEngineGlobals();
    if (!SelectNetDriver(networkType)) {
        Fail(ErrBadNetworkType);
        return 0;
    }
    SingleUserMode = networkType == 0;
    NetworkType = networkType;
    int32_t pages = AllocatePagePool(poolRequest);
    if (!EngineOk) {
        ShutdownNetDriver();
        return pages;
    }
    EngineStarted = true;
    return pages;
}

void StopEngine() {
    ResetStatus();
    if (!EngineStarted) {
        Fail(ErrNotStarted);
        return;
    }
    CloseAllIndexedFiles();
    if (!EngineOk) return;  // still started, with its pages and driver, to try again
    EngineStarted = false;
    ReleasePagePool();
    if (!ShutdownNetDriver()) Fail(ErrNetShutdown);
}

}  // namespace kevsan
