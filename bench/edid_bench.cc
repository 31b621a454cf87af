// Cost of the EDID filter chain on a 4K television's EDID (run when an EDID enters a slot).
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/log.h"
#include "hdmi/edid.h"

namespace {

// Preset 0 with a 594 MHz preferred timing, many VICs above 62 and a long HDMI block.
void MakeSink(uint8_t* e) {
  std::memcpy(e, Edid_4600M_Lib[0], EDID_BLOCK_LEN);
  e[54] = 0x08;
  e[55] = 0xE8;
  static const uint8_t blocks[] = {0x4C, 0x61, 0x60, 0x5F, 0x5D, 0x5E, 0x90, 0x1F, 0x04, 0x13, 0x03, 0x12, 0x3F,
                                   0x29, 0x0F, 0x7F, 0x07, 0x15, 0x07, 0x50, 0x3D, 0x07, 0xC0, 0x83, 0x4F, 0x00,
                                   0x00, 0x6C, 0x03, 0x0C, 0x00, 0x20, 0x00, 0x80, 0x2D, 0xC0, 0x15, 0x15, 0x1B,
                                   0x1B, 0x67, 0xD8, 0x5D, 0xC4, 0x01, 0x78, 0x88, 0x03, 0xE6, 0x06, 0x0D, 0x01,
                                   0x78, 0x50, 0x30, 0xE3, 0x0E, 0x65, 0x66, 0xE2, 0x0F, 0x1F};
  std::memset(e + 132, 0, 123);
  std::memcpy(e + 132, blocks, sizeof blocks);
  e[130] = static_cast<uint8_t>(4 + sizeof blocks);
}

void BM_EDID_Filte4k(benchmark::State& state) {
  g_bFileDebugOn.store(-1);
  uint8_t sink[EDID_BLOCK_LEN];
  MakeSink(sink);
  uint8_t work[EDID_BLOCK_LEN];
  for (auto _ : state) {
    std::memcpy(work, sink, sizeof work);
    EDID_Filte4k(work);
    benchmark::DoNotOptimize(work);
  }
}
BENCHMARK(BM_EDID_Filte4k);

// Reference in the same run: copying the buffer alone.
void BM_CopyOnly(benchmark::State& state) {
  uint8_t sink[EDID_BLOCK_LEN];
  MakeSink(sink);
  uint8_t work[EDID_BLOCK_LEN];
  for (auto _ : state) {
    std::memcpy(work, sink, sizeof work);
    benchmark::DoNotOptimize(work);
  }
}
BENCHMARK(BM_CopyOnly);

}  // namespace
