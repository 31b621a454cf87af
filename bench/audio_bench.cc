// Work the capture thread does per audio frame before it returns the frame to the SDK: the
// de-interleaving PCM copy and the AAC-LC encoding of 1024 stereo samples. One frame lasts
// 21.3 ms at 48 kHz; both together must stay far below that.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/log.h"
#include "media/audio.h"
#include "media/media.h"

namespace {

std::vector<int16_t> Tone() {
  std::vector<int16_t> f(2048);
  for (int i = 0; i < 1024; ++i) {
    f[2 * i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * i / 48000));
    f[2 * i + 1] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 2500.0 * i / 48000));
  }
  return f;
}

void BM_Audio_PcmCopy(benchmark::State& state) {
  std::vector<int16_t> in = Tone();
  MEDIA_AUDIO_FRAME_S f{16, 1, reinterpret_cast<uint8_t*>(in.data()), 4096, 4096, 0, 0};
  MEDIA_FRAME_S e{};
  for (auto _ : state) {
    if (HI_MEDIA_Ai_CopyFrame(&e, &f) != 0) state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(e.stFrame.pu8Data);
    std::free(e.stFrame.pu8Data);
  }
}
BENCHMARK(BM_Audio_PcmCopy);

void BM_Audio_AacEncodeFrame(benchmark::State& state) {
  g_bFileDebugOn.store(-1);
  if (AAC_Init(2, 48000) != 0) {
    state.SkipWithError("encoder");
    return;
  }
  std::vector<int16_t> in = Tone();
  MI_AUDIO_Frame_t f{};
  f.apVirAddr[0] = in.data();
  f.u32Len = 4096;
  size_t bytes = 0;
  for (auto _ : state) {
    MI_AUDIO_Frame_t out{};
    if (AAC_Ai_CopyFrame(&out, &f) != 0) state.SkipWithError("encode failed");
    bytes += out.u32Len;
    std::free(out.apVirAddr[0]);
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Audio_AacEncodeFrame);

}  // namespace
