// Bus faults for any register model: missing acknowledges and late replies on one register,
// in the order injected, and a stuck bus; accesses without a fault reach the model unchanged.
#include "tools/hwmodels/faulty_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

// A chip at 0x20 whose registers hold their number; it records every access that reaches it.
class Recorder : public hwmodels::I2cBusModel {
 public:
  bool Read(uint8_t addr7, uint8_t reg, uint8_t& value) override {
    seen.push_back(reg);
    value = reg;
    return addr7 == 0x20;
  }
  bool Write(uint8_t addr7, uint8_t reg, uint8_t) override {
    seen.push_back(reg);
    return addr7 == 0x20;
  }
  std::vector<uint8_t> seen;
};

TEST(FaultyBus, FaultsHitTheirRegisterInTheOrderGiven) {
  Recorder chip;
  hwmodels::FaultyBus bus(chip);
  bus.InjectNak(0x20, 0x05, 2);
  bus.InjectDelay(0x20, 0x05, 50);
  bus.InjectNak(0x20, 0x06, 0);      // no fault
  bus.InjectDelay(0x20, 0x06, 0, 3);  // no fault
  EXPECT_EQ(bus.PendingFaults(), 3u);

  uint8_t v = 0;
  EXPECT_TRUE(bus.Read(0x20, 0x06, v));   // another register
  EXPECT_FALSE(bus.Read(0x20, 0x05, v));  // first missing acknowledge
  EXPECT_FALSE(bus.Write(0x20, 0x05, 1)); // second, on a write
  EXPECT_FALSE(bus.Read(0x21, 0x05, v)) << "another address is the model's own answer";
  EXPECT_EQ(chip.seen, (std::vector<uint8_t>{0x06, 0x05}));
  EXPECT_EQ(bus.PendingFaults(), 1u);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(bus.Read(0x20, 0x05, v));  // late, but answered
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(v, 0x05);
  EXPECT_EQ(bus.PendingFaults(), 0u);
  EXPECT_TRUE(bus.Read(0x20, 0x05, v));
}

TEST(FaultyBus, AStuckBusReachesNothingUntilReleased) {
  Recorder chip;
  hwmodels::FaultyBus bus(chip);
  bus.InjectNak(0x20, 0x01);
  bus.SetStuck(true);
  uint8_t v = 0;
  EXPECT_FALSE(bus.Read(0x20, 0x00, v));
  EXPECT_FALSE(bus.Write(0x20, 0x02, 7));
  EXPECT_FALSE(bus.Read(0x20, 0x01, v));
  EXPECT_TRUE(chip.seen.empty());
  EXPECT_EQ(bus.PendingFaults(), 1u) << "a stuck bus does not use up the faults waiting";
  bus.SetStuck(false);
  EXPECT_TRUE(bus.Read(0x20, 0x00, v));
  EXPECT_FALSE(bus.Read(0x20, 0x01, v));
  EXPECT_EQ(chip.seen, (std::vector<uint8_t>{0x00}));
}

}  // namespace
