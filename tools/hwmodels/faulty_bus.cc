// Bus faults for any register model.
#include "tools/hwmodels/faulty_bus.h"

#include <chrono>
#include <thread>

namespace hwmodels {

// Only the first matching fault is used, so faults for one register happen in the order they were
// injected. Each use decrements its count and erases the fault at zero. A delay is copied out and
// slept after the lock is released.
bool FaultyBus::Admit(uint8_t addr7, uint8_t reg) {
  uint32_t delayMs = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Checked first, so while stuck no injected fault is used up.
    if (stuck_) return false;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->addr7 != addr7 || it->reg != reg) continue;
      delayMs = it->delayMs;
      if (--it->count == 0) faults_.erase(it);
      if (delayMs == 0) return false;
      break;
    }
  }
  if (delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  return true;
}

bool FaultyBus::Read(uint8_t addr7, uint8_t reg, uint8_t& value) {
  // Short-circuit: a refused access never reaches inner_.
  return Admit(addr7, reg) && inner_.Read(addr7, reg, value);
}

bool FaultyBus::Write(uint8_t addr7, uint8_t reg, uint8_t value) {
  return Admit(addr7, reg) && inner_.Write(addr7, reg, value);
}

void FaultyBus::InjectNak(uint8_t addr7, uint8_t reg, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_);
  if (count != 0) faults_.push_back({addr7, reg, 0, count});
}

void FaultyBus::InjectDelay(uint8_t addr7, uint8_t reg, uint32_t delayMs, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_);
  // A delay of 0 is dropped because 0 marks a NAK.
  if (count != 0 && delayMs != 0) faults_.push_back({addr7, reg, delayMs, count});
}

void FaultyBus::SetStuck(bool stuck) {
  std::lock_guard<std::mutex> lock(m_);
  stuck_ = stuck;
}

uint32_t FaultyBus::PendingFaults() const {
  std::lock_guard<std::mutex> lock(m_);
  uint32_t n = 0;
  // Counts are summed: InjectNak with count 3 plus one delay gives 4.
  for (const Fault& f : faults_) n += f.count;
  return n;
}

}  // namespace hwmodels
