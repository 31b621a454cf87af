// Delivered bit rate of the encoded video streams: the fetch thread of each channel adds the
// bytes of every frame it hands to the publisher, and readers (the web status) get the rate
// over the last whole seconds. One writer per channel; readers never block it.
#pragma once

#include <atomic>
#include <cstdint>

// Channels measured: 0 main, 1 sub.
constexpr int32_t MEDIA_METER_CHANNELS = 2;
// Whole seconds the reported rate is averaged over (the second in progress is not counted).
constexpr int32_t MEDIA_METER_WINDOW_S = 2;

class MediaRateMeter {
 public:
  // Bytes of one frame delivered at `nowMs` (monotonic milliseconds).
  void Add(uint64_t bytes, int64_t nowMs);
  // kbit/s over the MEDIA_METER_WINDOW_S whole seconds before the one of `nowMs`; 0 when
  // nothing was delivered then.
  uint32_t Kbps(int64_t nowMs) const;

 private:
  static constexpr int kSlots = MEDIA_METER_WINDOW_S + 2;
  struct Slot {
    std::atomic<int64_t> second{-1};
    std::atomic<uint64_t> bytes{0};
  };
  Slot slots_[kSlots];
};

// The meters of the two channels (steady clock).
void MEDIA_StreamMeter_Add(int32_t chn, uint64_t bytes);
uint32_t MEDIA_StreamMeter_Kbps(int32_t chn);
