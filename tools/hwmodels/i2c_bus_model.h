// A simulated I2C bus as seen by the I2C socket server: one byte-wide register access at a
// time. A model answers false for an address it does not own or a register it refuses; the
// client then sees a missing acknowledge.
#pragma once

#include <cstdint>

namespace hwmodels {

class I2cBusModel {
 public:
  virtual ~I2cBusModel() = default;
  virtual bool Read(uint8_t addr7, uint8_t reg, uint8_t& value) = 0;
  virtual bool Write(uint8_t addr7, uint8_t reg, uint8_t value) = 0;
};

}  // namespace hwmodels
