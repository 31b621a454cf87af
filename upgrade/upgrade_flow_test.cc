// Upgrade images and the upgrade flow on partition files: every refusal leaves the flash
// alone, one transfer at a time, written images read back right, power-safe marker handling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "upgrade/identity.h"
#include "panel/wdt.h"
#include "platform/mtd.h"
#include "relay/tcp_server.h"
#include "support/test_support.h"
#include "upgrade/flash.h"
#include "upgrade/image_build.h"
#include "upgrade/flash_cut_test_util.h"
#include "upgrade/image_check.h"
#include "upgrade/param_area.h"
#include "upgrade/upgrade_flow.h"
#include "upgrade/upgrade_limits.h"

namespace {

constexpr uint32_t kRootfs = 0x1F00000;
constexpr uint32_t kCustomer = 0xF0000;

// Watchdog stand-in: records the time-outs set and whether the device restarted.
std::vector<int> g_timeouts;
int FakeOpen() { return 100; }
int FakeTimeout(int, int s) {
  g_timeouts.push_back(s);
  return 0;
}
int FakeOk(int) { return 0; }
int FakeOptions(int, int) { return 0; }
int FakeShell(const char*) { return 0; }
const WDT_OPS_S kFakeWdt = {FakeOpen, FakeTimeout, FakeOptions, FakeOk, FakeOk, FakeShell};

bool WaitFor(const std::function<bool()>& ok, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int FailingErase(int, uint32_t, uint32_t) {
  errno = EIO;
  return -1;
}

// The device's signing key pair and a second, foreign one, made once for the suite.
struct Keys {
  std::string dir;
  std::string device, other;  // path prefixes: .key private, .pub public
  Keys() {
    char tmpl[] = "/tmp/upgrade_keys.XXXXXX";
    dir = mkdtemp(tmpl);
    device = dir + "/device";
    other = dir + "/other";
    std::string err;
    if (Image_Keygen(device + ".key", device + ".pub", &err) != 0 || Image_Keygen(other + ".key", other + ".pub", &err) != 0)
      ADD_FAILURE() << err;
  }
  ~Keys() { std::filesystem::remove_all(dir); }
  std::string DevicePem() const { return testsupport::ReadFile(device + ".pub"); }
};
const Keys& TestKeys() {
  static const Keys keys;
  return keys;
}

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Image_SetBuiltinKey(TestKeys().DevicePem());
    namespace fs = std::filesystem;
    fs::create_directories(root_.Host("/proc"));
    fs::create_directories(root_.Host("/dev"));
    fs::create_directories(root_.Host("/root"));
    fs::create_directories(root_.Host("/tmp/upgrade"));
    testsupport::WriteFile(root_.Host("/proc/mtd"),
                           "dev:    size   erasesize  name\n"
                           "mtd0: 01f00000 00010000 \"rootfs\"\n"
                           "mtd1: 000f0000 00010000 \"customer\"\n"
                           "mtd2: 00010000 00010000 \"param\"\n");
    // rootfs is a sparse file; the others hold erased flash.
    {
      std::ofstream(root_.Host("/dev/mtd0"));
      std::filesystem::resize_file(root_.Host("/dev/mtd0"), kRootfs);
    }
    testsupport::WriteFile(root_.Host("/dev/mtd1"), std::string(kCustomer, '\xFF'));
    std::string param(0x10000, '\xFF');
    ImageInfo_S installed{};
    std::strcpy(installed.ii_name_hybrid, IMAGE_NAME_HYBRID);
    std::memcpy(param.data(), &installed, sizeof installed);
    testsupport::WriteFile(root_.Host("/dev/mtd2"), param);
    ASSERT_EQ(FlashInit(), 0);
    std::strcpy(g_azModel, "A4700MS");
    Wdt_SetOps(&kFakeWdt);
    g_s32WdtFd.store(100);
    g_wdtkeepalive_flag.store(0);
    g_timeouts.clear();
    Image_ClearState();
  }
  void TearDown() override {
    flashcut::Disarm();
    upgrade_limits() = UPGRADE_LIMITS_S{};
    Image_SetBuiltinKey(TestKeys().DevicePem());
    Image_ClearState();
    Flash_SetEraseFn(nullptr);
    Wdt_SetOps(nullptr);
    g_s32WdtFd.store(-1);
    g_wdtkeepalive_flag.store(0);
    FlashDestroy();
  }

  // An image with `data` for the customer partition, signed with the device's key.
  std::string Image(const std::string& data, const std::string& model = "", const std::string& name = "img.bin") {
    const std::string part = root_.Host("/part.bin");
    testsupport::WriteFile(part, data);
    IMAGE_BUILD_S spec;
    spec.model = model;
    spec.parts.push_back({"customer", part, 0, kCustomer});
    const std::string out = root_.Host("/" + name);
    std::string err;
    EXPECT_EQ(Image_Build(spec, out, &err), 0) << err;
    Sign(out);
    return out;
  }
  // A signed image that carries `area` as the parameter area's data.
  std::string ParamImage(const std::string& area) {
    const std::string areaFile = root_.Host("/area.bin");
    testsupport::WriteFile(areaFile, area);
    IMAGE_BUILD_S spec;
    spec.parts.push_back({"param", areaFile, IMAGE_PARAM_ADDR, 0x10000});
    const std::string img = root_.Host("/param.bin");
    std::string err;
    EXPECT_EQ(Image_Build(spec, img, &err), 0) << err;
    Sign(img);
    return img;
  }
  static void Sign(const std::string& path, const std::string& keyPrefix = TestKeys().device) {
    std::string err;
    EXPECT_EQ(Image_Sign(path, keyPrefix + ".key", &err), 0) << err;
  }
  // Changes the description of the image at `path` and seals its checksums again.
  static void Edit(const std::string& path, const std::function<void(ImageInfo_S&)>& edit, bool reseal = true) {
    std::string img = testsupport::ReadFile(path);
    ImageInfo_S info;
    const size_t at = img.size() - IMAGE_PARAM_SIZE;
    std::memcpy(&info, img.data() + at, sizeof info);
    edit(info);
    if (reseal) {
      auto be = [](uint32_t v) { return Image_CrcField(v); };  // the swap is its own inverse
      info.ii_crc = be(getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc)));
      info.ii_crc_hybrid = be(getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc_hybrid)));
    }
    std::memcpy(img.data() + at, &info, sizeof info);
    testsupport::WriteFile(path, img);
  }
  std::string Customer() { return testsupport::ReadFile(root_.Host("/dev/mtd1")); }
  bool Marker() { return std::filesystem::exists(root_.Host("/root/update")); }
  bool Restarted() { return !g_timeouts.empty() && g_timeouts.back() == 1; }

  // Sends a file through the TCP handler in 4 KiB messages; the device's reply.
  std::string SendTcp(const std::string& path, int client) {
    const std::string img = testsupport::ReadFile(path);
    for (size_t at = 0; at < img.size(); at += 4096) {
      const size_t n = std::min<size_t>(4096, img.size() - at);
      const int flags = 0x40 | (at == 0 ? 0x01 : at + n == img.size() ? 0x04 : 0);
      if (MAIN_FUNC_TcpserverProc(client, flags, reinterpret_cast<const uint8_t*>(img.data() + at), n) != 0) break;
    }
    char buf[64] = {};
    const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, n) : "";
  }

  testsupport::TempBoardRoot root_;
};

void UpgradeTest_SignWith(const std::string& path, const std::string& keyPrefix) {
  std::string err;
  EXPECT_EQ(Image_Sign(path, keyPrefix + ".key", &err), 0) << err;
}

struct Sockets {
  int fd[2];
  Sockets() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
  ~Sockets() {
    close(fd[0]);
    close(fd[1]);
  }
  // The handler writes to fd[0]; replies are read from fd[1] (the same pair seen from the peer).
};

TEST_F(UpgradeTest, ChecksRefuseEveryDamagedImage) {
  const std::string data(5000, 'c');
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"magic", [](const std::string& p) { Edit(p, [](ImageInfo_S& i) { i.ii_magic = 1; }); }, "magic"},
      {"family name", [](const std::string& p) { Edit(p, [](ImageInfo_S& i) { std::strcpy(i.ii_name_hybrid, "KTR-X"); }); },
       "flash parm name err"},
      {"description byte, family checksum made right",
       [](const std::string& p) {
         Edit(p, [](ImageInfo_S& i) {
           i.ii_reserved2[0] ^= 1;
           i.ii_crc_hybrid = Image_CrcField(getCrc32(0xFFFFFFFFu, &i, offsetof(ImageInfo_S, ii_crc_hybrid)));
         }, false);
       },
       "parm crc err"},
      {"byte in 772..807", [](const std::string& p) { Edit(p, [](ImageInfo_S& i) { i.ii_name_hybrid[20] = 'x'; }, false); },
       "ii_crc_hybrid err"},
      {"partition data",
       [](const std::string& p) {
         std::string img = testsupport::ReadFile(p);
         img[10] ^= 0x55;
         testsupport::WriteFile(p, img);
       },
       "customer crc err"},
      {"data past the end of the file",
       [](const std::string& p) { Edit(p, [](ImageInfo_S& i) { i.ii_part[0].pi_offset = 0xFFFFF000u; }); }, "outside the file"},
      {"offset plus size wraps at 32 bits",
       [](const std::string& p) {
         Edit(p, [](ImageInfo_S& i) {
           i.ii_part[0].pi_offset = 0x10;
           i.ii_part[0].pi_datasize = 0xFFFFFFF8u;
         });
       },
       "outside the file"},
      {"unknown partition", [](const std::string& p) { Edit(p, [](ImageInfo_S& i) { std::strcpy(i.ii_part[0].pi_name, "kernel"); }); },
       "not on this device"},
      {"name without end", [](const std::string& p) { Edit(p, [](ImageInfo_S& i) { std::memset(i.ii_part[0].pi_name, 'a', 32); }); },
       "name without end"},
      {"truncated", [](const std::string& p) { testsupport::WriteFile(p, testsupport::ReadFile(p).substr(0, 60000)); }, "too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Image(data);
    c.spoil(path);
    IMAGE_CHECK_ENV_S env;
    env.model = "A4700MS";
    env.partSize = [](const char* n, uint32_t* size) { return FlashGetStartAddrByName(n, nullptr, size) == 0; };
    std::string reason;
    EXPECT_EQ(Image_Check(path.c_str(), env, nullptr, &reason), -1);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(check_upgrade_file(path.c_str()), -1);
  }
}

TEST_F(UpgradeTest, ModelRulesAndUnusedRecords) {
  // A model-specific image must name this device's model.
  EXPECT_EQ(check_upgrade_file(Image("x", "A4700MS").c_str()), 0);
  EXPECT_EQ(check_upgrade_file(Image("x", "A4700C").c_str()), -1);
  // A family image fits the five family models only.
  const std::string family = Image("x");
  EXPECT_EQ(check_upgrade_file(family.c_str()), 0);
  std::strcpy(g_azModel, "B9000");
  EXPECT_EQ(check_upgrade_file(family.c_str()), -1);
  std::strcpy(g_azModel, "A4700CS");
  EXPECT_EQ(check_upgrade_file(family.c_str()), 0);
  // A record without its flag is not looked at.
  const std::string spare = Image("x", "", "spare.bin");
  Edit(spare, [](ImageInfo_S& i) {
    i.ii_part[3].pi_flag = 0;
    std::strcpy(i.ii_part[3].pi_name, "nowhere");
    i.ii_part[3].pi_crc = 0x12345678;
  });
  Sign(spare);
  EXPECT_EQ(check_upgrade_file(spare.c_str()), 0);
}

// Every way an image can be badly signed: refused by the check, and on each delivery path with
// the flash untouched.
struct BadSignature {
  const char* what;
  std::function<void(const std::string& path)> spoil;
  const char* reason;
};
std::vector<BadSignature> BadSignatures() {
  auto sigBlock = [](const std::string& p) { return testsupport::ReadFile(p).size() - IMAGE_PARAM_SIZE + IMAGE_SIG_OFFSET; };
  auto patch = [](const std::string& p, size_t at, const std::string& bytes) {
    std::string img = testsupport::ReadFile(p);
    img.replace(at, bytes.size(), bytes);
    testsupport::WriteFile(p, img);
  };
  return {
      {"unsigned", [=](const std::string& p) { patch(p, sigBlock(p), std::string(IMAGE_SIG_BLOCK, '\0')); },
       "not signed"},
      {"signed with another key", [](const std::string& p) { UpgradeTest_SignWith(p, TestKeys().other); }, "bad signature"},
      {"changed after signing, checksums made right",
       [](const std::string& p) {
         std::string img = testsupport::ReadFile(p);
         ImageInfo_S info;
         const size_t at = img.size() - IMAGE_PARAM_SIZE;
         std::memcpy(&info, img.data() + at, sizeof info);
         info.ii_version = 0x0666;
         info.ii_crc = Image_CrcField(getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc)));
         info.ii_crc_hybrid = Image_CrcField(getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc_hybrid)));
         std::memcpy(img.data() + at, &info, sizeof info);
         testsupport::WriteFile(p, img);
       },
       "bad signature"},
      {"signature cut short",
       [=](const std::string& p) {
         const std::string img = testsupport::ReadFile(p);
         const size_t at = sigBlock(p);
         const size_t len = static_cast<uint8_t>(img[at + 4]) | (static_cast<uint8_t>(img[at + 5]) << 8);
         std::string block = img.substr(at, IMAGE_SIG_BLOCK);
         const size_t cut = len - 8;
         block[4] = static_cast<char>(cut & 0xFF);
         block[5] = static_cast<char>(cut >> 8);
         std::fill(block.begin() + 6 + static_cast<long>(cut), block.end(), '\0');
         patch(p, at, block);
       },
       "bad signature"},
      {"signature length past its block",
       [=](const std::string& p) { patch(p, sigBlock(p) + 4, std::string("\xff\x00", 2)); }, "malformed"},
  };
}

TEST_F(UpgradeTest, SignatureCheckRefusesEveryBadlySignedImage) {
  EXPECT_EQ(check_upgrade_file(Image("signed data").c_str()), 0);
  for (const BadSignature& c : BadSignatures()) {
    SCOPED_TRACE(c.what);
    const std::string path = Image("signed data");
    c.spoil(path);
    IMAGE_CHECK_ENV_S env;
    env.keyPem = TestKeys().DevicePem();
    std::string reason;
    EXPECT_EQ(Image_Check(path.c_str(), env, nullptr, &reason), -1);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(check_upgrade_file(path.c_str()), -1);
  }
}

TEST_F(UpgradeTest, BadlySignedImagesAreRefusedOnEveryPathAndTheFlashStaysUntouched) {
  const std::string before = Customer();
  for (const BadSignature& c : BadSignatures()) {
    SCOPED_TRACE(c.what);
    const std::string path = Image("an attacker's image");
    c.spoil(path);
    {  // TCP 5888: the failure reply
      Sockets s;
      SendTcp(path, s.fd[0]);
      char reply[32] = {};
      ASSERT_EQ(recv(s.fd[1], reply, sizeof reply, MSG_DONTWAIT), 24);
      EXPECT_EQ(std::string(reply, 24), "Firmware upgrade failed!");
    }
    {  // the control protocol's "update tx": the last packet is refused
      const std::string img = testsupport::ReadFile(path);
      const size_t n = 8192;
      int32_t ret = 0;
      int count = 1;
      size_t at = 0;
      for (; at + n < img.size() && ret == 0; at += n)
        ret = Image_RecvControlPacket(count++, reinterpret_cast<const uint8_t*>(img.data() + at), n);
      ASSERT_EQ(ret, 0);
      EXPECT_EQ(Image_RecvControlPacket(0x4000, reinterpret_cast<const uint8_t*>(img.data() + at), img.size() - at), -1);
    }
    {  // the web upload: "SetUpgradeFW" answers 1 and the upload is gone
      testsupport::WriteFile(root_.Host("/tmp/upgrade/fw.bin"), testsupport::ReadFile(path));
      EXPECT_EQ(MAIN_Web_handle_upgrade(), 1);
      EXPECT_FALSE(testsupport::FileExists(root_.Host("/tmp/upgrade/fw.bin")));
      EXPECT_EQ(g_upgradeimg_flag.load(), 0);
    }
    EXPECT_EQ(Customer(), before);
    EXPECT_FALSE(Marker());
    EXPECT_FALSE(Restarted());
    EXPECT_EQ(Image_GetState(), UPGRADE_IDLE);
  }
  // A well signed image still goes in afterwards.
  Sockets s;
  SendTcp(Image("the vendor's image"), s.fd[0]);
  EXPECT_EQ(Customer().substr(0, 18), "the vendor's image");
}

TEST_F(UpgradeTest, ImageChangedBetweenCheckAndWriteIsNotWritten) {
  // A web image waits for the upgrade thread; its file changes meanwhile.
  testsupport::WriteFile(root_.Host("/tmp/upgrade/fw.bin"), testsupport::ReadFile(Image("checked image")));
  ASSERT_EQ(MAIN_Web_handle_upgrade(), 0);
  const std::string waiting = root_.Host(UPGRADE_WEB_FILE);
  std::string img = testsupport::ReadFile(waiting);
  img.replace(0, 13, "swapped image");
  testsupport::WriteFile(waiting, img);
  // The partition checksum would catch this one; make it right so only the signature can.
  {
    ImageInfo_S info;
    const size_t at = img.size() - IMAGE_PARAM_SIZE;
    std::memcpy(&info, img.data() + at, sizeof info);
    info.ii_part[0].pi_crc = Image_CrcField(getCrc32(0xFFFFFFFFu, img.data(), info.ii_part[0].pi_datasize));
    info.ii_crc = Image_CrcField(getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc)));
    info.ii_crc_hybrid = Image_CrcField(getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc_hybrid)));
    std::memcpy(img.data() + at, &info, sizeof info);
    testsupport::WriteFile(waiting, img);
  }
  const std::string before = Customer();
  EXPECT_NE(upgrade_file(), 0);
  EXPECT_EQ(Customer(), before);
  EXPECT_FALSE(Marker());
}

TEST_F(UpgradeTest, BuildWithoutAKeyKeepsTheChecksumRule) {
  const std::string unsignedImage = root_.Host("/plain.bin");
  {
    const std::string path = Image("plain image");
    std::string img = testsupport::ReadFile(path);
    img.replace(img.size() - IMAGE_PARAM_SIZE + IMAGE_SIG_OFFSET, IMAGE_SIG_BLOCK, std::string(IMAGE_SIG_BLOCK, '\0'));
    testsupport::WriteFile(unsignedImage, img);
  }
  EXPECT_EQ(check_upgrade_file(unsignedImage.c_str()), -1);  // the built-in key wants a signature
  Image_SetBuiltinKey("");
  EXPECT_EQ(Image_DeviceKey(), "");
  EXPECT_EQ(check_upgrade_file(unsignedImage.c_str()), 0);  // old boards: checksums decide
  // Such a board given a key of its own in /etc takes only images signed with that key.
  std::filesystem::copy_file(TestKeys().other + ".pub", root_.Host(IMAGE_KEY_PATH));
  EXPECT_EQ(check_upgrade_file(unsignedImage.c_str()), -1);
  const std::string path = Image("other key");
  EXPECT_EQ(check_upgrade_file(path.c_str()), -1);
  Sign(path, TestKeys().other);
  EXPECT_EQ(check_upgrade_file(path.c_str()), 0);
  // The built-in key wins over the board's file.
  Image_SetBuiltinKey(TestKeys().DevicePem());
  EXPECT_EQ(check_upgrade_file(path.c_str()), -1);
}

TEST_F(UpgradeTest, TcpTransferWritesThePartitionAndRestarts) {
  std::string data(3 * 0x10000 + 123, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Sockets s;
  int32_t percent = -1;
  getUpgareStatus(&percent);
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(SendTcp(Image(data), s.fd[0]).size(), 0u);  // the reply went to the peer end
  char reply[32] = {};
  ASSERT_EQ(recv(s.fd[1], reply, sizeof reply, MSG_DONTWAIT), 24);
  EXPECT_EQ(std::string(reply, 24), "Firmware upgrade finish!");
  const std::string part = Customer();
  EXPECT_EQ(part.substr(0, data.size()), data);
  EXPECT_EQ(part.substr(data.size()), std::string(kCustomer - data.size(), '\xFF'));
  EXPECT_FALSE(Marker());
  EXPECT_TRUE(Restarted());
  getUpgareStatus(&percent);
  EXPECT_EQ(percent, 100);
  EXPECT_FALSE(testsupport::FileExists(root_.Host(UPGRADE_TCP_FILE)));
  // Once written, nothing new is taken until the restart.
  EXPECT_EQ(Image_GetState(), UPGRADE_RESTARTING);
  const uint8_t b = 0;
  EXPECT_EQ(MAIN_FUNC_TcpserverProc(s.fd[0], 0x41, &b, 1), -1);
}

TEST_F(UpgradeTest, OneTransferAtATimeAndLeavingClientsStartNothing) {
  Sockets a, b;
  const uint8_t chunk[16] = {1, 2, 3};
  // Not upgrade data: ignored.
  EXPECT_EQ(MAIN_FUNC_TcpserverProc(a.fd[0], 0x01, chunk, 16), 0);
  EXPECT_EQ(Image_GetState(), UPGRADE_IDLE);
  // A client that leaves does not start an image (it used to truncate a transfer).
  const uint8_t zeros[32] = {};
  EXPECT_EQ(MAIN_FUNC_TcpserverProc(b.fd[0], 255, zeros, 32), 0);
  EXPECT_EQ(Image_GetState(), UPGRADE_IDLE);
  ASSERT_EQ(MAIN_FUNC_TcpserverProc(a.fd[0], 0x41, chunk, 16), 0);
  // Another client, the control channel and the web hand-over are refused meanwhile.
  EXPECT_EQ(MAIN_FUNC_TcpserverProc(b.fd[0], 0x41, chunk, 16), -1);
  EXPECT_EQ(MAIN_FUNC_TcpserverProc(b.fd[0], 0x40, chunk, 16), -1);
  EXPECT_EQ(MAIN_FUNC_TcpserverProc(b.fd[0], 255, zeros, 32), 0);
  EXPECT_EQ(Image_RecvControlPacket(1, chunk, 16), -1);
  testsupport::WriteFile(root_.Host("/tmp/upgrade/fw.bin"), testsupport::ReadFile(Image("w")));
  EXPECT_EQ(MAIN_Web_handle_upgrade(), 1);
  EXPECT_TRUE(testsupport::FileExists(root_.Host("/tmp/upgrade/fw.bin")));
  ASSERT_EQ(MAIN_FUNC_TcpserverProc(a.fd[0], 0x40, chunk, 16), 0);
  EXPECT_EQ(testsupport::ReadFile(root_.Host(UPGRADE_TCP_FILE)).size(), 32u);
  // The owner leaves: its unfinished image goes, and others may start.
  EXPECT_EQ(MAIN_FUNC_TcpserverProc(a.fd[0], 255, zeros, 32), 0);
  EXPECT_FALSE(testsupport::FileExists(root_.Host(UPGRADE_TCP_FILE)));
  EXPECT_EQ(Image_RecvControlPacket(1, chunk, 16), 0);
  // A chunk with another magic is refused and changes nothing.
  UpdatePacket_S bad{0xEFFF, UPDATE_FLAG_MORE, 1, 16, chunk};
  EXPECT_EQ(ImageRecv(&bad), -1);
  EXPECT_EQ(testsupport::ReadFile(root_.Host(UPGRADE_CONTROL_FILE)).size(), 16u);
}

// Sends one byte of upgrade data every `paceMs` from `client` until the device refuses one;
// how long the slot was held, or -1 if it never let go within `limitMs`.
int64_t TrickleUntilRefused(int client, int paceMs, int limitMs) {
  const auto t0 = std::chrono::steady_clock::now();
  const uint8_t b = 0x5A;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(limitMs)) {
    if (MAIN_FUNC_TcpserverProc(client, 0x40, &b, 1) != 0)
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));  // the peer's pace
  }
  return -1;
}

TEST_F(UpgradeTest, TricklingSenderLosesTheSlotAndARealUpgradeGetsIt) {
  UPGRADE_LIMITS_S& l = upgrade_limits();
  l.u32RateWindowMs = 300;
  l.u32RateGraceMs = 100;
  l.u32MinRateBytesPerS = 64 * 1024;
  const uint8_t chunk[16] = {};
  {  // one byte now and then: dropped at the end of its first rate window
    Sockets a;
    ASSERT_EQ(MAIN_FUNC_TcpserverProc(a.fd[0], 0x41, chunk, 16), 0);
    const int64_t held = TrickleUntilRefused(a.fd[0], 20, 5000);
    ASSERT_GE(held, 0) << "the trickler kept the slot";
    EXPECT_GE(held, 250);
    EXPECT_EQ(Image_GetState(), UPGRADE_IDLE);
    EXPECT_FALSE(testsupport::FileExists(root_.Host(UPGRADE_TCP_FILE)));
  }
  {  // a trickler holding the slot gives way to a new sender once past its grace time
    Sockets a, b;
    ASSERT_EQ(MAIN_FUNC_TcpserverProc(a.fd[0], 0x41, chunk, 16), 0);
    EXPECT_EQ(MAIN_FUNC_TcpserverProc(b.fd[0], 0x41, chunk, 16), -1);  // still in its grace time
    ASSERT_TRUE(WaitFor([&] { return MAIN_FUNC_TcpserverProc(b.fd[0], 0x41, chunk, 16) == 0; }, 5000));
    EXPECT_EQ(MAIN_FUNC_TcpserverProc(a.fd[0], 0x40, chunk, 16), -1);
    // The real upgrade completes.
    Image_ClearState();
    Sockets c;
    SendTcp(Image("real upgrade"), c.fd[0]);
    EXPECT_EQ(Customer().substr(0, 12), "real upgrade");
  }
}

TEST_F(UpgradeTest, SenderKeepingTheRateKeepsTheSlotUntilItsDeadline) {
  UPGRADE_LIMITS_S& l = upgrade_limits();
  l.u32RateWindowMs = 200;
  l.u32RateGraceMs = 50;
  l.u32MinRateBytesPerS = 1024;
  l.u32DeadlineMs = 1000;
  Sockets a, b;
  const std::vector<uint8_t> block(4096, 1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(MAIN_FUNC_TcpserverProc(a.fd[0], 0x41, block.data(), block.size()), 0);
  // 4 KiB every 20 ms is well above the rate: others are refused, until the deadline ends it.
  int32_t ret = 0;
  bool othersRefused = true;
  while (ret == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the peer's pace
    ret = MAIN_FUNC_TcpserverProc(a.fd[0], 0x40, block.data(), block.size());
    if (ret == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(800))
      othersRefused = othersRefused && MAIN_FUNC_TcpserverProc(b.fd[0], 0x41, block.data(), 1) == -1;
  }
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(ret, -1);
  EXPECT_TRUE(othersRefused);
  EXPECT_GE(held, 1000);
  EXPECT_LT(held, 10000);
  EXPECT_EQ(Image_GetState(), UPGRADE_IDLE);
  // The upgrade thread's pass drops an expired transfer without a chunk arriving.
  l.u32DeadlineMs = 100;
  ASSERT_EQ(MAIN_FUNC_TcpserverProc(b.fd[0], 0x41, block.data(), block.size()), 0);
  ASSERT_TRUE(WaitFor([] { Image_ReapIdle(); return Image_GetState() == UPGRADE_IDLE; }, 5000));
}

TEST_F(UpgradeTest, ControlChunksMustComeInSequence) {
  const std::string img = testsupport::ReadFile(Image(std::string(9000, 'k')));
  const size_t n = 1024;
  ASSERT_EQ(Image_RecvControlPacket(1, reinterpret_cast<const uint8_t*>(img.data()), n), 0);
  ASSERT_EQ(Image_RecvControlPacket(2, reinterpret_cast<const uint8_t*>(img.data() + n), n), 0);
  EXPECT_EQ(Image_RecvControlPacket(2, reinterpret_cast<const uint8_t*>(img.data() + n), n), -1);  // repeated
  EXPECT_EQ(Image_RecvControlPacket(4, reinterpret_cast<const uint8_t*>(img.data() + 2 * n), n), -1);  // skipped one
  EXPECT_EQ(Image_RecvControlPacket(0, nullptr, 0), -1);
  int count = 3;
  size_t at = 2 * n;
  for (; at + n < img.size(); at += n) ASSERT_EQ(Image_RecvControlPacket(count++, reinterpret_cast<const uint8_t*>(img.data() + at), n), 0);
  ASSERT_EQ(Image_RecvControlPacket(0x4000, reinterpret_cast<const uint8_t*>(img.data() + at), img.size() - at), 0);
  EXPECT_EQ(Customer().substr(0, 9000), std::string(9000, 'k'));
}

TEST_F(UpgradeTest, ReceivedImageIsCappedAtTheFlashSize) {
  const std::vector<uint8_t> block(4 * 1024 * 1024, 0);
  ASSERT_EQ(Image_RecvControlPacket(1, block.data(), block.size()), 0);
  int32_t ret = 0;
  for (int i = 2; i <= 9 && ret == 0; ++i) ret = Image_RecvControlPacket(i, block.data(), block.size());
  EXPECT_EQ(ret, -1);
  EXPECT_FALSE(testsupport::FileExists(root_.Host(UPGRADE_CONTROL_FILE)));
  EXPECT_EQ(Image_GetState(), UPGRADE_IDLE);
}

TEST_F(UpgradeTest, WebImageGoesThroughTheUpgradeThread) {
  // A bad file is removed; no image means 1.
  testsupport::WriteFile(root_.Host("/tmp/upgrade/bad.bin"), std::string(70000, 'z'));
  EXPECT_EQ(MAIN_Web_handle_upgrade(), 1);
  EXPECT_FALSE(testsupport::FileExists(root_.Host("/tmp/upgrade/bad.bin")));
  testsupport::WriteFile(root_.Host("/tmp/upgrade/fw.bin"), testsupport::ReadFile(Image("web image")));
  ASSERT_EQ(MAIN_Web_handle_upgrade(), 0);
  EXPECT_EQ(g_upgradeimg_flag.load(), 1);
  // Chunk channels wait while a web image waits.
  const uint8_t b = 0;
  EXPECT_EQ(Image_RecvControlPacket(1, &b, 1), -1);
  ASSERT_EQ(MAIN_UpgradeThread_start(), 0);
  const bool done = WaitFor([] { return g_upgradeimg_flag.load() == 2; }, 10000);
  MAIN_UpgradeThread_Stop();
  ASSERT_TRUE(done);
  EXPECT_EQ(Customer().substr(0, 9), "web image");
  // Through the thread the device stops feeding a 3 s watchdog instead of restarting at once.
  EXPECT_EQ(g_wdtkeepalive_flag.load(), 1);
  EXPECT_EQ(g_timeouts.back(), 3);
  EXPECT_FALSE(Marker());
}

TEST_F(UpgradeTest, FlashErrorKeepsTheMarkerAndReportsFailure) {
  Flash_SetEraseFn(FailingErase);
  Sockets s;
  SendTcp(Image("data that cannot be written"), s.fd[0]);
  char reply[32] = {};
  ASSERT_EQ(recv(s.fd[1], reply, sizeof reply, MSG_DONTWAIT), 24);
  EXPECT_EQ(std::string(reply, 24), "Firmware upgrade failed!");
  EXPECT_TRUE(Marker());
  EXPECT_FALSE(Restarted());
  EXPECT_EQ(MAIN_Check_Update_Status(), -1);
  // The device stays usable: a later image that is written clears the marker.
  Flash_SetEraseFn(nullptr);
  EXPECT_EQ(Image_GetState(), UPGRADE_IDLE);
  Sockets t;
  SendTcp(Image("second try"), t.fd[0]);
  EXPECT_FALSE(Marker());
  EXPECT_EQ(Customer().substr(0, 10), "second try");
}

}  // namespace

namespace {

TEST_F(UpgradeTest, ParameterAreaKeepsTheDeviceIdentity) {
  // The device's serial number and MAC address live in the parameter area.
  std::string param = testsupport::ReadFile(root_.Host("/dev/mtd2"));
  std::memcpy(param.data() + offsetof(ImageInfo_S, ii_sn), "SN-0042", 8);
  std::memcpy(param.data() + offsetof(ImageInfo_S, ii_mac), "02:00:00:00:00:42", 18);
  testsupport::WriteFile(root_.Host("/dev/mtd2"), param);
  ImageInfo_S incoming{};
  incoming.ii_magic = IMAGE_MAGIC;
  std::strcpy(incoming.ii_sn, "FROM-IMAGE");
  std::strcpy(incoming.ii_name_hybrid, IMAGE_NAME_HYBRID);
  std::string area(4096, '\0');
  std::memcpy(area.data(), &incoming, sizeof incoming);
  const std::string img = ParamImage(area);
  Sockets s;
  SendTcp(img, s.fd[0]);
  ASSERT_TRUE(Restarted());
  const std::string now = testsupport::ReadFile(root_.Host("/dev/mtd2"));
  EXPECT_STREQ(now.data() + offsetof(ImageInfo_S, ii_sn), "SN-0042");
  EXPECT_STREQ(now.data() + offsetof(ImageInfo_S, ii_mac), "02:00:00:00:00:42");
  EXPECT_STREQ(now.data() + offsetof(ImageInfo_S, ii_name_hybrid), IMAGE_NAME_HYBRID);
  EXPECT_EQ(now.substr(sizeof incoming, 4096 - sizeof incoming), area.substr(sizeof incoming));
}

}  // namespace

namespace {

// An image that carries the parameter area, on a board with both copies, with the power cut at
// each erase and program of its write: the next start reads the device's serial number and MAC
// address and a whole description (the old one until the first copy is written, then the new).
TEST_F(UpgradeTest, PowerCutWhileAnImageWritesTheParameterAreaKeepsTheIdentity) {
  ImageInfo_S installed{};
  installed.ii_magic = IMAGE_MAGIC;
  installed.ii_version = 0x0100;
  std::strcpy(installed.ii_sn, "SN-0042");
  std::strcpy(installed.ii_mac, "02:00:00:00:00:42");
  std::strcpy(installed.ii_name_hybrid, IMAGE_NAME_HYBRID);
  ImageInfo_S incoming = installed;
  incoming.ii_version = 0x0777;
  std::strcpy(incoming.ii_sn, "FROM-IMAGE");
  std::memset(incoming.ii_mac, 0, sizeof incoming.ii_mac);
  std::string area(0x10000, '\xFF');
  std::memcpy(area.data(), &incoming, sizeof incoming);
  const std::string img = ParamImage(area);

  auto twoCopies = [&] {
    FlashDestroy();
    testsupport::WriteFile(root_.Host("/proc/mtd"),
                           "dev:    size   erasesize  name\n"
                           "mtd0: 01f00000 00010000 \"rootfs\"\n"
                           "mtd1: 000e0000 00010000 \"customer\"\n"
                           "mtd2: 00010000 00010000 \"param_b\"\n"
                           "mtd3: 00010000 00010000 \"param\"\n");
    testsupport::WriteFile(root_.Host("/dev/mtd1"), std::string(0xE0000, '\xFF'));
    testsupport::WriteFile(root_.Host("/dev/mtd2"), std::string(0x10000, '\xFF'));
    std::string a(0x10000, '\xFF');
    std::memcpy(a.data(), &installed, sizeof installed);
    testsupport::WriteFile(root_.Host("/dev/mtd3"), a);
    ASSERT_EQ(FlashInit(), 0);
  };
  for (int cut = 1; cut <= 5; ++cut) {  // 5: not cut at all
    SCOPED_TRACE("cut at operation " + std::to_string(cut));
    twoCopies();
    Image_ClearState();
    flashcut::Arm(cut);
    Sockets s;
    SendTcp(img, s.fd[0]);
    flashcut::Disarm();
    FlashDestroy();  // power back: a new start reads the flash afresh
    ASSERT_EQ(FlashInit(), 0);
    std::vector<uint8_t> now;
    {
      std::lock_guard<std::mutex> lock(Flash_Lock());
      PARAM_COPY_INFO_S info;
      ASSERT_TRUE(Param_Read(now, &info));
      EXPECT_GE(info.copy, 0);
    }
    ImageInfo_S got;
    std::memcpy(&got, now.data(), sizeof got);
    EXPECT_STREQ(got.ii_sn, "SN-0042");
    EXPECT_STREQ(got.ii_mac, "02:00:00:00:00:42");
    EXPECT_STREQ(got.ii_name_hybrid, IMAGE_NAME_HYBRID);
    EXPECT_EQ(got.ii_version, cut <= 2 ? 0x0100u : 0x0777u);
    EXPECT_EQ(Restarted(), cut == 5);
  }
}

}  // namespace
