#include "testsupport/door_fixture.h"

#include <filesystem>

namespace kevsan::test {

namespace fs = std::filesystem;

void DoorTest::SetUp() {
    door_ = dir_.path() + "/door";
    fs::create_directory(door_);
    entries_ = sample::LoadListing(sample::BundledListingPath());
    ASSERT_FALSE(entries_.empty());
}

sample::SampleResult DoorTest::MakeSample(const std::string& romDir,
                                          const sample::SampleOptions& o) {
    const fs::path previous = fs::current_path();
    fs::current_path(door_);
    fs::create_directory(romDir);
    sample::SampleResult made = sample::WriteSampleDatabase(romDir + "\\ROMFILES", entries_, o);
    fs::current_path(previous);
    EXPECT_TRUE(made.ok) << made.error;
    return made;
}

}  // namespace kevsan::test
