// The I2C socket server against the encoder's I2C facade (virtual-board backend) and against
// raw clients that break the wire format.
#include "tools/hwmodels/i2c_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/i2c.h"
#include "platform/sim/i2c_wire.h"
#include "support/test_support.h"
#include "tools/hwmodels/faulty_bus.h"
#include "tools/hwmodels/it6616_model.h"

namespace {

namespace wire = platform::i2cwire;
using testsupport::FileExists;
using testsupport::TempBoardRoot;

// Plain registers behind one 7-bit address; register 0xFF refuses writes.
class MapBus : public hwmodels::I2cBusModel {
 public:
  static constexpr uint8_t ADDR = 0x50;
  bool Read(uint8_t addr, uint8_t reg, uint8_t& v) override {
    std::lock_guard<std::mutex> lock(m_);
    if (addr != ADDR) return false;
    v = regs_[reg];
    return true;
  }
  bool Write(uint8_t addr, uint8_t reg, uint8_t v) override {
    std::lock_guard<std::mutex> lock(m_);
    if (addr != ADDR || reg == 0xFF) return false;
    regs_[reg] = v;
    return true;
  }

 private:
  std::mutex m_;
  uint8_t regs_[256] = {};
};

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class I2cServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.Start(root_.Host("/dev/i2c-1")), 0); }
  TempBoardRoot root_;
  MapBus bus_;
  hwmodels::I2cServer server_{bus_};
};

TEST_F(I2cServerTest, FacadeReadsAndWritesThroughTheSocket) {
  const int fd = platform::I2cOpen(1);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::I2cSetSlave(fd, MapBus::ADDR), 0);
  for (int r = 0; r < 255; r += 51) {
    ASSERT_EQ(platform::I2cWriteReg(fd, MapBus::ADDR, static_cast<uint8_t>(r), static_cast<uint8_t>(r ^ 0xA5)), 0);
  }
  for (int r = 0; r < 255; r += 51) {
    uint8_t v = 0;
    ASSERT_EQ(platform::I2cReadReg(fd, MapBus::ADDR, static_cast<uint8_t>(r), &v), 0);
    EXPECT_EQ(v, static_cast<uint8_t>(r ^ 0xA5));
  }

  // No chip at the address, or a register that refuses: no acknowledge, value 0.
  uint8_t v = 0x55;
  errno = 0;
  EXPECT_EQ(platform::I2cReadReg(fd, 0x48, 0x00, &v), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(platform::I2cWriteReg(fd, MapBus::ADDR, 0xFF, 1), -1);
  EXPECT_EQ(errno, ENXIO);
  // The connection survives refusals.
  EXPECT_EQ(platform::I2cReadReg(fd, MapBus::ADDR, 51, &v), 0);
  EXPECT_EQ(v, 51 ^ 0xA5);
  EXPECT_EQ(platform::I2cClose(fd), 0);

  // A bus nobody serves behaves like a bus without the chip.
  errno = 0;
  EXPECT_EQ(platform::I2cOpen(0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(I2cServerTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    wire::Request req;
  };
  const Case cases[] = {
      {"bad magic", {0x00, wire::OP_READ, MapBus::ADDR, 0, 0, 0, {}}},
      {"unknown operation", {wire::MAGIC, 7, MapBus::ADDR, 0, 0, 0, {}}},
      {"address above 7 bits", {wire::MAGIC, wire::OP_WRITE, 0x90, 0, 0, 0, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(root_.Host("/dev/i2c-1"));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, &c.req, sizeof c.req, 0), static_cast<ssize_t>(sizeof c.req));
    wire::Reply rep{};
    ASSERT_EQ(recv(fd, &rep, sizeof rep, MSG_WAITALL), static_cast<ssize_t>(sizeof rep));
    EXPECT_EQ(rep.u8Magic, wire::MAGIC);
    EXPECT_EQ(rep.u8Status, wire::STATUS_BAD);
    char b;
    EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "server closes after a malformed request";
    close(fd);
  }
  // The bus itself is unharmed: a write to 0xFF was never attempted by the bad-address case.
  const int fd = platform::I2cOpen(1);
  ASSERT_GE(fd, 0);
  uint8_t v = 1;
  EXPECT_EQ(platform::I2cReadReg(fd, MapBus::ADDR, 0, &v), 0);
  EXPECT_EQ(v, 0);
  platform::I2cClose(fd);
}

TEST_F(I2cServerTest, RequestsSplitAcrossWritesAreReassembled) {
  const int fd = Connect(root_.Host("/dev/i2c-1"));
  ASSERT_GE(fd, 0);
  const wire::Request w{wire::MAGIC, wire::OP_WRITE, MapBus::ADDR, 0x10, 0x42, 7, {}};
  const wire::Request r{wire::MAGIC, wire::OP_READ, MapBus::ADDR, 0x10, 0, 8, {}};
  uint8_t bytes[16];
  std::memcpy(bytes, &w, 8);
  std::memcpy(bytes + 8, &r, 8);
  // 3 bytes, a pause, then the rest with the second request in the same write.
  ASSERT_EQ(send(fd, bytes, 3, 0), 3);
  usleep(20000);
  ASSERT_EQ(send(fd, bytes + 3, 13, 0), 13);
  wire::Reply rep[2]{};
  ASSERT_EQ(recv(fd, rep, sizeof rep, MSG_WAITALL), static_cast<ssize_t>(sizeof rep));
  EXPECT_EQ(rep[0].u8Status, wire::STATUS_ACK);
  EXPECT_EQ(rep[1].u8Status, wire::STATUS_ACK);
  EXPECT_EQ(rep[1].u8Value, 0x42);
  EXPECT_EQ(rep[0].u8Seq, 7) << "each reply carries its request's number";
  EXPECT_EQ(rep[1].u8Seq, 8);
  close(fd);
}

TEST_F(I2cServerTest, ClientsAreServedIndependently) {
  constexpr int CLIENTS = 4;
  constexpr int ROUNDS = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < CLIENTS; ++c) {
    threads.emplace_back([&, c] {
      const int fd = platform::I2cOpen(1);
      if (fd < 0) {
        ++failures;
        return;
      }
      const uint8_t reg = static_cast<uint8_t>(0x20 + c);
      for (int i = 0; i < ROUNDS; ++i) {
        uint8_t v = 0;
        if (platform::I2cWriteReg(fd, MapBus::ADDR, reg, static_cast<uint8_t>(i)) != 0 ||
            platform::I2cReadReg(fd, MapBus::ADDR, reg, &v) != 0 || v != static_cast<uint8_t>(i)) {
          ++failures;
        }
      }
      platform::I2cClose(fd);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(I2cServerLifecycle, StopRemovesTheSocketAndStartNeverRemovesOtherFiles) {
  TempBoardRoot root;
  MapBus bus;
  const std::string path = root.Host("/dev/i2c-1");
  {
    hwmodels::I2cServer server(bus);
    ASSERT_EQ(server.Start(path), 0);
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ(server.Start(path), -1) << "already running";
    server.Stop();
    EXPECT_FALSE(FileExists(path));
    // A socket left behind by a server that died is replaced.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(stale);
    ASSERT_TRUE(FileExists(path));
    ASSERT_EQ(server.Start(path), 0);
    const int fd = platform::I2cOpen(1);
    EXPECT_GE(fd, 0);
    if (fd >= 0) platform::I2cClose(fd);
  }
  EXPECT_FALSE(FileExists(path));

  testsupport::WriteFile(path, "not a socket");
  hwmodels::I2cServer server(bus);
  EXPECT_EQ(server.Start(path), -1);
  EXPECT_EQ(testsupport::ReadFile(path), "not a socket");
}

}  // namespace

namespace {

// The receiver model answering one register late, past the host's reply time-out: the host
// fails that one transfer, and every later reply still belongs to its own request.
TEST(I2cReplyNumbering, LateReplyAfterATimeOutNeverShiftsLaterReplies) {
  TempBoardRoot root;
  hwmodels::It6616Model chip;
  hwmodels::FaultyBus bus(chip);
  hwmodels::I2cServer server(bus);
  ASSERT_EQ(server.Start(root.Host("/dev/i2c-1")), 0);
  setenv("ENCODER_I2C_TIMEOUT_MS", "150", 1);
  const int fd = platform::I2cOpen(1);
  unsetenv("ENCODER_I2C_TIMEOUT_MS");
  ASSERT_GE(fd, 0);
  constexpr uint8_t kId[4] = {0x54, 0x49, 0x16, 0x66};  // chip ID in 0x00-0x03
  bus.InjectDelay(hwmodels::It6616Model::ADDR7_HDMI, 0x01, 500);
  uint8_t v = 0;
  ASSERT_EQ(platform::I2cReadReg(fd, hwmodels::It6616Model::ADDR7_HDMI, 0x00, &v), 0);
  EXPECT_EQ(v, kId[0]);
  EXPECT_EQ(platform::I2cReadReg(fd, hwmodels::It6616Model::ADDR7_HDMI, 0x01, &v), -1) << "timed out";
  EXPECT_EQ(errno, ETIMEDOUT);
  // While the chip is still busy the next transfers may time out too; once it answers, the
  // late replies are passed over and each transfer gets its own register.
  int attempts = 0;
  while (platform::I2cReadReg(fd, hwmodels::It6616Model::ADDR7_HDMI, 0x02, &v) != 0 && ++attempts < 40) {
  }
  ASSERT_LT(attempts, 40);
  EXPECT_EQ(v, kId[2]);
  for (int round = 0; round < 3; ++round) {
    for (uint8_t r = 0; r < 4; ++r) {
      ASSERT_EQ(platform::I2cReadReg(fd, hwmodels::It6616Model::ADDR7_HDMI, r, &v), 0) << int(r);
      EXPECT_EQ(v, kId[r]) << "register " << int(r) << " round " << round;
    }
  }
  platform::I2cClose(fd);
}

}  // namespace
