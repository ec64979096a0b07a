// door_listing: prints the listing database of one CD-ROM of a door directory in the order of
// one of its three keys, one tab-separated line per record: area number, file name, entry
// flags (decimal). The database is opened read-only and never changed.
//   door_listing DOOR-DIRECTORY CDROM [KEY]     KEY 1 (area, name; default), 2 (name) or
//                                               3 (flagged entries, by area and name)
// The exit status is 0 when every record was listed, 1 when the engine reported a failure
// (the line on standard error gives its result code and meaning), 2 for a bad command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/btree/key_walk.h"
#include "engine/open_close.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"

namespace {

// The fields of a listing record (441 bytes, little-endian) that this program prints.
constexpr size_t FileNameAt = 4;  // length byte, then at most 20 characters
constexpr size_t FileNameMax = 20;
constexpr size_t AreaAt = 25;  // 16-bit
constexpr size_t FlagsAt = 30;
constexpr size_t FieldsEnd = 31;

int Failed(const char* step) {
    std::fprintf(stderr, "door_listing: %s failed: result %d (%s)\n", step, kevsan::EngineError,
                 kevsan::ResultMeaning(kevsan::EngineError));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kevsan;
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: door_listing DOOR-DIRECTORY CDROM [KEY]\n");
        return 2;
    }
    const int cdrom = std::atoi(argv[2]);
    const int keyNo = argc == 4 ? std::atoi(argv[3]) : 1;
    if (cdrom < 1 || cdrom > 255 || keyNo < 1 || keyNo > 3) {
        std::fprintf(stderr, "door_listing: CDROM is 1 to 255, KEY 1 to 3\n");
        return 2;
    }
    // Engine names are DOS names relative to the current directory: ROMnn\ROMFILES.
    if (::chdir(argv[1]) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    char name[16];
    std::snprintf(name, sizeof name, "ROM%02d\\ROMFILES", cdrom);

    InitEngineModule();  // the engine's handlers close open files however the program ends
    InitVarRecModule();
    StartEngine(0, MinimumPoolRequest, 0);  // no network, the minimum pool of 8 pages
    if (!EngineOk) return Failed("starting the engine");
    // Variable-length records are read through one buffer of at least a section (128 bytes).
    if (!CreateVarRecBuffer(512)) {
        std::fprintf(stderr, "door_listing: no memory for the record buffer\n");
        StopEngine();
        return 1;
    }
    IndexedFile* file = nullptr;
    OpenIndexedFile(file, name, /*readOnly=*/true, /*noLocking=*/false, /*journal=*/false,
                    /*shared=*/false);
    if (!EngineOk) {
        int rc = Failed("opening the database");
        FreeVarRecBuffer();
        StopEngine();
        return rc;
    }

    std::vector<uint8_t> record(MaxVarRecordLength);
    std::string key;
    int32_t recordNo = 0;
    int rc = 0;
    for (bool more = FirstKey(file, uint16_t(keyNo), key, recordNo); more;
         more = NextKey(file, uint16_t(keyNo), key, recordNo)) {
        uint16_t length = 0;
        GetVarRecord(file, recordNo, record.data(), length);
        if (!EngineOk) break;
        if (length < FieldsEnd) {
            std::fprintf(stderr, "door_listing: record %d is only %u bytes long\n", recordNo,
                         unsigned(length));
            rc = 1;
            continue;
        }
        const size_t nameLength =
            record[FileNameAt] < FileNameMax ? record[FileNameAt] : FileNameMax;
        const unsigned area = unsigned(record[AreaAt]) | (unsigned(record[AreaAt + 1]) << 8);
        std::printf("%u\t%.*s\t%u\n", area, int(nameLength),
                    reinterpret_cast<const char*>(record.data() + FileNameAt + 1),
                    unsigned(record[FlagsAt]));
    }
    if (!EngineOk) rc = Failed("reading the database");
    CloseIndexedFile(file);
    if (!EngineOk && rc == 0) rc = Failed("closing the database");
    FreeVarRecBuffer();
    StopEngine();
    if (std::fflush(stdout) != 0) rc = 1;
    return rc;
}
