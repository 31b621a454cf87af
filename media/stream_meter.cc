#include "media/stream_meter.h"

#include <chrono>

namespace {

MediaRateMeter s_meters[MEDIA_METER_CHANNELS];

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void MediaRateMeter::Add(uint64_t bytes, int64_t nowMs) {
  const int64_t second = nowMs / 1000;
  Slot& s = slots_[second % kSlots];
  if (s.second.load(std::memory_order_relaxed) != second) {
    // A new second takes the slot over: the count is cleared before the slot is named, so a
    // reader that sees the new second never counts the old bytes in it.
    s.bytes.store(0, std::memory_order_relaxed);
    s.second.store(second, std::memory_order_release);
  }
  s.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

uint32_t MediaRateMeter::Kbps(int64_t nowMs) const {
  const int64_t now = nowMs / 1000;
  uint64_t total = 0;
  for (int64_t second = now - MEDIA_METER_WINDOW_S; second < now; ++second) {
    if (second < 0) continue;
    const Slot& s = slots_[second % kSlots];
    if (s.second.load(std::memory_order_acquire) != second) continue;  // nothing in that second
    const uint64_t bytes = s.bytes.load(std::memory_order_relaxed);
    // The slot was not taken over by a later second meanwhile.
    if (s.second.load(std::memory_order_acquire) == second) total += bytes;
  }
  return static_cast<uint32_t>(total * 8 / 1000 / MEDIA_METER_WINDOW_S);
}

void MEDIA_StreamMeter_Add(int32_t chn, uint64_t bytes) {
  if (chn < 0 || chn >= MEDIA_METER_CHANNELS) return;
  s_meters[chn].Add(bytes, NowMs());
}

uint32_t MEDIA_StreamMeter_Kbps(int32_t chn) {
  if (chn < 0 || chn >= MEDIA_METER_CHANNELS) return 0;
  return s_meters[chn].Kbps(NowMs());
}
