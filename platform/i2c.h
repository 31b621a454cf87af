// I2C buses of the board.
//
// One operation is one combined transfer on the bus: slave address, register byte, then the
// read or the write of one data byte. On the board the bus is "/dev/i2c-N" with the I2C_SLAVE
// and I2C_RDWR ioctls; on the virtual board the same device path is a Unix stream socket served
// by boardsim, which answers from its register models. Callers serialise their own register
// sequences; the facade keeps no lock.
#pragma once

#include <cstdint>

namespace platform {

// Opens bus "/dev/i2c-<bus>" (under the board root). Returns the descriptor, or -1 with errno
// set when the bus device is missing.
int I2cOpen(unsigned bus);
// Selects the slave for later transfers (I2C_SLAVE, 7-bit address). 0 or -1 (errno set).
int I2cSetSlave(int fd, uint8_t addr7);
// Reads register `reg` of slave `addr7`. 0 with *value set, or -1 (errno set; a missing or
// silent chip gives ENXIO) with *value left at 0.
int I2cReadReg(int fd, uint8_t addr7, uint8_t reg, uint8_t* value);
// Writes `value` into register `reg` of slave `addr7`. 0 or -1 (errno set).
int I2cWriteReg(int fd, uint8_t addr7, uint8_t reg, uint8_t value);
// Closes the descriptor.
int I2cClose(int fd);

}  // namespace platform
