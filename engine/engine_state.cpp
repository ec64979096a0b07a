#include "engine/engine_state.h"

#include "engine/indexed_file.h"

namespace kevsan {

bool EngineOk = true;
int16_t EngineError = 0;
uint16_t DosErrorCode = 0;
uint16_t DosErrorFunction = 0;
char DosErrorFile[65] = {};
bool DriveNotReady = false;
bool CriticalErrorSeen = false;
bool EngineStarted = false;
IndexedFile NoHandleSentinel;

uint8_t NetworkType = 0;
bool SingleUserMode = false;
bool CommitAvailable = true;
bool IndexEmptyKeys = true;

OpenFileEntry* OpenFiles = nullptr;
PagePoolState PagePool;

NetDriverOps NetDriver;
uint16_t StationNumber = 0;
uint16_t MaxStations = 0;

ProgressHookFn ProgressHook = nullptr;

uint8_t* VarRecBuffer = nullptr;
uint16_t VarRecBufferSize = 0;

}  // namespace kevsan
