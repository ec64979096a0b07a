// Test support: a fresh temporary directory that is the current directory while it lives (DOS
// names are relative to the current directory), and small whole-file helpers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kevsan::test {

class TestDir {
  public:
    TestDir();
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string previous_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& hostPath);
void WriteFileBytes(const std::string& hostPath, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& hostPath);
int64_t FileSize(const std::string& hostPath);  // -1 when missing

// Path of a program built beside the tests (for example "kevsan").
std::string BuiltProgram(const std::string& name);
std::string SourcePath(const std::string& relative);

}  // namespace kevsan::test
