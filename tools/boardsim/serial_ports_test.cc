// The virtual serial lines: the links in the board directory, bytes both ways at the rate the
// device set, and the settings the board reports.
#include "tools/boardsim/serial_ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFor(int fd, size_t want, int ms) {
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

int OpenRaw(const std::string& path, speed_t speed) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

class SerialPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bs-serial-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ports_ = std::make_unique<boardsim::SerialPorts>(dir_);
    ports_->Start();
  }
  void TearDown() override {
    ports_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<boardsim::SerialPorts> ports_;
};

TEST_F(SerialPortsTest, BytesCrossTheLineAtItsRate) {
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/dev/ttyS1"));
  const int board = OpenRaw(dir_ + "/dev/ttyS2", B115200);
  const int pc = OpenRaw(ports_->PcPath(), B115200);
  ASSERT_GE(board, 0);
  ASSERT_GE(pc, 0);
  ASSERT_EQ(write(pc, "hello\r", 6), 6);
  EXPECT_EQ(ReadFor(board, 6, 2000), "hello\r");
  // 1152 characters at 115200 baud (8N1) take 100 ms on the wire.
  const std::string block(1152, 'x');
  const auto t0 = Clock::now();
  ASSERT_EQ(write(board, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  EXPECT_EQ(ReadFor(pc, block.size(), 3000), block);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(ms, 95);
  EXPECT_LT(ms, 1000);
  // The device sets 9600 baud and two stop bits: the line shows it and slows down.
  termios t{};
  tcgetattr(board, &t);
  cfsetospeed(&t, B9600);
  cfsetispeed(&t, B9600);
  t.c_cflag |= CSTOPB;
  tcsetattr(board, TCSANOW, &t);
  EXPECT_NE(ports_->StatusJson().find("\"rs232\": {\"line\": {\"baud\": 9600, \"stopbits\": 2}"), std::string::npos)
      << ports_->StatusJson();
  const auto t1 = Clock::now();
  ASSERT_EQ(write(board, block.data(), 96), 96);
  EXPECT_EQ(ReadFor(pc, 96, 3000), block.substr(0, 96));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count(), 100);  // 11 bits a character
  close(pc);
  close(board);
}

TEST_F(SerialPortsTest, NobodyAtThePcEndLosesBytesWithoutStallingTheBoard) {
  const int board = OpenRaw(dir_ + "/dev/ttyS2", B921600);
  const std::string block(4096, 'y');
  for (int i = 0; i < 8; ++i) {
    pollfd p{board, POLLOUT, 0};
    ASSERT_GT(poll(&p, 1, 3000), 0) << "the line stopped taking the board's bytes";
    ASSERT_GT(write(board, block.data(), block.size()), 0);
  }
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (ports_->StatusJson().find("\"dropped\": 0,") != std::string::npos && Clock::now() < end) {
    usleep(20000);
  }
  EXPECT_EQ(ports_->StatusJson().find("\"dropped\": 0,"), std::string::npos) << ports_->StatusJson();
  close(board);
}

}  // namespace
