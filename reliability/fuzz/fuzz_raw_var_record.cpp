// Fuzz target: ReadRawVarRecord over a damaged data file, the way the rebuild's data pass
// walks a save file. The first input byte picks the section length and the chain limit; the
// rest is the file. Every call must end (the position moves forward), never give more than
// 65520 bytes, and never touch bytes outside the buffers (AddressSanitizer watches them).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/dos_file.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "reliability/fuzz/fuzz_common.h"

using namespace kevsan;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::EnterWorkDirectory();
    fuzz::StartEngineOnce(512);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint16_t sectionLengths[] = {128, 8, 9, 16, 64, 128, 200, 512};
    const uint16_t s = sectionLengths[data[0] & 7];
    const uint16_t most = (data[0] & 8) != 0 ? 3 : MaxChainSections;
    fuzz::WriteFile("ROM07/ROMFILES.SAV", data + 1, size - 1);

    DosFile file;
    InitDosFile(file, "ROM07\\ROMFILES.SAV");
    OpenDosFile(file, false, false);
    if (!EngineOk) fuzz::Finding("open", EngineError);
    // Exactly the largest record: a copy beyond it is an overflow ASan reports.
    std::vector<uint8_t> record(MaxVarRecordLength);
    const int32_t sections = int32_t((size - 1) / s) + 1;
    int32_t position = 0;
    for (int32_t step = 0;; ++step) {
        if (step > 2 * sections + 2) fuzz::Finding("the walk does not end", step);
        int32_t before = position;
        uint16_t length = 0;
        ReadRawVarRecord(file, s, position, true, record.data(), length, most);
        if (!EngineOk && EngineError == ErrBrokenChain) {
            if (position <= before) fuzz::Finding("broken chain did not move on", position);
            ResetStatus();
            continue;
        }
        if (!EngineOk) break;  // a read failure: the rebuild aborts with it
        if (length == 0) break;
        if (length > MaxVarRecordLength) fuzz::Finding("length", length);
        if (position != before) fuzz::Finding("scan moved the position", position);
        uint16_t again = 0;
        ReadRawVarRecord(file, s, position, false, record.data(), again, most);
        if (!EngineOk) fuzz::Finding("second read failed", EngineError);
        if (again != length) fuzz::Finding("second read gave another length", again);
        if (position <= before) fuzz::Finding("read did not move on", position);
        for (int i = 0; i < 4 && i < length; ++i)
            if (record[size_t(i)] != 0) fuzz::Finding("record not in use", i);
    }
    ResetStatus();
    CloseDosFile(file);
    ResetStatus();
    return 0;
}
