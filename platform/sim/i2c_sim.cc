// I2C buses of the virtual board: each bus device is a Unix stream socket served by boardsim
// (wire format in i2c_wire.h).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/board_root.h"
#include "platform/fd_io.h"
#include "platform/i2c.h"
#include "platform/sim/i2c_wire.h"

namespace platform {
namespace {

// A reply slower than this means the virtual board is gone or hung; the transfer fails.
// ENCODER_I2C_TIMEOUT_MS (virtual board only) shortens it for tests of bus time-outs.
constexpr int REPLY_TIMEOUT_MS = 5000;

int ReplyTimeoutMs() {
  const char* env = std::getenv("ENCODER_I2C_TIMEOUT_MS");
  const long v = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
  return v > 0 && v <= REPLY_TIMEOUT_MS ? static_cast<int>(v) : REPLY_TIMEOUT_MS;
}

// Numbers the requests of every connection (replies echo it).
std::atomic<uint8_t> g_seq{0};

// Replies to requests that timed out are passed over; at most this many in a row (a server
// answers in order, so they all come before the reply awaited).
constexpr int MAX_STALE_REPLIES = 64;

bool RecvAll(int fd, void* data, size_t len) {
  auto* p = static_cast<uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = recv(fd, p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// One request/reply exchange. Returns 0 with *value, or -1 with errno.
int Transfer(int fd, uint8_t op, uint8_t addr7, uint8_t reg, uint8_t out, uint8_t* value) {
  if (addr7 > 0x7F) {
    errno = EINVAL;
    return -1;
  }
  i2cwire::Request req{};
  req.u8Magic = i2cwire::MAGIC;
  req.u8Op = op;
  req.u8Addr = addr7;
  req.u8Reg = reg;
  req.u8Value = out;
  req.u8Seq = g_seq.fetch_add(1, std::memory_order_relaxed);
  i2cwire::Reply rep{};
  if (!SendAll(fd, &req, sizeof req)) return -1;
  for (int stale = 0;; ++stale) {
    if (!RecvAll(fd, &rep, sizeof rep)) return -1;
    if (rep.u8Magic != i2cwire::MAGIC) {
      errno = EPROTO;
      return -1;
    }
    if (rep.u8Seq == req.u8Seq) break;
    if (stale >= MAX_STALE_REPLIES) {
      errno = EPROTO;
      return -1;
    }
  }
  if (rep.u8Status == i2cwire::STATUS_NAK) {
    errno = ENXIO;
    return -1;
  }
  if (rep.u8Status != i2cwire::STATUS_ACK) {
    errno = EPROTO;
    return -1;
  }
  if (value != nullptr) *value = rep.u8Value;
  return 0;
}

}  // namespace

int I2cOpen(unsigned bus) {
  char dev[32];
  std::snprintf(dev, sizeof dev, "/dev/i2c-%u", bus);
  const int fd = UnixConnect(BoardPath(dev));
  if (fd < 0) return -1;
  const int ms = ReplyTimeoutMs();
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

int I2cSetSlave(int fd, uint8_t addr7) {
  // Every request carries its slave address; selecting one only checks the arguments.
  if (fcntl(fd, F_GETFD) < 0) return -1;
  if (addr7 > 0x7F) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int I2cReadReg(int fd, uint8_t addr7, uint8_t reg, uint8_t* value) {
  if (value != nullptr) *value = 0;
  return Transfer(fd, i2cwire::OP_READ, addr7, reg, 0, value);
}

int I2cWriteReg(int fd, uint8_t addr7, uint8_t reg, uint8_t value) {
  return Transfer(fd, i2cwire::OP_WRITE, addr7, reg, value, nullptr);
}

int I2cClose(int fd) { return close(fd); }

}  // namespace platform
