// Find-first over a host directory; see platform/find_file.h for the wildcard rules.
#include "platform/find_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>

#include "platform/dos_path.h"
#include "platform/host_file.h"

namespace kevsan {

namespace {
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// One part (name or extension) of a DOS pattern against the same part of a name.
bool MatchPart(const std::string& pattern, const std::string& text) {
    size_t j = 0;
    for (char p : pattern) {
        if (p == '*') return true;
        if (p == '?') {
            if (j < text.size()) ++j;
            continue;
        }
        if (j >= text.size() || Lower(p) != Lower(text[j])) return false;
        ++j;
    }
    return j == text.size();
}

void SplitExtension(const std::string& s, std::string& base, std::string& ext) {
    size_t dot = s.rfind('.');
    if (dot == std::string::npos) {
        base = s;
        ext.clear();
    } else {
        base = s.substr(0, dot);
        ext = s.substr(dot + 1);
    }
}

bool HasWildcard(const std::string& s) {
    return s.find_first_of("*?") != std::string::npos;
}

// Fills entry from stat; false when the entry does not qualify under the mask.
bool Qualifies(const std::string& hostPath, const std::string& name, uint8_t mask,
               FoundEntry& entry) {
    struct stat st;
    if (::stat(hostPath.c_str(), &st) != 0) return false;
    bool dir = S_ISDIR(st.st_mode);
    if (dir && (mask & AttrDirectory) == 0) return false;
    entry.name = name;
    entry.attributes = dir ? AttrDirectory : AttrArchive;
    entry.size = dir ? 0 : uint32_t(st.st_size > INT32_MAX ? INT32_MAX : st.st_size);
    return true;
}
}  // namespace

bool DosWildcardMatch(const std::string& pattern, const std::string& name) {
    std::string pBase, pExt, nBase, nExt;
    SplitExtension(pattern, pBase, pExt);
    SplitExtension(name, nBase, nExt);
    return MatchPart(pBase, nBase) && MatchPart(pExt, nExt);
}

bool FindFirst(const std::string& dosPattern, uint8_t attributeMask, FoundEntry& entry,
               uint16_t& err) {
    size_t sep = dosPattern.find_last_of("\\/");
    std::string dirPart = sep == std::string::npos ? std::string() : dosPattern.substr(0, sep + 1);
    std::string last = sep == std::string::npos ? dosPattern : dosPattern.substr(sep + 1);
    std::string dirHost = dirPart.empty() ? std::string(".") : HostPathOf(dirPart);
    if (dirHost.size() > 1 && dirHost.back() == '/') dirHost.pop_back();

    struct stat st;
    if (::stat(dirHost.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = DosPathNotFound;
        return false;
    }
    if (last.empty()) {  // "DIR\" names no entry
        err = DosFileNotFound;
        return false;
    }
    if (!HasWildcard(last)) {
        std::string host = HostPathOf(dosPattern);
        size_t slash = host.rfind('/');
        std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
        if (Qualifies(host, name, attributeMask, entry)) return true;
        err = DosFileNotFound;
        return false;
    }
    DIR* d = ::opendir(dirHost.c_str());
    if (d == nullptr) {
        err = DosPathNotFound;
        return false;
    }
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!DosWildcardMatch(last, name)) continue;
        std::string host = dirHost == "/" ? "/" + name : dirHost + "/" + name;
        if (Qualifies(host, name, attributeMask, entry)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    if (!found) err = DosNoMoreFiles;
    return found;
}

}  // namespace kevsan
