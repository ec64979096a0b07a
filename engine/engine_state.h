// Every piece of process-wide engine state, in one place: status values, settings, the list of
// open files, the page pool, the network driver, the progress hook and the buffer of the
// variable-length record layer. No other engine module keeps hidden statics.
#pragma once
#include <cstdint>

namespace kevsan {

struct IndexedFile;
struct PageDescriptor;

// ---- Status values (see engine/status.h) ------------------------------------------------------
extern bool EngineOk;
extern int16_t EngineError;
extern uint16_t DosErrorCode;
extern uint16_t DosErrorFunction;
// The DOS name of the file of the call recorded in DosErrorFunction, by the same rule ("" for a
// call that concerns no one file).
extern char DosErrorFile[65];
extern bool DriveNotReady;      // set by the engine's critical-error handler
extern bool CriticalErrorSeen;  // set by the file-sharing driver's critical-error handler
extern bool EngineStarted;

// The reserved no-handle value (NoHandle() in engine/status.h) is this block's address. It never
// carries the HandleMarker and is never on the list of open files, so it cannot be a real handle.
extern IndexedFile NoHandleSentinel;

// ---- Settings ----------------------------------------------------------------------------------
extern uint8_t NetworkType;   // 0 none, 1 NetWare, 2 DOS file sharing
extern bool SingleUserMode;   // started with network type 0
extern bool CommitAvailable;  // DOS 3.30 or later: commit file (68h) exists
extern bool IndexEmptyKeys;   // rebuild: add empty keys too (initially on)

// ---- Open files --------------------------------------------------------------------------------
struct OpenFileEntry {
    OpenFileEntry* next = nullptr;
    IndexedFile* handle = nullptr;
};
extern OpenFileEntry* OpenFiles;  // in order of opening

// ---- Page pool (engine/btree/page_pool.h) ------------------------------------------------------
struct PagePoolState {
    PageDescriptor* head = nullptr;  // least recently used; head->prev is the most recent
    uint32_t count = 0;
};
extern PagePoolState PagePool;

// ---- Network driver (engine/net/net_driver.h) --------------------------------------------------
struct NetDriverOps {
    bool (*LockRegion)(uint32_t offset, uint32_t length, int32_t handle) = nullptr;
    bool (*UnlockRegion)(uint32_t offset, uint32_t length, int32_t handle) = nullptr;
    bool (*ShutdownNetDriver)() = nullptr;
};
extern NetDriverOps NetDriver;
extern uint16_t StationNumber;
extern uint16_t MaxStations;
// Chain target of the file-sharing driver's critical-error handler: the vector found when
// the driver was selected, put back by its shutdown (defined in engine/net/net_driver.cpp).
extern uint8_t (*ShareChainVector)(uint8_t code, uint8_t errorClass);
// Time of day in milliseconds for DayMilliseconds; nullptr = the host's local time. Tests
// set it to reach midnight (defined in engine/net/net_driver.cpp).
extern int32_t (*DayClock)();

// ---- Module initialisation (engine/startup.h; defined in engine/startup.cpp) ---------------
extern bool EngineModuleReady;  // InitEngineModule has run
extern uint8_t (*SavedCriticalVector)(uint8_t code, uint8_t errorClass);  // found at init
extern void (*SavedExitProc)();  // termination handler installed before the engine's

// ---- Progress hook (rebuild) -------------------------------------------------------------------
// Called with the key number (0 in the data pass), records read, records or keys added, the
// current record and its length. It may stop the rebuild by setting EngineOk false.
using ProgressHookFn = void (*)(int16_t keyNo, int32_t read, int32_t added, const uint8_t* record,
                                uint16_t length);
extern ProgressHookFn ProgressHook;

// ---- Variable-length record buffer (engine/var_records.h) --------------------------------------
extern uint8_t* VarRecBuffer;
extern uint16_t VarRecBufferSize;  // 0 = no buffer

}  // namespace kevsan
