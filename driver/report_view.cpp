// The problem report as text. Parsing never reads outside the file's bytes: every header test
// checks the bytes left first, and a dump is cut at the end of the file. Whatever cannot be
// taken for an entry's head is shown as an unrecognised stretch with its dump, so that no byte
// of the file goes unshown.
#include "driver/report_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "driver/command_line.h"
#include "driver/listing_key.h"
#include "driver/rebuild_run.h"
#include "platform/host_file.h"
#include "platform/io_error.h"
#include "screen/text_utils.h"

namespace kevsan {

namespace {

constexpr std::string_view UnreadableHead = "Data not readable\r\nDump follows\r\n";
constexpr std::string_view KeyStart = "Key ";
constexpr std::string_view NumberStart = "\r\nwith Number ";
constexpr std::string_view NumberEnd = " duplicate!\r\nDump follows\r\n";
constexpr size_t MaxKeyBytes = 30;

bool BytesAt(const uint8_t* data, size_t size, size_t pos, std::string_view text) {
    return pos <= size && size - pos >= text.size() &&
           std::memcmp(data + pos, text.data(), text.size()) == 0;
}

// The key length a listing database gives key k (0 when k is none of its keys).
size_t ListingKeyLength(int k) {
    return k == 1 ? 11 : k == 2 ? 9 : k == 3 ? 12 : 0;
}

struct Head {
    size_t length = 0;  // 0: no entry head here
    ReportEntry::Kind kind = ReportEntry::Kind::Unrecognised;
    std::string key;
    int keyNo = 0;
};

// The duplicate head with key bytes of length keyLength at pos, if that is one.
bool DuplicateHeadWithKey(const uint8_t* data, size_t size, size_t pos, size_t keyLength,
                          Head& head) {
    size_t at = pos + KeyStart.size() + keyLength;
    if (!BytesAt(data, size, at, NumberStart)) return false;
    at += NumberStart.size();
    int keyNo = 0;
    size_t digits = 0;
    while (at < size && digits < 5 && data[at] >= '0' && data[at] <= '9') {
        keyNo = keyNo * 10 + (data[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || !BytesAt(data, size, at, NumberEnd)) return false;
    head.length = at + NumberEnd.size() - pos;
    head.kind = ReportEntry::Kind::Duplicate;
    head.key.assign(reinterpret_cast<const char*>(data + pos + KeyStart.size()), keyLength);
    head.keyNo = keyNo;
    return true;
}

Head HeadAt(const uint8_t* data, size_t size, size_t pos) {
    Head head;
    if (BytesAt(data, size, pos, UnreadableHead)) {
        head.length = UnreadableHead.size();
        head.kind = ReportEntry::Kind::Unreadable;
        return head;
    }
    if (!BytesAt(data, size, pos, KeyStart)) return head;
    // The key's bytes may hold CR and LF themselves: the head is the one whose number line
    // follows a key of the length its key number has in a listing database, else the shortest.
    for (size_t keyLength = 0; keyLength <= MaxKeyBytes; ++keyLength) {
        Head candidate;
        if (!DuplicateHeadWithKey(data, size, pos, keyLength, candidate)) continue;
        if (ListingKeyLength(candidate.keyNo) == keyLength) return candidate;
        if (head.length == 0) head = candidate;
    }
    return head;
}

// The pass an entry belongs to: 0 the data pass, k the pass of key k.
int PassOf(const ReportEntry& e) {
    return e.kind == ReportEntry::Kind::Duplicate ? e.keyNo : 0;
}

std::string Printable(uint8_t c) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') return std::string(1, char(c));
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    return escaped;
}

std::string HexBytes(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02X", i == 0 ? "" : " ", uint8_t(bytes[i]));
        out += hex;
    }
    return out;
}

// A packed name (6 bits a character, code + 20h, code 0 a blank) read back, trailing blanks
// left out.
std::string UnpackPrintable(const std::string& packed) {
    std::string text;
    uint32_t bits = 0;
    int held = 0;
    for (char byte : packed) {
        bits = (bits << 8) | uint8_t(byte);
        held += 8;
        while (held >= 6) {
            held -= 6;
            text += char(((bits >> held) & 0x3F) + 0x20);
        }
    }
    const size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// What a listing key says, when it has the length of its key number.
std::string KeyMeaning(const std::string& key, int keyNo) {
    // Only a key of the length its number has in a listing database is read as one; a damaged
    // head (key number 0, or no key bytes) has no meaning to show.
    if (ListingKeyLength(keyNo) == 0 || key.size() != ListingKeyLength(keyNo)) return std::string();
    std::string k1 = keyNo == 3 ? key.substr(1) : key;
    if (keyNo == 3 && uint8_t(key[0]) != EntryFlagKey3) return std::string();
    if (keyNo == 2) return "name " + UnpackPrintable(k1);
    const unsigned area = unsigned(uint8_t(k1[0])) << 8 | uint8_t(k1[1]);
    return "area " + std::to_string(area) + ", name " + UnpackPrintable(k1.substr(2));
}

std::string Count(size_t n, const char* one, const char* many) {
    return GroupedNumber(int32_t(n), 0) + " " + (n == 1 ? one : many);
}

}  // namespace

ParsedReport ParseReport(const uint8_t* data, size_t size) {
    ParsedReport report;
    size_t pos = 0;
    int run = 1;
    int lastPass = -1;
    while (pos < size) {
        ReportEntry entry;
        entry.offset = uint32_t(pos);
        Head head = HeadAt(data, size, pos);
        entry.kind = head.kind;
        entry.key = head.key;
        entry.keyNo = head.keyNo;
        entry.expected = head.kind == ReportEntry::Kind::Unreadable  ? ListingHeadSectionBytes
                         : head.kind == ReportEntry::Kind::Duplicate ? ListingRecordBytes
                                                                     : 0;
        const size_t dumpAt = pos + head.length;
        // The dump ends where the next head starts: at the expected length when one is there
        // (or the file ends there), else at the nearest head after the dump's first byte.
        // A scan past a stretch that is no entry can only move forward: each pass of the loop
        // consumes at least one byte.
        size_t end = size;
        const size_t expectedEnd = dumpAt + entry.expected;
        if (entry.expected > 0 && expectedEnd <= size &&
            (expectedEnd == size || HeadAt(data, size, expectedEnd).length > 0)) {
            end = expectedEnd;
        } else {
            bool found = false;
            for (size_t q = dumpAt + 1; q < size && !found; ++q) {
                if ((data[q] == 'D' || data[q] == 'K') && HeadAt(data, size, q).length > 0) {
                    end = q;
                    found = true;
                }
            }
            // No later head: what follows the expected length is a stretch of its own (the
            // cut head of an entry whose writing stopped, say).
            if (!found && entry.expected > 0 && expectedEnd < size) end = expectedEnd;
        }
        entry.dumpAt = uint32_t(dumpAt);
        entry.dump.assign(data + dumpAt, data + end);
        entry.cut = end == size && entry.dump.size() < entry.expected;
        if (entry.kind != ReportEntry::Kind::Unrecognised) {
            const int pass = PassOf(entry);
            if (lastPass >= 0 && pass < lastPass) ++run;
            lastPass = pass;
        }
        entry.run = run;
        report.entries.push_back(std::move(entry));
        pos = end;
    }
    report.runs = report.entries.empty() ? 0 : run;
    return report;
}

std::string HexDump(const uint8_t* data, size_t size, const std::string& indent) {
    std::string out;
    for (size_t line = 0; line < size; line += 16) {
        char offset[24];  // room for the widest size_t
        std::snprintf(offset, sizeof offset, "%08zx:", line);
        out += indent + offset;
        std::string text;
        for (size_t i = 0; i < 16; ++i) {
            if (i % 2 == 0) out += ' ';
            if (line + i < size) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02x", data[line + i]);
                out += hex;
                const uint8_t c = data[line + i];
                text += c >= 0x20 && c < 0x7F ? char(c) : '.';
            } else {
                out += "  ";
            }
        }
        out += "  " + text + "\n";
    }
    return out;
}

std::string ListingFields(const std::vector<uint8_t>& record) {
    std::string out;
    if (record.size() > ListingAreaNumberOffset + 1) {
        out = "area " + std::to_string(unsigned(record[ListingAreaNumberOffset]) |
                                       unsigned(record[ListingAreaNumberOffset + 1]) << 8);
    }
    if (record.size() > ListingFileNameOffset) {
        const size_t length = record[ListingFileNameOffset];
        const size_t from = ListingFileNameOffset + 1;
        const size_t held = std::min<size_t>(
            {length, ListingFileNameMax, record.size() > from ? record.size() - from : 0});
        std::string name;
        for (size_t i = 0; i < held; ++i) name += Printable(record[from + i]);
        if (!out.empty()) out += ", ";
        out += "file name \"" + name + "\"";
        if (length > ListingFileNameMax)
            out += " (its length byte says " + std::to_string(length) + ")";
        else if (held < length)
            out +=
                " (cut: " + std::to_string(held) + " of " + std::to_string(length) + " characters)";
    }
    return out.empty() ? "no listing fields (too short)" : out;
}

std::string FormatReport(const std::string& reportName, const ParsedReport& report,
                         size_t fileSize) {
    size_t unreadable = 0, duplicates = 0, unrecognised = 0;
    for (const ReportEntry& e : report.entries) {
        if (e.kind == ReportEntry::Kind::Unreadable) ++unreadable;
        if (e.kind == ReportEntry::Kind::Duplicate) ++duplicates;
        if (e.kind == ReportEntry::Kind::Unrecognised) ++unrecognised;
    }
    std::string out = reportName + ": " + Count(fileSize, "byte", "bytes") + ", " +
                      Count(report.entries.size(), "entry", "entries") + " (" +
                      Count(unreadable, "unreadable chain", "unreadable chains") + ", " +
                      Count(duplicates, "duplicate key", "duplicate keys");
    if (unrecognised > 0)
        out += ", " + Count(unrecognised, "unrecognised stretch", "unrecognised stretches");
    out += ")";
    if (report.runs > 1)
        out += ", from " + std::to_string(report.runs) +
               " runs: a run that took up an interrupted rebuild added to its report";
    out += "\n";
    int run = 0;
    size_t number = 0;
    for (const ReportEntry& e : report.entries) {
        if (report.runs > 1 && e.run != run) {
            run = e.run;
            out += "\n== Run " + std::to_string(run) + " of " + std::to_string(report.runs) +
                   (run < report.runs ? ": an earlier run, interrupted" : ": the latest run") +
                   "\n";
        }
        ++number;
        char at[32];
        std::snprintf(at, sizeof at, " (at byte %u)", unsigned(e.offset));
        out += "\nEntry " + std::to_string(number) + at + ": ";
        if (e.kind == ReportEntry::Kind::Unreadable) {
            out += "unreadable chain: \"Data not readable\"\n";
            out += "  " + ListingFields(e.dump) + "\n";
        } else if (e.kind == ReportEntry::Kind::Duplicate) {
            out += "duplicate of key " + std::to_string(e.keyNo) + ", record dropped\n";
            out += "  key bytes: " + (e.key.empty() ? std::string("none") : HexBytes(e.key));
            const std::string meaning = KeyMeaning(e.key, e.keyNo);
            if (!meaning.empty()) out += " (" + meaning + ")";
            out += "\n  " + ListingFields(e.dump) + "\n";
        } else {
            out += "not an entry the rebuild writes (damaged or foreign bytes)\n";
        }
        out += "  dump: " + Count(e.dump.size(), "byte", "bytes");
        if (e.kind == ReportEntry::Kind::Unreadable) out += " of the chain's head section";
        if (e.kind == ReportEntry::Kind::Duplicate) out += " of the record";
        if (e.cut) {
            out += "; the report ends inside it (" + std::to_string(e.expected) + " expected)";
        } else if (e.expected > 0 && e.dump.size() != e.expected) {
            out += " (a listing's has " + std::to_string(e.expected) + ")";
        }
        out += "\n" + HexDump(e.dump.data(), e.dump.size(), "  ");
    }
    return out;
}

int ShowReport(uint8_t cdRom) {
    CdRomNumber = cdRom;
    const std::string name = DatabaseDirectory() + "ROMFILES.MSG";
    uint16_t err = 0;
    const int fd = HostOpen(name, true, err);
    if (fd < 0) {
        if (err == DosFileNotFound || err == DosPathNotFound)
            std::fprintf(stderr,
                         "kevsan: %s: no problem report (a rebuild without problems "
                         "leaves none)\n",
                         name.c_str());
        else
            std::fprintf(stderr, "kevsan: %s cannot be opened: DOS error %u (%s)\n", name.c_str(),
                         unsigned(err), DosErrorText(err));
        return 1;
    }
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
    bool ok = HostLength(fd, length, err);
    if (ok) {
        bytes.resize(length);
        uint32_t got = 0;
        while (ok && got < length) {
            const int32_t n = HostRead(fd, got, bytes.data() + got, length - got, err);
            if (n < 0) {
                ok = false;
            } else if (n == 0) {
                bytes.resize(got);  // it shrank while being read
                break;
            } else {
                got += uint32_t(n);
            }
        }
    }
    uint16_t closeErr = 0;
    HostClose(fd, closeErr);
    if (!ok) {
        std::fprintf(stderr, "kevsan: %s cannot be read: DOS error %u (%s)\n", name.c_str(),
                     unsigned(err), DosErrorText(err));
        return 1;
    }
    const ParsedReport report = ParseReport(bytes.data(), bytes.size());
    std::fputs(FormatReport(name, report, bytes.size()).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace kevsan
