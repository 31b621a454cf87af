// The two copies of the parameter area: the newest valid copy is read, writes go to the other
// copy first, and a power cut at any point of a write leaves the serial number and the MAC
// address readable (the old or the new value). Boards with the single-copy layout still read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "upgrade/identity.h"
#include "platform/mtd.h"
#include "support/test_support.h"
#include "upgrade/flash.h"
#include "upgrade/flash_cut_test_util.h"
#include "upgrade/image_info.h"
#include "upgrade/param_area.h"

namespace {

std::string Slot(const std::vector<uint8_t>& area, size_t offset) {
  const char* p = reinterpret_cast<const char*>(area.data() + offset);
  return std::string(p, strnlen(p, 32));
}

class ParamAreaTest : public ::testing::Test {
 protected:
  // The board's two parameter partitions (`twoCopies`), or the single-copy layout; copy A
  // holds a factory description with `sn` and `mac`, copy B is erased.
  void MakeBoard(bool twoCopies, const char* sn = "SN-0001", const char* mac = "02:00:00:00:00:01") {
    FlashDestroy();
    namespace fs = std::filesystem;
    fs::create_directories(root_.Host("/proc"));
    fs::create_directories(root_.Host("/dev"));
    fs::create_directories(root_.Host("/etc"));
    std::string mtd = "dev:    size   erasesize  name\nmtd0: 01fe0000 00010000 \"rootfs\"\n";
    mtd += twoCopies ? "mtd1: 00010000 00010000 \"param_b\"\nmtd2: 00010000 00010000 \"param\"\n"
                     : "mtd1: 00010000 00010000 \"rootfs2\"\nmtd2: 00010000 00010000 \"param\"\n";
    testsupport::WriteFile(root_.Host("/proc/mtd"), mtd);
    {
      std::ofstream(root_.Host("/dev/mtd0"));
      fs::resize_file(root_.Host("/dev/mtd0"), 0x1FE0000);
    }
    testsupport::WriteFile(root_.Host("/dev/mtd1"), std::string(0x10000, '\xFF'));
    std::string a(0x10000, '\xFF');
    ImageInfo_S info{};
    info.ii_magic = IMAGE_MAGIC;
    std::strcpy(info.ii_sn, sn);
    std::strcpy(info.ii_mac, mac);
    std::strcpy(info.ii_name, "KTR-A4700MSTX");
    std::strcpy(info.ii_name_hybrid, IMAGE_NAME_HYBRID);
    std::memcpy(a.data(), &info, sizeof info);
    testsupport::WriteFile(root_.Host("/dev/mtd2"), a);
    ASSERT_EQ(FlashInit(), 0);
  }
  void TearDown() override {
    flashcut::Disarm();
    FlashDestroy();
  }
  std::vector<uint8_t> Read(PARAM_COPY_INFO_S* info = nullptr) {
    std::vector<uint8_t> area;
    std::lock_guard<std::mutex> lock(Flash_Lock());
    EXPECT_TRUE(Param_Read(area, info));
    return area;
  }
  std::string CopyA() { return testsupport::ReadFile(root_.Host("/dev/mtd2")); }
  std::string CopyB() { return testsupport::ReadFile(root_.Host("/dev/mtd1")); }
  void ArmCut(int at) { flashcut::Arm(at); }
  void PowerBack() {
    flashcut::Disarm();
    // A new start: the partitions are opened and read again.
    ASSERT_EQ(FlashDestroy(), 0);
    ASSERT_EQ(FlashInit(), 0);
  }

  testsupport::TempBoardRoot root_;
};

TEST_F(ParamAreaTest, SingleCopyLayoutIsReadAndBothCopiesAreWrittenAfterIt) {
  MakeBoard(true);
  PARAM_COPY_INFO_S info;
  std::vector<uint8_t> area = Read(&info);
  EXPECT_EQ(info.copy, 0);
  EXPECT_TRUE(info.legacy);
  EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_sn)), "SN-0001");

  ASSERT_EQ(setMac("02:00:00:00:00:02"), 0);
  area = Read(&info);
  EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_mac)), "02:00:00:00:00:02");
  EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_sn)), "SN-0001");
  EXPECT_EQ(info.sequence, 1u);
  EXPECT_FALSE(info.legacy);
  // Both copies whole and equal, each with its trailer.
  EXPECT_EQ(CopyA(), CopyB());
  EXPECT_EQ(CopyA().substr(PARAM_TRAILER_AT, 4), PARAM_TRAILER_MAGIC);
  ASSERT_EQ(setSn("SN-0002"), 0);
  area = Read(&info);
  EXPECT_EQ(info.sequence, 2u);
  EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_sn)), "SN-0002");
  EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_mac)), "02:00:00:00:00:02");
}

TEST_F(ParamAreaTest, NewestValidCopyWinsAndADamagedOneIsPassedOver) {
  MakeBoard(true);
  ASSERT_EQ(setMac("02:00:00:00:00:02"), 0);  // both copies: sequence 1
  // Copy B one write ahead (a cut in the middle of writing A left A at the old content).
  const std::string olderA = CopyA();
  ASSERT_EQ(setMac("02:00:00:00:00:03"), 0);
  testsupport::WriteFile(root_.Host("/dev/mtd2"), olderA);
  PowerBack();
  PARAM_COPY_INFO_S info;
  std::vector<uint8_t> area = Read(&info);
  EXPECT_EQ(info.copy, 1);
  EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_mac)), "02:00:00:00:00:03");
  // The next write goes to A first (B is the newest) and then to B.
  ASSERT_EQ(setSn("SN-0009"), 0);
  area = Read(&info);
  EXPECT_EQ(info.sequence, 3u);
  EXPECT_EQ(CopyA(), CopyB());
  // One changed byte in a copy: the other copy is read.
  std::string a = CopyA();
  a[100] ^= 1;
  testsupport::WriteFile(root_.Host("/dev/mtd2"), a);
  PowerBack();
  area = Read(&info);
  EXPECT_EQ(info.copy, 1);
  EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_sn)), "SN-0009");
}

// A power cut at every operation of a write (erase and program of each copy, half done):
// at the next start the serial number is there and the MAC address is the old or the new
// one; once the first copy is whole, the new one.
TEST_F(ParamAreaTest, PowerCutAtAnyPointOfAWriteKeepsTheIdentity) {
  for (const bool fromSingleCopy : {true, false}) {
    for (int cut = 1; cut <= 4; ++cut) {
      SCOPED_TRACE(std::string(fromSingleCopy ? "single-copy board" : "two copies") + ", cut at operation " +
                   std::to_string(cut));
      MakeBoard(true);
      if (!fromSingleCopy) {
        ASSERT_EQ(setMac("02:00:00:00:00:05"), 0);
      }
      const std::string before = fromSingleCopy ? "02:00:00:00:00:01" : "02:00:00:00:00:05";
      ArmCut(cut);
      setMac("02:00:00:00:00:99");  // /etc/mac is written; the flash is cut
      PowerBack();
      PARAM_COPY_INFO_S info;
      const std::vector<uint8_t> area = Read(&info);
      EXPECT_GE(info.copy, 0);
      EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_sn)), "SN-0001");
      const std::string mac = Slot(area, offsetof(ImageInfo_S, ii_mac));
      EXPECT_EQ(mac, cut <= 2 ? before : "02:00:00:00:00:99");
      EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_name_hybrid)), IMAGE_NAME_HYBRID);
      // And the device writes again normally afterwards.
      ASSERT_EQ(setMac("02:00:00:00:00:07"), 0);
      EXPECT_EQ(Slot(Read(), offsetof(ImageInfo_S, ii_mac)), "02:00:00:00:00:07");
      EXPECT_EQ(CopyA(), CopyB());
    }
  }
}

TEST_F(ParamAreaTest, BoardWithoutASecondCopyKeepsOne) {
  MakeBoard(false);
  ASSERT_EQ(setMac("02:00:00:00:00:02"), 0);
  PARAM_COPY_INFO_S info;
  const std::vector<uint8_t> area = Read(&info);
  EXPECT_EQ(info.copy, 0);
  EXPECT_EQ(info.sequence, 1u);
  EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_mac)), "02:00:00:00:00:02");
  EXPECT_EQ(Slot(area, offsetof(ImageInfo_S, ii_sn)), "SN-0001");
  EXPECT_EQ(CopyB(), std::string(0x10000, '\xFF')) << "another partition is not touched";
}

}  // namespace
