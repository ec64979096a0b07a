#include "platform/dos_path.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

namespace kevsan {

namespace {
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The entry of dir whose name equals name ignoring case, or name itself when none does.
std::string MatchComponent(const std::string& dir, const std::string& name) {
    std::string probe = dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name);
    if (name == "." || name == ".." || Exists(probe)) return name;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return name;
    std::string found = name;
    while (dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, name.c_str()) == 0) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}
}  // namespace

std::string HostPathOf(const std::string& dosName) {
    std::string path = dosName;
    for (char& c : path)
        if (c == '\\') c = '/';
    std::string result;
    size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        result = "/";
        i = 1;
    }
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string comp = path.substr(i, j - i);
        if (!comp.empty()) {
            std::string match = MatchComponent(result, comp);
            if (result.empty())
                result = match;
            else if (result == "/")
                result += match;
            else
                result += "/" + match;
        }
        i = j + 1;
    }
    if (path.size() > 1 && path.back() == '/' && !result.empty() && result.back() != '/')
        result += '/';
    return result;
}

}  // namespace kevsan
