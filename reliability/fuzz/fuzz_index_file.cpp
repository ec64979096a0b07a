// Fuzz target: opening and using a damaged index file. A sound indexed file with three keys
// (one of them two levels deep) is made once; each input is a list of damages to its index
// file, three bytes each (a 16-bit position, scaled over the file, and the byte to put there),
// after a first byte that chooses the keys the operations use. The file is then opened,
// every tree is walked, keys are added and deleted, and the file is closed. Nothing may crash,
// hang or touch memory outside a buffer; a tree that was sound before a successful AddKey or
// DeleteKey must still be sound after it.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/btree_check.h"
#include "engine/indexed_file.h"
#include "engine/open_close.h"
#include "engine/status.h"
#include "reliability/fuzz/fuzz_common.h"

using namespace kevsan;

namespace {

const char* const Name = "ROM07\\ROMFILES";
std::vector<uint8_t> g_data, g_index;

std::vector<uint8_t> ReadAll(const char* path) {
    std::vector<uint8_t> out;
    if (FILE* f = std::fopen(path, "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(uint8_t(c));
        std::fclose(f);
    }
    return out;
}

std::string KeyText(uint16_t keyNo, uint32_t n) {
    std::string key = "K" + std::to_string(keyNo) + "-" + std::to_string(n * 7919 % 10007);
    return key.substr(0, keyNo == 2 ? 9 : 11);
}

// The checker keeps one byte per page the header claims; a damaged count of billions is
// the engine's to refuse or survive, not the checker's to allocate.
TreeCheck Check(IndexedFile* f, uint16_t k) {
    if (f->states[k]->slotsUsed > 4096) {
        TreeCheck unchecked;
        unchecked.problem = "page count beyond the checker";
        return unchecked;
    }
    return CheckKeyTree(f, k);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::EnterWorkDirectory();
    fuzz::StartEngineOnce(512);
    KeyDescriptor keys[MaxKeys] = {};
    keys[0] = {11, 0};
    keys[1] = {9, 1};
    keys[2] = {12, 0};
    CreateIndexedFile(Name, 128, 3, keys);
    IndexedFile* f = nullptr;
    OpenIndexedFile(f, Name, false, false, false, false);
    if (!EngineOk) fuzz::Finding("open of the fresh file", EngineError);
    const uint32_t counts[] = {150, 40, 5};
    for (uint16_t k = 1; k <= 3; ++k)
        for (uint32_t n = 0; n < counts[k - 1]; ++n) {
            AddKey(f, k, int32_t(n + 1), KeyText(k, n));
            if (!EngineOk) fuzz::Finding("building the seed file", EngineError);
        }
    CloseIndexedFile(f);
    if (!EngineOk) fuzz::Finding("close of the seed file", EngineError);
    g_data = ReadAll("ROM07/ROMFILES.DAT");
    g_index = ReadAll("ROM07/ROMFILES.IX");
    if (g_data.empty() || g_index.empty()) fuzz::Finding("seed files missing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1 || size > 3 * 512 + 1) return 0;
    std::vector<uint8_t> index = g_index;
    for (size_t i = 1; i + 2 < size; i += 3) {
        size_t at = (size_t(input[i]) << 8 | input[i + 1]) * index.size() / 65536;
        index[at] = input[i + 2];
    }
    fuzz::WriteFile("ROM07/ROMFILES.DAT", g_data.data(), g_data.size());
    fuzz::WriteFile("ROM07/ROMFILES.IX", index.data(), index.size());

    IndexedFile* f = nullptr;
    ResetStatus();
    OpenIndexedFile(f, Name, false, false, false, false);
    if (!EngineOk) {
        ResetStatus();
        return 0;
    }
    const uint8_t choice = input[0];
    for (int op = 0; op < 12; ++op) {
        uint16_t k = uint16_t(1 + (choice + op) % 3);
        bool soundBefore = Check(f, k).ok();
        uint32_t n = uint32_t(choice) * 13u + uint32_t(op) * 31u;
        bool add = ((choice >> (op % 8)) & 1) != 0;
        ResetStatus();
        if (add) {
            AddKey(f, k, int32_t(1000 + op), KeyText(k, 200 + n));
        } else {
            // Keys that the sound file holds, so that deletion reaches real entries.
            uint32_t held = k == 1 ? 150 : (k == 2 ? 40 : 5);
            DeleteKey(f, k, int32_t(n % held + 1), KeyText(k, n % held));
        }
        bool succeeded = EngineOk;
        ResetStatus();
        TreeCheck after = Check(f, k);
        if (soundBefore && succeeded && !after.ok()) fuzz::Finding(after.problem.c_str(), op);
    }
    ResetStatus();
    CloseIndexedFile(f);
    ResetStatus();
    return 0;
}
