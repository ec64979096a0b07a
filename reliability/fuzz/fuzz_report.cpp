// Fuzz target: the problem report read back as text (--report), over any bytes. Every byte of
// the file must belong to exactly one shown entry, in order, and making the text must never
// read outside the file's bytes (AddressSanitizer watches them) or fail to end.
#include <cstdint>
#include <vector>

#include "driver/report_view.h"
#include "reliability/fuzz/fuzz_common.h"

using namespace kevsan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's length: a read past its end is an overflow ASan reports.
    const std::vector<uint8_t> file(data, data + size);
    const ParsedReport report = ParseReport(file.data(), file.size());
    size_t pos = 0;
    for (const ReportEntry& e : report.entries) {
        if (e.offset != pos)
            fuzz::Finding("an entry does not start where the last one ended", long(pos));
        if (e.dumpAt < e.offset) fuzz::Finding("a dump starts before its entry", long(e.offset));
        pos = size_t(e.dumpAt) + e.dump.size();
        if (pos > size) fuzz::Finding("an entry reaches past the file", long(pos));
        if (pos == e.offset) fuzz::Finding("an empty entry", long(pos));
    }
    if (pos != size) fuzz::Finding("bytes at the end were not shown", long(pos));
    if (FormatReport("ROM07\\ROMFILES.MSG", report, size).empty()) fuzz::Finding("no text");
    return 0;
}
