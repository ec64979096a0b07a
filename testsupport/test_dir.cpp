#include "testsupport/test_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kevsan::test {

TestDir::TestDir() {
    char buf[4096];
    previous_ = ::getcwd(buf, sizeof buf) ? buf : ".";
    std::string tmpl = (std::filesystem::temp_directory_path() / "kevsan-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TestDir::~TestDir() {
    if (::chdir(previous_.c_str()) != 0) std::perror("chdir");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFileBytes(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& hostPath, const std::vector<uint8_t>& bytes) {
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool FileExists(const std::string& hostPath) {
    struct stat st;
    return ::stat(hostPath.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& hostPath) {
    struct stat st;
    return ::stat(hostPath.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

#ifndef KEVSAN_BINARY_DIR
#define KEVSAN_BINARY_DIR "."
#endif
#ifndef KEVSAN_SOURCE_DIR
#define KEVSAN_SOURCE_DIR "."
#endif

std::string BuiltProgram(const std::string& name) {
    return std::string(KEVSAN_BINARY_DIR) + "/" + name;
}
std::string SourcePath(const std::string& relative) {
    return std::string(KEVSAN_SOURCE_DIR) + "/" + relative;
}

}  // namespace kevsan::test
