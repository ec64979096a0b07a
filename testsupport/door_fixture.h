// Test support: a door directory in a fresh temporary directory, with the bundled listing
// loaded, for tests that run the program (or the rebuild) on sample databases in it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/test_dir.h"
#include "tools/sample/sample_db.h"

namespace kevsan::test {

class DoorTest : public ::testing::Test {
  protected:
    void SetUp() override;

    // Writes the sample database romDir\ROMFILES into the door directory.
    sample::SampleResult MakeSample(const std::string& romDir, const sample::SampleOptions& o);

    TestDir dir_;
    std::string door_;  // dir_/door
    std::vector<sample::ListingEntry> entries_;
};

}  // namespace kevsan::test
