// Keystrokes from a pipe: waiting, taking, whole sequences, end of input, and a blocking take.
#include "platform/keyboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace kevsan {
namespace {

class KeyboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_), 0);
        SetKeyboardInput(fds_[0]);
    }
    void TearDown() override {
        SetKeyboardInput(-1);
        ::close(fds_[0]);
        CloseWriter();
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void CloseWriter() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(KeyboardTest, ByteIsWaitingUntilTaken) {
    EXPECT_FALSE(KeystrokeWaiting());
    Send("a");
    EXPECT_TRUE(KeystrokeWaiting());
    EXPECT_TRUE(KeystrokeWaiting());  // looking does not consume
    EXPECT_EQ(TakeKeystroke(), 'a');
    EXPECT_FALSE(KeystrokeWaiting());
}

TEST_F(KeyboardTest, SequencesAreOneKeystroke) {
    struct Case {
        std::string bytes;
        uint8_t first;
    };
    for (const Case& c : {Case{"\x1b[A", 0x1B}, Case{"\x1b[15~", 0x1B}, Case{"\x1bOP", 0x1B},
                          Case{"\xc3\xa9", 0xC3}, Case{"\xe2\x96\x92", 0xE2}, Case{"q", 'q'}}) {
        Send(c.bytes + "z");
        EXPECT_EQ(TakeKeystroke(), c.first);
        EXPECT_EQ(TakeKeystroke(), 'z') << "after " << int(c.first);
        EXPECT_FALSE(KeystrokeWaiting());
    }
}

TEST_F(KeyboardTest, EndOfInputIsNeverAKeystroke) {
    Send("k");
    CloseWriter();
    EXPECT_TRUE(KeystrokeWaiting());
    EXPECT_EQ(TakeKeystroke(), 'k');
    EXPECT_FALSE(KeystrokeWaiting());
    EXPECT_FALSE(KeystrokeWaiting());
    EXPECT_EQ(TakeKeystroke(), 0);  // returns: nothing can come any more
}

TEST_F(KeyboardTest, TakeWaitsForTheNextKey) {
    std::thread typist([this] {
        ::usleep(50000);
        Send("w");
    });
    EXPECT_EQ(TakeKeystroke(), 'w');
    typist.join();
}

}  // namespace
}  // namespace kevsan
