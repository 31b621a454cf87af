// I2C buses of the board: the Linux i2c-dev interface.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/board_root.h"
#include "platform/i2c.h"

namespace platform {

int I2cOpen(unsigned bus) {
  char dev[32];
  // For example, bus 1 gives "/dev/i2c-1"; 32 bytes hold the prefix plus any unsigned value.
  std::snprintf(dev, sizeof dev, "/dev/i2c-%u", bus);
  return open(BoardPath(dev).c_str(), O_RDWR | O_CLOEXEC);
}

int I2cSetSlave(int fd, uint8_t addr7) {
  // I2C_SLAVE takes the 7-bit address as the ioctl's argument value, not as a pointer.
  return ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(addr7)) < 0 ? -1 : 0;
}

int I2cReadReg(int fd, uint8_t addr7, uint8_t reg, uint8_t* value) {
  uint8_t out = reg;
  uint8_t in = 0;
  // The two messages go out in one I2C_RDWR transfer: a write of the register byte, then a
  // one-byte read. The chip answers with that register.
  i2c_msg msgs[2] = {
      {addr7, 0, 1, &out},
      {addr7, I2C_M_RD, 1, &in},
  };
  i2c_rdwr_ioctl_data data{msgs, 2};
  const int rc = ioctl(fd, I2C_RDWR, &data);
  // A null value is allowed, and a failed transfer stores 0 rather than whatever is in the buffer.
  if (value != nullptr) *value = rc < 0 ? 0 : in;
  return rc < 0 ? -1 : 0;
}

int I2cWriteReg(int fd, uint8_t addr7, uint8_t reg, uint8_t value) {
  // A write is a single message: the register byte followed by the data byte.
  uint8_t buf[2] = {reg, value};
  i2c_msg msg{addr7, 0, 2, buf};
  i2c_rdwr_ioctl_data data{&msg, 1};
  return ioctl(fd, I2C_RDWR, &data) < 0 ? -1 : 0;
}

int I2cClose(int fd) { return close(fd); }

}  // namespace platform
