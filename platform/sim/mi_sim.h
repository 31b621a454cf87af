// Virtual-board extras of the media SDK stand-in: counters and the picture time stamp, for
// tests and benchmarks. The device's own code never uses this header.
#pragma once

#include <cstdint>

namespace misim {

struct VencStats {
  uint64_t u64Received;     // pictures accepted into the encoder's input
  uint64_t u64Encoded;      // pictures encoded into streams
  uint64_t u64DroppedInput; // pictures dropped because the encoder was still busy
  uint64_t u64DroppedOutput;// pictures dropped because all stream slots were taken
};
struct CaptureStats {
  uint64_t u64Captured;     // pictures produced by the video input
  uint64_t u64Late;         // picture times missed because capture fell behind
};

// Counters of an encoder channel since its creation; false when it does not exist.
bool GetVencStats(uint32_t chn, VencStats* stats);
// Counters of the video input since the channel port was enabled.
bool GetCaptureStats(CaptureStats* stats);
// Number of SDK calls made so far (any unit).
uint64_t CallCount();

// Every captured picture carries its capture time (microseconds, CLOCK_MONOTONIC) in its top
// rows: 64 cells in two rows of 32, each W/32 wide and H/24 high, light for 1, dark for 0,
// most significant bit first: the low 48 bits of the time, then a 16-bit check word. The
// cells scale with the picture, so the stamp survives the scaler and lossy compression and
// can be read back from a decoded picture of any size. ReadStamp fails on a bad check word.
void WriteStamp(uint8_t* y, int stride, int width, int height, uint64_t us);
bool ReadStamp(const uint8_t* y, int stride, int width, int height, uint64_t* us);

// Current time on the clock the stamps and stream PTS use.
uint64_t NowUs();

}  // namespace misim
