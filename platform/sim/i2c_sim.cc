// I2C buses of the virtual board: each bus device is a Unix stream socket served by boardsim
// (wire format in i2c_wire.h).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/board_root.h"
#include "platform/fd_io.h"
#include "platform/i2c.h"
#include "platform/sim/i2c_wire.h"

namespace platform {
namespace {

// A reply slower than this means the virtual board is gone or hung; the transfer fails.
constexpr int REPLY_TIMEOUT_S = 5;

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
  i2cwire::Reply rep{};
  if (!SendAll(fd, &req, sizeof req) || !RecvAll(fd, &rep, sizeof rep)) return -1;
  if (rep.u8Magic != i2cwire::MAGIC) {
    errno = EPROTO;
    return -1;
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
  timeval tv{REPLY_TIMEOUT_S, 0};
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
