// Fuzz target: the whole rebuild of a listing database whose data file is the input (128-byte
// sections). The rebuild must end, with success or a result code, without crashing or
// touching memory outside a buffer; when it reports success there must be no save file, the
// data file must be marked clean, and every index must be sound and hold exactly one entry
// per key the records give (checked by walking the trees).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "driver/listing_key.h"
#include "engine/btree/btree_check.h"
#include "engine/indexed_file.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "rebuild/rebuild.h"
#include "reliability/fuzz/fuzz_common.h"

using namespace kevsan;

namespace {
const char* const Name = "ROM07\\ROMFILES";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::EnterWorkDirectory();
    fuzz::StartEngineOnce(512);
    IndexEmptyKeys = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ::unlink("ROM07/ROMFILES.IX");
    ::unlink("ROM07/ROMFILES.SAV");
    ::unlink("ROM07/ROMFILES.MSG");
    fuzz::WriteFile("ROM07/ROMFILES.DAT", data, size);

    KeyDescriptor keys[MaxKeys] = {};
    keys[0] = {11, 0};
    keys[1] = {9, 1};
    keys[2] = {12, 0};
    ResetListingKeys();
    RebuildFile(Name, 128, 3, keys, BuildListingKey);
    if (!EngineOk) {
        ResetStatus();
        return 0;
    }
    struct stat st;
    if (::stat("ROM07/ROMFILES.SAV", &st) == 0) fuzz::Finding("save file left after success");

    IndexedFile* f = nullptr;
    OpenIndexedFile(f, Name, true, false, false, false);
    if (!EngineOk) fuzz::Finding("rebuilt file does not open", EngineError);
    // Count the keys the records give, then compare with each tree.
    ResetListingKeys();
    std::vector<uint8_t> section(128);
    std::vector<uint8_t> record(MaxVarRecordLength);
    int32_t want[4] = {};
    for (int32_t r = 1; r <= f->states[0]->slotsUsed; ++r) {
        GetRecord(f, r, section.data());
        if (!EngineOk) fuzz::Finding("record of the rebuilt file", r);
        if (GetI32(section.data()) != 0) continue;
        uint16_t length = 0;
        std::fill(record.begin(), record.end(), 0);
        GetVarRecord(f, r, record.data(), length);
        if (!EngineOk) fuzz::Finding("chain of the rebuilt file", r);
        for (uint16_t k = 1; k <= 3; ++k)
            if (!BuildListingKey(record.data(), k).empty()) ++want[k];
    }
    for (uint16_t k = 1; k <= 3; ++k) {
        TreeCheck check = CheckKeyTree(f, k);
        if (!check.ok()) fuzz::Finding(check.problem.c_str(), k);
        if (int32_t(check.entries.size()) != want[k]) fuzz::Finding("index entries", k);
    }
    CloseIndexedFile(f);
    ResetStatus();
    return 0;
}
