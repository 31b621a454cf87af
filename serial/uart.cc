// Serial port driver (see uart.h).
#include "serial/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/log.h"
#include "platform/board_root.h"

namespace {

// Open, close and attribute changes take life exclusively, while reads and writes share it. So a
// close waits for I/O in progress, and no call uses a closed descriptor number.
struct UartDev {
  std::shared_mutex life;  // shared: a read or write in progress; exclusive: open, close
  std::mutex write;        // one writer at a time, so texts never interleave
  // The descriptor is atomic so that Uart_Fd and the quick open checks can read it without the
  // lock.
  std::atomic<int32_t> fd{-1};
  // These are the attributes of the last successful UartSetAttribute; they count only while
  // haveApplied is true, which open and close clear.
  UART_ATTR_S applied{};
  bool haveApplied = false;
};

// The array is indexed by device number, which is also the N in /dev/ttySN.
UartDev g_uart[UART_DEV_MAX];

// This list runs parallel to kBauds and to the settings' baud table, so one enBaud indexes all
// three.
constexpr speed_t kSpeeds[] = {B300,   B600,   B1200,   B1800,   B2400,   B4800,   B9600,  B19200,
                               B38400, B57600, B115200, B230400, B460800, B576000, B921600};
constexpr uint32_t kBauds[] = {300,   600,   1200,   1800,   2400,   4800,   9600,   19200,
                               38400, 57600, 115200, 230400, 460800, 576000, 921600};
constexpr int32_t kSpeedCount = static_cast<int32_t>(sizeof kBauds / sizeof kBauds[0]);

bool ValidDev(int32_t dev) {
  if (dev < 0 || dev >= UART_DEV_MAX) {
    MAIN_LOG("[%s]: s32UartDev(%d) failed!\n", dev);
    return false;
  }
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until the descriptor takes data. 1 ready, 0 time-out, -1 error.
int WaitWritable(int fd, int32_t waitMs) {
  // Only an interrupted poll is retried, at most six times with the full wait each; POLLERR or
  // POLLNVAL counts as an error.
  for (int tries = 0; tries < 6; ++tries) {
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, waitMs);
    if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) != 0 ? -1 : 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    MAIN_LOG("[%s]: %s: ret %d errno %d EINTR %d\n", "fd_wait_writeable", r, errno, EINTR);
  }
  return -1;
}

// Writes with the device's locks held by the caller. `totalMs` < 0: no overall limit.
int32_t WriteLocked(int fd, const uint8_t* p, std::size_t len, int32_t waitMs, int32_t totalMs) {
  std::size_t done = 0;
  const int64_t end = totalMs >= 0 ? NowMs() + totalMs : 0;
  int retries = 0;
  while (done < len) {
    const ssize_t n = write(fd, p + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      retries = 0;
      continue;
    }
    // An interrupted write is retried at once, up to five times in a row, and progress resets the
    // count. A sixth EINTR fails the next test and stops the loop.
    if (n < 0 && errno == EINTR && ++retries <= 5) continue;
    if (n < 0 && errno != EAGAIN) break;
    // EAGAIN or a zero-byte write waits for room, cut to the time left: with totalMs 2000, after
    // 1500 ms the wait is 500 ms.
    int32_t wait = waitMs;
    if (totalMs >= 0) {
      const int64_t left = end - NowMs();
      if (left <= 0) break;
      if (left < wait) wait = static_cast<int32_t>(left);
    }
    if (WaitWritable(fd, wait) != 1) break;
  }
  // Returns the bytes written, which may be fewer than len; callers compare the result with len.
  return static_cast<int32_t>(done);
}

}  // namespace

// Returns 0 for an index outside the table, such as -1 or 15.
uint32_t Uart_IndexToBaud(int32_t enBaud) { return enBaud >= 0 && enBaud < kSpeedCount ? kBauds[enBaud] : 0; }

int32_t UartOpen(int32_t dev) {
  if (!ValidDev(dev)) return -1;
  UartDev& u = g_uart[dev];
  std::unique_lock lock(u.life);
  // Opening an open device returns its current descriptor rather than a second one.
  if (u.fd.load() >= 0) return u.fd.load();
  char name[32];
  std::snprintf(name, sizeof name, "/dev/ttyS%d", dev);
  // Never the controlling terminal of the device's process; non-blocking so that no reader
  // or writer of the link ever hangs on it.
  const int fd = open(platform::BoardPath(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    MAIN_LOG("[%s]: open %s dev\n", name);
    return -1;
  }
  MAIN_LOG("[%s]: CommOpen %s Successful fd %d\n", name, fd);
  u.fd.store(fd);
  u.haveApplied = false;
  return fd;
}

int32_t UartClose(int32_t dev) {
  if (!ValidDev(dev)) return -1;
  UartDev& u = g_uart[dev];
  // Waits for reads and writes in progress (each bounded), then no one holds the number.
  std::unique_lock lock(u.life);
  // The exchange lets only one caller close the number, and closing a closed device still returns
  // 0.
  const int fd = u.fd.exchange(-1);
  u.haveApplied = false;
  if (fd >= 0) close(fd);
  return 0;
}

int32_t UartSetAttribute(int32_t dev, const UART_ATTR_S* a) {
  if (!ValidDev(dev) || a == nullptr) return -1;
  // The device is opened outside the lock because UartOpen takes it, and the descriptor is read
  // again under the lock since a close may come in between.
  if (g_uart[dev].fd.load() < 0 && UartOpen(dev) < 0) {
    MAIN_LOG("[%s]: UartSetAttribute UartOpen failed!\n");
    return -1;
  }
  UartDev& u = g_uart[dev];
  std::unique_lock lock(u.life);
  const int fd = u.fd.load();
  if (fd < 0) return -1;
  MAIN_LOG("[%s]: %s: baudrate %d parity %d databits %d stopbits %d\n", __func__, a->enBaud, a->enParity,
           a->s32DataBits, a->enStopBits);
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    MAIN_LOG("[%s]: tcsetattr\n");
    return -1;
  }
  // Raw mode is set first, then each field. An unsupported value is only logged, and the call
  // still succeeds.
  cfmakeraw(&t);
  if (a->enBaud >= 0 && a->enBaud < kSpeedCount) {
    cfsetispeed(&t, kSpeeds[a->enBaud]);
    cfsetospeed(&t, kSpeeds[a->enBaud]);
  } else {
    MAIN_LOG("[%s]: unsupported baudrate %d\n", a->enBaud);
  }
  switch (a->enParity) {
    case 0: t.c_cflag &= ~PARENB; t.c_iflag &= ~INPCK; break;
    case 1: t.c_cflag |= PARENB | PARODD; t.c_iflag |= INPCK; break;
    case 2: t.c_cflag |= PARENB; t.c_cflag &= ~PARODD; t.c_iflag |= INPCK; break;
    default: MAIN_LOG("[%s]: unsupported parity %d\n", a->enParity); break;
  }
  t.c_cflag &= ~CSIZE;
  switch (a->s32DataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: MAIN_LOG("[%s]: unsupported data bits %d\n", a->s32DataBits); break;
  }
  t.c_cflag &= ~CSTOPB;
  if (a->enStopBits == 2) {
    t.c_cflag |= CSTOPB;
  } else if (a->enStopBits != 0) {
    MAIN_LOG("[%s]: unsupported stop bits %d\n", a->enStopBits);
  }
  // A local line (no modem control) that receives.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
  // Device 2 gets VMIN 8 with VTIME 1 (a tenth of a second); other devices get VMIN 1 with no
  // timer.
  if (dev == 2) {
    t.c_cc[VTIME] = 1;
    t.c_cc[VMIN] = 8;
  } else {
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;
  }
  // Input and output still pending are discarded before the new settings take effect.
  tcflush(fd, TCIOFLUSH);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    MAIN_LOG("[%s]: tcsetattr\n");
    return -1;
  }
  // The settings are recorded only on success; MAIN_Uart_SettingsPending compares them with the
  // record.
  u.applied = *a;
  u.haveApplied = true;
  return 0;
}

int32_t Uart_WriteTimed(int32_t dev, const void* data, std::size_t len, int32_t waitMs) {
  if (!ValidDev(dev)) return -1;
  UartDev& u = g_uart[dev];
  // The shared life lock keeps the descriptor open during the write, and the write mutex keeps one
  // writer's bytes together. There is no overall limit, so each stall may wait waitMs.
  std::shared_lock life(u.life);
  const int fd = u.fd.load();
  if (fd < 0) return -1;
  std::lock_guard w(u.write);
  return WriteLocked(fd, static_cast<const uint8_t*>(data), len, waitMs, -1);
}

int32_t Uart_WriteSome(int32_t dev, const void* data, std::size_t len) {
  if (!ValidDev(dev)) return -1;
  UartDev& u = g_uart[dev];
  std::shared_lock life(u.life);
  const int fd = u.fd.load();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard w(u.write);
  const ssize_t n = write(fd, data, len);
  if (n >= 0) return static_cast<int32_t>(n);
  // Nothing written right now gives 0, while a closed device gives -1 with errno EBADF, so callers
  // can tell the two apart.
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

int32_t UartSend(int32_t dev, const void* data, int32_t len) {
  if (!ValidDev(dev) || len < 0) return -1;
  if (g_uart[dev].fd.load() < 0 && UartOpen(dev) < 0) {
    MAIN_LOG("[%s]: UartSend UartOpen failed!\n");
    return -1;
  }
  const int32_t n = Uart_WriteTimed(dev, data, static_cast<std::size_t>(len), 1000);
  if (n != len) {
    MAIN_LOG("[%s]:  s32Sendlen=%d,s32Len=%d,(%s)\n", n, len, std::strerror(errno));
    return -1;
  }
  return 0;
}

int32_t UartSend_select(int32_t dev, const void* data, int32_t len) {
  if (!ValidDev(dev) || len < 0) return -1;
  if (g_uart[dev].fd.load() < 0 && UartOpen(dev) < 0) {
    MAIN_LOG("[%s]: UartSend UartOpen failed!\n");
    return -1;
  }
  UartDev& u = g_uart[dev];
  std::shared_lock life(u.life);
  const int fd = u.fd.load();
  if (fd < 0) {
    MAIN_LOG("[%s]: s32MaxFd <= -1\n");
    return -1;
  }
  std::lock_guard w(u.write);
  // Each wait is capped at 2000 ms, and so is the whole write.
  const int32_t n = WriteLocked(fd, static_cast<const uint8_t*>(data), static_cast<std::size_t>(len), 2000, 2000);
  if (n != len) {
    MAIN_LOG("[%s]: %s:  select time out,(%s)\n", __func__, std::strerror(errno));
    return -1;
  }
  return 0;
}

int32_t UartRecv(int32_t dev, void* buf, std::size_t size) {
  if (!ValidDev(dev)) return -1;
  UartDev& u = g_uart[dev];
  std::shared_lock life(u.life);
  const int fd = u.fd.load();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // Reads take no write mutex, so they run beside writes; when no data is available the result is
  // 0.
  const ssize_t n = read(fd, buf, size);
  if (n >= 0) return static_cast<int32_t>(n);
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

// This read is unlocked, so the device may be closed by the time the value is used.
int32_t Uart_Fd(int32_t dev) { return dev >= 0 && dev < UART_DEV_MAX ? g_uart[dev].fd.load() : -1; }

bool Uart_AppliedAttr(int32_t dev, UART_ATTR_S* out) {
  if (dev < 0 || dev >= UART_DEV_MAX) return false;
  UartDev& u = g_uart[dev];
  std::shared_lock lock(u.life);
  // Returns false for a closed device or one not configured since it was opened.
  if (!u.haveApplied) return false;
  *out = u.applied;
  return true;
}
