// Serial driver and links on a pseudo-terminal standing in for /dev/ttyS2: line settings, open
// once, whole writes to a slow reader, bounded writes to a port nobody reads, and a reopen that
// never lets a writer touch a stale descriptor number.
#include "serial/uart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/main.h"
#include "core/records.h"
#include "serial/main_uart.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class UartTest : public ::testing::Test {
 protected:
  void TearDown() override {
    MAIN_Uart_DeInit(&g_stMainServerAttr.stHalAttr.stUartA);
    UartClose(2);
  }
  termios LineSettings() {
    termios t{};
    tcgetattr(pty_.held(), &t);
    return t;
  }
  std::string Drain(size_t want, int ms) { return pty_.Read(want, ms); }

  testsupport::TempBoardRoot root_;
  // Stands in for /dev/ttyS2; kept up while the device closes and reopens its end.
  testsupport::PseudoTerminal pty_{root_, "/dev/ttyS2"};
};

TEST_F(UartTest, OpensOnceAndRefusesUnknownDevices) {
  const int fd = UartOpen(2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(UartOpen(2), fd);
  EXPECT_EQ(UartOpen(4), -1);
  EXPECT_EQ(UartOpen(-1), -1);
  EXPECT_EQ(UartOpen(3), -1);  // no such device on this board root
  // Never the controlling terminal, never blocking.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

// True when a speed set on the pseudo-terminal reads back unchanged. qemu-user (the armhf
// stage's emulator) translates only some of the high speeds between the guest's terminal
// settings and the host's: 576000 and 921600 come back as 0 there, while a serial port takes
// them.
bool PtyCarries(int fd, speed_t speed) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  const termios before = t;
  cfsetospeed(&t, speed);
  cfsetispeed(&t, speed);
  termios back{};
  const bool ok = tcsetattr(fd, TCSANOW, &t) == 0 && tcgetattr(fd, &back) == 0 && cfgetospeed(&back) == speed;
  tcsetattr(fd, TCSANOW, &before);
  return ok;
}

TEST_F(UartTest, AppliesLineSettings) {
  // The highest speed of the table, or 460800 where the terminal cannot hold it.
  const bool top = PtyCarries(pty_.held(), B921600);
  const int32_t highIndex = top ? 14 : 12;
  const speed_t high = top ? B921600 : B460800;
  if (!top) std::printf("this terminal does not hold 921600 bit/s (emulated?): 460800 checked instead\n");
  const struct {
    UART_ATTR_S attr;
    speed_t speed;
    bool cstopb;
  } kCases[] = {
      {{10, 8, 0, 0}, B115200, false},
      {{6, 7, 2, 2}, B9600, true},
      {{0, 8, 1, 0}, B300, false},
      {{highIndex, 8, 0, 0}, high, false},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(UartSetAttribute(2, &c.attr), 0);
    const termios t = LineSettings();
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.attr.enBaud;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb) << c.attr.enBaud;
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    UART_ATTR_S applied;
    ASSERT_TRUE(Uart_AppliedAttr(2, &applied));
    EXPECT_EQ(applied.enBaud, c.attr.enBaud);
  }
  // An index outside the table keeps the speed; the call still succeeds.
  const UART_ATTR_S odd{15, 8, 3, 0};
  EXPECT_EQ(UartSetAttribute(2, &odd), 0);
  const termios t = LineSettings();
  EXPECT_EQ(cfgetospeed(&t), high);
}

TEST_F(UartTest, AShortWriteIsCompleted) {
  ASSERT_GE(UartOpen(2), 0);
  // Far more than the line's buffer: the writer waits for the reader and sends it all, in order.
  std::string data;
  for (int i = 0; i < 40000; ++i) data += static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] { got = Drain(data.size(), 10000); });
  EXPECT_EQ(UartSend(2, data.data(), static_cast<int32_t>(data.size())), 0);
  reader.join();
  EXPECT_EQ(got, data);
}

TEST_F(UartTest, WritesToAPortNobodyReadsAreBounded) {
  ASSERT_GE(UartOpen(2), 0);
  const std::string data(200000, 'x');
  const auto t0 = Clock::now();
  EXPECT_EQ(UartSend(2, data.data(), static_cast<int32_t>(data.size())), -1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_LT(ms, 3000);
  // The short-wait writer gives up within a few tens of milliseconds.
  const auto t1 = Clock::now();
  EXPECT_LT(Uart_WriteTimed(2, data.data(), data.size(), 10), static_cast<int32_t>(data.size()));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count(), 500);
}

TEST_F(UartTest, AClosedPortNumberIsNeverWrittenThrough) {
  const int fd = UartOpen(2);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(UartClose(2), 0);
  // The number is free again and the next file the process opens takes it.
  const std::string other = root_.Host("/tmp/other");
  const int reused = open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(reused, fd);
  EXPECT_EQ(Uart_WriteTimed(2, "stale", 5, 10), -1);
  EXPECT_EQ(Uart_WriteSome(2, "stale", 5), -1);
  char buf[8];
  EXPECT_EQ(UartRecv(2, buf, sizeof buf), -1);
  EXPECT_EQ(testsupport::ReadFile(other), "");
  close(reused);
}

TEST_F(UartTest, ReopenUnderConcurrentWriters) {
  MAIN_UART_S& u = g_stMainServerAttr.stHalAttr.stUartA;
  u = MAIN_UART_S{};
  u.s32UartDev = 2;
  u.s32Fd = -1;
  u.stAttr = {10, 8, 0, 0};
  ASSERT_EQ(MAIN_Uart_Init(&u), 0);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) Drain(1 << 20, 50);
  });
  std::thread writer([&] {
    while (!stop) {
      MAIN_Uart_SendData(&u, "0123456789", 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // A settings change reaches the port through a reopen while the writer keeps going.
  u.stAttr.enBaud = 6;
  EXPECT_TRUE(MAIN_Uart_SettingsPending());
  EXPECT_EQ(MAIN_Uart_Restart(), 0);
  EXPECT_FALSE(MAIN_Uart_SettingsPending());
  const termios t = LineSettings();
  EXPECT_EQ(cfgetospeed(&t), B9600);
  stop = true;
  writer.join();
  drain.join();
  EXPECT_EQ(MAIN_Uart_Fd(&u), Uart_Fd(2));
  EXPECT_NE(u.pu8CmdBuf, nullptr);
}

TEST(UartDefaults, StoredSettingsAreCorrected) {
  const struct {
    uint32_t baud, databits, stopbits;
    int32_t enBaud, dataBits, stopCode;
    uint32_t storedBaud, storedData, storedStop;
  } kCases[] = {
      {250000, 8, 1, 10, 8, 0, 115200, 8, 1},
      {9600, 9, 2, 6, 8, 2, 9600, 8, 2},
      {57600, 5, 3, 9, 5, 0, 57600, 5, 1},
  };
  for (const auto& c : kCases) {
    g_stConfigAttr.stSerialAttr = {c.baud, c.databits, 2, c.stopbits};
    MAIN_Hal_DefConifg();
    const UART_ATTR_S& a = g_stMainServerAttr.stHalAttr.stUartA.stAttr;
    EXPECT_EQ(a.enBaud, c.enBaud) << c.baud;
    EXPECT_EQ(a.s32DataBits, c.dataBits) << c.baud;
    EXPECT_EQ(a.enParity, 2) << c.baud;
    EXPECT_EQ(a.enStopBits, c.stopCode) << c.baud;
    EXPECT_EQ(g_stConfigAttr.stSerialAttr.u32Baudrate, c.storedBaud);
    EXPECT_EQ(g_stConfigAttr.stSerialAttr.u32Databits, c.storedData);
    EXPECT_EQ(g_stConfigAttr.stSerialAttr.u32Stopbits, c.storedStop);
  }
}

}  // namespace
