// Bus faults for any register model, as a real bus shows them: a wrapper that sits between the
// I2C socket server and the model it serves.
//
//   hwmodels::Gsv2002Model repeater(&receiver);
//   hwmodels::FaultyBus bus0(repeater);
//   hwmodels::I2cServer server(bus0);
//   bus0.InjectNak(0x58, 0x10);         // the next access to register 0x10 is not acknowledged
//   bus0.InjectDelay(0x58, 0x10, 400);  // ... or answered 400 ms late (past the host's time-out)
//   bus0.SetStuck(true);                // a bus held low: no access is acknowledged until released
//
// Accesses without a fault due reach the model unchanged. A late access sleeps before it
// reaches the model, holding no lock, so the model's state stays open to its other users.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "tools/hwmodels/i2c_bus_model.h"

namespace hwmodels {

class FaultyBus : public I2cBusModel {
 public:
  explicit FaultyBus(I2cBusModel& inner) : inner_(inner) {}

  bool Read(uint8_t addr7, uint8_t reg, uint8_t& value) override;
  bool Write(uint8_t addr7, uint8_t reg, uint8_t value) override;

  // The next `count` accesses (read or write) to `reg` at `addr7` are not acknowledged, or
  // answered only after `delayMs`. Faults for the same register happen in the order given.
  void InjectNak(uint8_t addr7, uint8_t reg, uint32_t count = 1);
  void InjectDelay(uint8_t addr7, uint8_t reg, uint32_t delayMs, uint32_t count = 1);
  // While stuck, no access to any address is acknowledged and none reaches the model.
  void SetStuck(bool stuck);
  // Faults injected that have not happened yet.
  uint32_t PendingFaults() const;

 private:
  struct Fault {
    uint8_t addr7;
    uint8_t reg;
    uint32_t delayMs;  // 0: no acknowledge
    uint32_t count;
  };
  // Whether the access may reach the model, after the delay due for it, if any.
  bool Admit(uint8_t addr7, uint8_t reg);

  I2cBusModel& inner_;
  mutable std::mutex m_;
  std::vector<Fault> faults_;
  bool stuck_ = false;
};

}  // namespace hwmodels
