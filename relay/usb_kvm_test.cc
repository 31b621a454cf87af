// Keyboard/mouse relay: frame reassembly into HID reports, refusal of malformed frames, drop
// mode after a failed write with the pending release, and opening of absent gadgets.
#include "relay/usb_kvm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(const Bytes& report, char type, size_t extra = 0) {
  Bytes msg = report;
  msg.resize(8, 0);
  msg.push_back(static_cast<uint8_t>(type));
  msg.resize(msg.size() + extra, 0);
  const size_t len = msg.size() + 6;
  Bytes f = {0x00, 0x00, 0xFE, 0xFE, static_cast<uint8_t>(len & 0xff), static_cast<uint8_t>(len >> 8)};
  f.insert(f.end(), msg.begin(), msg.end());
  return f;
}

// Three pipes stand in for the gadgets: the device writes, the test reads the host side.
class UsbKvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Usb_ResetState();
    for (auto& p : pipes_) {
      ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    }
  }
  void TearDown() override {
    for (auto& p : pipes_) {
      close(p[0]);
      close(p[1]);
    }
    Usb_ResetState();
  }
  int Kbd() const { return pipes_[0][1]; }
  int Mouse() const { return pipes_[1][1]; }
  int Abs() const { return pipes_[2][1]; }
  void Feed(const Bytes& b) { Main_WriteToUSBKVM(Kbd(), Mouse(), Abs(), b.data(), static_cast<uint32_t>(b.size())); }
  Bytes Host(int dev) {
    Bytes got;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(pipes_[dev][0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    return got;
  }

  int pipes_[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
};

TEST_F(UsbKvmTest, ReportsReachTheirGadgetWithTheirOwnLength) {
  const Bytes shiftA = {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes k = Frame(shiftA, 'K');
  ASSERT_EQ(k.size(), 15u);
  Feed(k);
  EXPECT_EQ(Host(0), shiftA);
  Feed(Frame({1, 5, 0xFB, 0, 9, 9, 9, 9}, 'B'));
  Feed(Frame({0, 2, 0, 0, 0, 0, 0, 0}, 'M', 3));  // bytes past the type are not used
  EXPECT_EQ(Host(1), (Bytes{1, 5, 0xFB, 0, 0, 2, 0, 0}));
  Feed(Frame({1, 0x10, 0x20, 0x30, 0x40, 0, 7, 7}, 'm'));
  EXPECT_EQ(Host(2), (Bytes{1, 0x10, 0x20, 0x30, 0x40, 0}));
}

TEST_F(UsbKvmTest, FramesAreReassembledAndMalformedOnesSkipped) {
  const Bytes a = Frame({0, 0, 4, 0, 0, 0, 0, 0}, 'K'), b = Frame({0, 0, 5, 0, 0, 0, 0, 0}, 'K');
  Bytes stream = {0x00, 0x00, 0xFE, 0xFE, 0x05, 0x00, 0x42};  // length 5: skipped byte by byte
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), {0x00, 0x00, 0xFE, 0xFE, 0xFF, 0x7F});  // beyond the buffer: bad header
  stream.insert(stream.end(), {0x00, 0x00, 0xFE, 0xFE, 0x08, 0x00, 'K', 'K'});  // too short: consumed, not written
  stream.insert(stream.end(), b.begin(), b.end());
  Bytes unknown = Frame({9, 9, 9, 9, 9, 9, 9, 9}, 'Z');
  stream.insert(stream.end(), unknown.begin(), unknown.end());
  stream.insert(stream.end(), a.begin(), a.end());
  // Cut in the middle of the last frame: the first part writes two reports, the rest the third.
  const size_t cut = stream.size() - 4;
  Feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
  EXPECT_EQ(Host(0), (Bytes{0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0}));
  Feed(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
  EXPECT_EQ(Host(0), (Bytes{0, 0, 4, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(Host(1).empty());
  EXPECT_TRUE(Host(2).empty());

  // A chunk larger than the reassembly buffer is taken in parts, every frame written.
  Bytes big;
  while (big.size() < 3 * USB_REASM_BUF) big.insert(big.end(), a.begin(), a.end());
  Feed(big);
  EXPECT_EQ(Host(0).size(), big.size() / a.size() * 8);
}

TEST_F(UsbKvmTest, AFailedWriteDropsUntilTheThirdTickThenSendsThePendingRelease) {
  const Bytes press = Frame({0, 0, 4, 0, 0, 0, 0, 0}, 'K'), release = Frame({}, 'K');
  // A descriptor that cannot be written: the host is gone.
  Main_WriteToUSBKVM(pipes_[0][0], Mouse(), Abs(), press.data(), static_cast<uint32_t>(press.size()));
  EXPECT_EQ(bUsbSkip.load(), 1);
  EXPECT_EQ(g_keyboard_fail_flag.load(), 1);
  // The release arrives during drop mode: dropped now, kept for later.
  Feed(release);
  Feed(Frame({1, 3, 3, 0}, 'B'));
  EXPECT_TRUE(Host(0).empty());
  EXPECT_TRUE(Host(1).empty());
  MAIN_Usb_SkipTick();
  MAIN_Usb_SkipTick();
  EXPECT_EQ(bUsbSkip.load(), 1);
  MAIN_Usb_SkipTick();
  EXPECT_EQ(bUsbSkip.load(), 0);
  // The next write sends the kept keyboard state and the button state (no motion) first.
  Feed(Frame({0, 0, 0, 0, 0, 0, 0, 0}, 'm'));
  EXPECT_EQ(Host(0), Bytes(8, 0));
  EXPECT_EQ(Host(1), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(Host(2).size(), 6u);
}

TEST(UsbOpen, AnAbsentGadgetIsNeverCreated) {
  testsupport::TempBoardRoot root;
  std::filesystem::create_directories(root.Host("/dev"));
  EXPECT_EQ(UsbOpen(0), -1);
  EXPECT_FALSE(std::filesystem::exists(root.Host("/dev/hidg0")));
  EXPECT_EQ(UsbOpen(3), -1);
  MAIN_USB_S usb{};
  usb.s32Fd[0] = usb.s32Fd[1] = usb.s32Fd[2] = -1;
  EXPECT_EQ(MAIN_Usb_Init(&usb), -1);
  // Once the gadgets appear they are opened.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(mkfifo(root.Host("/dev/hidg" + std::to_string(i)).c_str(), 0600), 0);
  EXPECT_EQ(MAIN_Usb_Init(&usb), 0);
  for (int fd : usb.s32Fd) EXPECT_GE(fd, 0);
  EXPECT_EQ(MAIN_Usb_DeInit(&usb), 0);
  for (int fd : usb.s32Fd) EXPECT_EQ(fd, -1);
}

}  // namespace
