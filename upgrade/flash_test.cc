// Flash layer on partition files: table from /proc/mtd, block writes that skip unchanged
// blocks, refusal of unaligned or out-of-range writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/mtd.h"
#include "support/test_support.h"
#include "upgrade/flash.h"

namespace {

// Matches the 00001000 erase size in the fake /proc/mtd, so every write alignment check uses
// 0x1000.
constexpr uint32_t kEs = 0x1000;  // small erase blocks keep the files small

// Counts erase calls through CountingErase; SetUp resets it after FlashInit, so table building
// never counts.
int g_erases = 0;
int CountingErase(int fd, uint32_t offset, uint32_t length) {
  ++g_erases;
  return platform::MtdErase(fd, offset, length);
}

class FlashTest : public ::testing::Test {
 protected:
  // Builds a fake root where BOOT spans flat 0 to 0x10000 and param spans 0x10000 to 0x30000; both
  // device files are filled with 0xFF, as erased flash.
  void SetUp() override {
    std::filesystem::create_directories(root_.Host("/proc"));
    testsupport::WriteFile(root_.Host("/proc/mtd"),
                           "dev:    size   erasesize  name\n"
                           "mtd0: 00010000 00001000 \"BOOT\"\n"
                           "mtd1: 00020000 00001000 \"param\"\n");
    MakePart(0, 0x10000);
    MakePart(1, 0x20000);
    ASSERT_EQ(FlashInit(), 0);
    g_erases = 0;
    // Installed after FlashInit; TearDown passes nullptr so later tests get the platform erase
    // again.
    Flash_SetEraseFn(CountingErase);
  }
  void TearDown() override {
    Flash_SetEraseFn(nullptr);
    FlashDestroy();
  }
  void MakePart(int i, uint32_t size) {
    testsupport::WriteFile(root_.Host("/dev/mtd" + std::to_string(i)), std::string(size, '\xFF'));
  }
  std::string Part(int i) { return testsupport::ReadFile(root_.Host("/dev/mtd" + std::to_string(i))); }
  testsupport::TempBoardRoot root_;
};

TEST_F(FlashTest, TableFromProcMtd) {
  // Starting both at 1 shows that the lookup really wrote them.
  uint32_t start = 1, size = 1;
  ASSERT_EQ(FlashGetStartAddrByName("param", &start, &size), 0);
  EXPECT_EQ(start, 0x10000u);  // after BOOT
  EXPECT_EQ(size, 0x20000u);
  EXPECT_EQ(FlashGetStartAddrByName("rootfs", &start, &size), -1);
  EXPECT_EQ(FlashGetStartAddrByName(nullptr, &start, &size), -1);
  ASSERT_NE(Flash_GetPart(1), nullptr);
  EXPECT_STREQ(Flash_GetPart(1)->azDevPath, "/dev/mtd1");
  // Only two partitions are listed, so index 2 is past the end.
  EXPECT_EQ(Flash_GetPart(2), nullptr);
}

TEST_F(FlashTest, UnusableProcMtdIsRefusedOrCut) {
  struct Case {
    const char* text;
    int32_t result;
    int parts;
  } cases[] = {
      {"mtd0: 00010000 00001000 \"BOOT\"\n", -1, 0},                      // no header
      {"dev: size erasesize name\n", 0, 0},                                 // no partitions
      {"dev:\nmtd0: 00008000 00001000 \"tiny\"\n", 0, 0},                  // below 64 KiB: stop
      {"dev:\nmtd0: 00010000 00000000 \"x\"\nmtd1: 00010000 00001000 \"y\"\n", 0, 0},  // no erase size
      {"dev:\nmtd0: 00010000 00001000 \"a\"\nfoo\nmtd1: 00010000 00001000 \"b\"\n", 0, 1},
      {"dev:\nmtd0: 00010000 00001000 \"a name much longer than thirty-one characters\"\n", 0, 1},
  };
  // Each FlashInit clears the previous table, so counts do not carry over. Trace: no "dev:" header
  // gives -1; "foo" stops the table after a, giving 1; a zero erase size stops the table before y,
  // giving 0; the long name is cut by %31 and still parses, giving 1.
  for (const Case& c : cases) {
    testsupport::WriteFile(root_.Host("/proc/mtd"), c.text);
    EXPECT_EQ(FlashInit(), c.result) << c.text;
    int n = 0;
    while (Flash_GetPart(n) != nullptr) ++n;
    EXPECT_EQ(n, c.parts) << c.text;
    if (n > 0) {
      EXPECT_LT(std::strlen(Flash_GetPart(0)->azName), 32u);
    }
  }
  // Without /proc/mtd the fopen fails, so FlashInit returns -1.
  unlink(root_.Host("/proc/mtd").c_str());
  EXPECT_EQ(FlashInit(), -1);
}

TEST_F(FlashTest, WriteSkipsUnchangedBlocks) {
  // 0x11000 is offset 0x1000 in param, which is block-aligned; the three blocks cover offsets
  // 0x1000 to 0x3FFF.
  const uint32_t addr = 0x10000 + kEs;  // second block of "param"
  std::vector<unsigned char> data(3 * kEs);
  // Every block of this pattern holds bytes other than 0xFF, so the first write must erase all
  // three blocks.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);

  ASSERT_EQ(FlashWrite(addr, data.data(), data.size()), 0);
  EXPECT_EQ(g_erases, 3);
  std::vector<unsigned char> back(data.size());
  ASSERT_EQ(FlashRead(addr, back.data(), back.size()), static_cast<int32_t>(back.size()));
  EXPECT_EQ(back, data);

  g_erases = 0;
  ASSERT_EQ(FlashWrite(addr, data.data(), data.size()), 0);
  EXPECT_EQ(g_erases, 0);  // nothing changed: nothing erased

  // Index 0x1005 lies in the second block written, so only that block differs and only that block
  // is erased.
  data[kEs + 5] ^= 0xFF;  // one byte of the middle block
  ASSERT_EQ(FlashWrite(addr, data.data(), data.size()), 0);
  EXPECT_EQ(g_erases, 1);
  ASSERT_EQ(FlashRead(addr, back.data(), back.size()), static_cast<int32_t>(back.size()));
  EXPECT_EQ(back, data);

  // Neighbouring blocks and the other partition are untouched.
  const std::string param = Part(1);
  // The block before addr and everything from offset 0x4000 onward must still be 0xFF.
  EXPECT_EQ(param.substr(0, kEs), std::string(kEs, '\xFF'));
  EXPECT_EQ(param.substr(4 * kEs), std::string(0x20000 - 4 * kEs, '\xFF'));
  EXPECT_EQ(Part(0), std::string(0x10000, '\xFF'));
}

// Writing "xyz" at 0 gives n = 3, but the whole 0x1000 block is erased, so the 'A's after it
// become 0xFF.
TEST_F(FlashTest, ShortLastBlockIsErasedBeyondTheData) {
  const std::string old(kEs, 'A');
  ASSERT_EQ(FlashWrite(0, old.data(), old.size()), 0);
  ASSERT_EQ(FlashWrite(0, "xyz", 3), 0);
  const std::string boot = Part(0);
  EXPECT_EQ(boot.substr(0, 3), "xyz");
  EXPECT_EQ(boot.substr(3, kEs - 3), std::string(kEs - 3, '\xFF'));
}

// Each case fails a check before any erase: 0x10010 and 0x800 are not block-aligned, 0x30000 is
// the end of param, 0x2000001 exceeds FLASH_MAX_ADDR, and 0x2F000 leaves only 0x1000 bytes for
// 0x2000. Zero erases and unchanged files prove it.
TEST_F(FlashTest, RefusedWritesChangeNothing) {
  const std::vector<unsigned char> data(kEs, 0x11);
  struct Case {
    const char* what;
    uint32_t addr;
    uint32_t count;
  } cases[] = {
      {"offset inside a block", 0x10000 + 0x10, kEs},
      {"odd offset of the first partition", 0x800, 16},
      {"past every partition", 0x30000, 16},
      {"above the flash", 0x2000001, 16},
      {"runs past the partition end", 0x10000 + 0x20000 - kEs, 2 * kEs},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> buf(c.count, 0x22);
    EXPECT_EQ(FlashWrite(c.addr, buf.data(), c.count), -1) << c.what;
  }
  EXPECT_EQ(g_erases, 0);
  EXPECT_EQ(Part(0), std::string(0x10000, '\xFF'));
  EXPECT_EQ(Part(1), std::string(0x20000, '\xFF'));
}

TEST_F(FlashTest, ReadsStayInsideTheirPartition) {
  std::vector<unsigned char> buf(32);
  // 0xFFF0 plus 32 would run 16 bytes into param.
  EXPECT_EQ(FlashRead(0x10000 - 16, buf.data(), 32), -1);  // would cross into "param"
  EXPECT_EQ(FlashRead(0x30000, buf.data(), 16), -1);
  // These are the last 16 bytes of param, so the read succeeds and returns erased 0xFF.
  EXPECT_EQ(FlashRead(0x2FFF0, buf.data(), 16), 16);
  EXPECT_EQ(buf[0], 0xFF);
}

// Calls the platform erase directly on a file full of 'Z': only [kEs, 3*kEs) must turn to 0xFF.
TEST_F(FlashTest, SimEraseFillsWithErasedBytes) {
  testsupport::WriteFile(root_.Host("/dev/mtd0"), std::string(0x10000, 'Z'));
  const int fd = open(root_.Host("/dev/mtd0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::MtdErase(fd, kEs, 2 * kEs), 0);
  close(fd);
  const std::string p = Part(0);
  EXPECT_EQ(p.substr(0, kEs), std::string(kEs, 'Z'));
  EXPECT_EQ(p.substr(kEs, 2 * kEs), std::string(2 * kEs, '\xFF'));
  EXPECT_EQ(p.substr(3 * kEs), std::string(0x10000 - 3 * kEs, 'Z'));
}

}  // namespace
