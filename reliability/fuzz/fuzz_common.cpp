// Shared set-up of the fuzz targets; see fuzz_common.h.
#include "reliability/fuzz/fuzz_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/btree/page_pool.h"
#include "engine/startup.h"
#include "engine/var_records.h"
#include "platform/heap.h"

namespace kevsan::fuzz {

void EnterWorkDirectory() {
    char templ[] = "/tmp/kevsan-fuzz-XXXXXX";
    if (::mkdtemp(templ) == nullptr || ::chdir(templ) != 0) Finding("no working directory");
    ::mkdir("ROM07", 0777);
}

void StartEngineOnce(uint16_t buffer) {
    SetHeapBudget(DefaultHeapBudget);
    InitEngineModule();
    InitVarRecModule();
    StartEngine(0, MinimumPoolRequest, 0);
    if (!CreateVarRecBuffer(buffer)) Finding("no record buffer");
}

void WriteFile(const char* path, const uint8_t* data, size_t size) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Finding("cannot write the input file");
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) Finding("short write of the input file");
        done += size_t(n);
    }
    ::close(fd);
}

}  // namespace kevsan::fuzz
