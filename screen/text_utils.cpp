// Text and DOS utilities. Every result is a short string: cut at 255 characters.
//
// On the host, LocateOnPath searches the current directory and then the entries of PATH
// (':'-separated), and answers a host path: absolute, '.' and '..' removed, each component in
// the spelling it has on disk. Letters are not turned into upper case (on a case-sensitive host
// that would name another file).
#include "screen/text_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/dos_path.h"
#include "platform/find_file.h"
#include "platform/host_file.h"
#include "platform/io_error.h"

namespace kevsan {

namespace {
constexpr size_t ShortStringMax = 255;
constexpr size_t DosFileNameMax = 79;  // what the DOS calls here take of a name
constexpr size_t GroupedNumberMax = 25;

std::string Short(std::string s) {
    if (s.size() > ShortStringMax) s.resize(ShortStringMax);
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string CurrentDirectory() {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE || buf.size() > (1u << 20)) return ".";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// An absolute host path with "." and ".." taken out, as DOS expands a name: ".." removes the
// component before it and never climbs above the root.
std::string FullyQualified(const std::string& hostPath) {
    std::string path = hostPath;
    if (path.empty() || path[0] != '/') path = CurrentDirectory() + "/" + path;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string comp = path.substr(i, j - i);
        if (comp == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!comp.empty() && comp != ".") {
            parts.push_back(comp);
        }
        i = j + 1;
    }
    std::string result;
    for (const std::string& p : parts) result += "/" + p;
    return result.empty() ? "/" : result;
}
}  // namespace

std::string NumberText(int32_t value) {
    return std::to_string(value);
}

int32_t TextNumber(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && text[i] == ' ') ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

    uint64_t value = 0;
    size_t digits = 0;
    if (i < n && text[i] == '$') {
        for (++i; i < n; ++i, ++digits) {
            int d = HexDigit(text[i]);
            if (d < 0) break;
            if (value > 0x0FFFFFFFu) return 0;  // the shift would push set bits out
            value = (value << 4) | uint64_t(d);
        }
        if (digits == 0 || i != n) return 0;
        uint32_t bits = uint32_t(value);
        if (negative) bits = 0u - bits;  // hexadecimal negation wraps in 32 bits
        return int32_t(bits);
    }
    constexpr uint64_t Limit = uint64_t(INT32_MAX) + 1;  // magnitude of INT32_MIN
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + uint64_t(text[i] - '0');
        if (value > Limit) return 0;
    }
    if (digits == 0 || i != n) return 0;
    if (negative) return value == Limit ? INT32_MIN : -int32_t(value);
    return value == Limit ? 0 : int32_t(value);
}

std::string PadRight(const std::string& text, char fill, uint8_t width) {
    if (text.size() >= width) return Short(text);
    return text + std::string(width - text.size(), fill);
}

std::string PadLeft(const std::string& text, char fill, uint8_t width) {
    if (text.size() >= width) return Short(text);
    return std::string(width - text.size(), fill) + text;
}

std::string GroupedNumber(int32_t value, uint8_t width) {
    std::string s = NumberText(value);
    if (value > 999) s.insert(s.size() - 3, ",");
    if (value > 999999) s.insert(s.size() - 7, ",");
    if (width != 0) s = PadLeft(s, ' ', width);
    if (s.size() > GroupedNumberMax) s.resize(GroupedNumberMax);
    return s;
}

uint8_t GroupedNumberInto(int32_t value, uint8_t width, char* out) {
    static_assert(GroupedNumberLongest == GroupedNumberMax);
    // The text from its last character back: digits, a separator before the fourth and the
    // seventh digit of a number that has them (only those two), and the sign.
    char back[16];
    int n = 0;
    uint32_t rest = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    int digits = 0;
    do {
        if ((digits == 3 && value > 999) || (digits == 6 && value > 999999)) back[n++] = ',';
        back[n++] = char('0' + rest % 10);
        rest /= 10;
        ++digits;
    } while (rest != 0);
    if (value < 0) back[n++] = '-';
    const int padded = std::max<int>(n, width);
    const int shown = std::min<int>(padded, int(GroupedNumberMax));
    const int blanks = std::min(padded - n, shown);
    for (int i = 0; i < blanks; ++i) out[i] = ' ';
    for (int i = blanks; i < shown; ++i) out[i] = back[n - 1 - (i - blanks)];
    return uint8_t(shown);
}

bool FileFound(const std::string& name) {
    FoundEntry entry;
    uint16_t err = 0;
    constexpr uint8_t everyEntry =
        AttrReadOnly | AttrHidden | AttrSystem | AttrVolume | AttrDirectory | AttrArchive;  // 3Fh
    return FindFirst(name.substr(0, DosFileNameMax), everyEntry, entry, err);
}

std::string LocateOnPath(const std::string& name) {
    // The whole of PATH is searched: a host PATH is often longer than 255 characters.
    const char* env = std::getenv("PATH");
    std::string searchPath = env ? env : "";

    // Each candidate with the directory it is looked for in ("." for the current one).
    std::vector<std::pair<std::string, std::string>> candidates{{".", name}};
    size_t i = 0;
    while (i < searchPath.size()) {
        size_t j = searchPath.find(':', i);
        if (j == std::string::npos) j = searchPath.size();
        std::string entry = searchPath.substr(i, j - i);
        // An empty entry means the current directory, which candidate 1 already covers.
        if (!entry.empty())
            candidates.emplace_back(entry, entry + (entry.back() == '/' ? "" : "/") + name);
        i = j + 1;
    }

    // A directory met again (named twice, or through a link such as /bin to /usr/bin) is not
    // searched again: the same directory gives the same answer, and a name that is not there
    // in its own spelling costs a read of the whole directory, thousands of entries in a
    // system's program directories.
    // A spelling too long for the host to look the name up in it has not searched its
    // directory: another spelling of it is still tried.
    std::vector<std::pair<dev_t, ino_t>> searched;
    for (const auto& [directory, candidate] : candidates) {
        struct stat st;
        const bool known = ::stat(HostPathOf(directory).c_str(), &st) == 0;
        const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
        if (known && std::find(searched.begin(), searched.end(), identity) != searched.end())
            continue;
        uint8_t attributes = 0;
        uint16_t err = 0;
        std::string hostCandidate;
        if (HostAttributes(candidate, attributes, err, &hostCandidate) &&
            (attributes & (AttrDirectory | AttrVolume)) == 0)
            return Short(FullyQualified(hostCandidate));
        if (hostCandidate.empty()) hostCandidate = HostPathOf(candidate);  // failed before looking
        if (known && hostCandidate.size() < PATH_MAX) searched.push_back(identity);
    }
    std::string here = FullyQualified(".");
    return Short(here == "/" ? here : here + "/");
}

int32_t FileByteCount(const std::string& name) {
    // Opened read and write (DOS open mode 2, the program's default): a file that cannot be
    // opened so counts as 0 bytes, as it did on DOS.
    uint16_t err = 0;
    int fd = HostOpen(name.substr(0, DosFileNameMax), false, err);
    if (fd < 0) return 0;
    uint32_t length = 0;
    if (!HostLength(fd, length, err)) {
        uint16_t ignored = 0;
        HostClose(fd, ignored);
        HaltOnIoError(err);
    }
    if (!HostClose(fd, err)) HaltOnIoError(err);
    return int32_t(length);
}

}  // namespace kevsan
