// Rate control of the virtual board's encoders: how closely the main stream holds its set bit
// rate, at 2000, 4096, 8000 and 20480 kbit/s, in CBR and in VBR (the device's own mode, with the
// set rate as its ceiling), H.265 and H.264 at 1080p60, through the device's media layer as
// encoderd drives it.
//
// The chain runs in replay mode, as on the virtual board: the stand-in codes one GOP live and
// then sends it again at the input's picture rate. Measured once the channel replays, over
// `kSeconds` of streams: the bytes of every unit the publisher carries (filler units are not
// sent), summed per picture and placed at the picture's time stamp. Counters:
//   kbps          mean rate over the whole run
//   win2s_min/max smallest and largest rate of any 2 s window (one starting at every picture),
//                 in percent of the set rate
//   fps           pictures per second that came out
//   record_s      time until the channel replayed (the live GOP; slow on a loaded PC)
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_source.h"
#include "core/records.h"
#include "media/media.h"
#include "platform/mi_snr.h"
#include "platform/sim/mi_sim.h"

namespace {

constexpr int kSeconds = 12;

std::mutex g_mu;
bool g_h265 = true;
std::vector<std::pair<uint64_t, uint64_t>> g_pictures;  // time stamp (us), bytes sent

bool Carried(uint32_t type) {
  // Filler data: H.264 unit 12, H.265 unit 38.
  return g_h265 ? type != 38 : type != 12;
}

int32_t Collect(int32_t chn, MI_VENC_Stream_t* s) {
  if (chn != 0 || s->u32PackCount == 0) return 0;
  uint64_t bytes = 0;
  for (MI_U32 i = 0; i < s->u32PackCount; ++i) {
    if (Carried(s->pstPack[i].stDataType.enH264EType)) bytes += s->pstPack[i].u32Len;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_pictures.emplace_back(s->pstPack[0].u64PTS, bytes);
  return 0;
}

void RunRate(benchmark::State& state, int32_t type, int32_t rc, uint32_t kbps) {
  const uint32_t w = 1920, h = 1080, fps = 60;
  misim::SetVencMode(misim::VencMode::kReplay);
  misim::ClearVencReplayCache();
  g_h265 = type == MEDIA_VENC_H265;
  MEDIA_ATTR_S m{};
  MAIN_Media_DefConifg(&m);
  HI_Media_Init(&m.stPoolPlan);
  for (auto _ : state) {
    BenchLockSource(m, w, h, fps);
    m.stMainVencAttr = MEDIA_VENC_ATTR_S{type, rc, 1920, 1200, w, h, fps, fps, fps, kbps};
    m.stVpePortSize = MEDIA_VPE_PORT_S{{w, 640, 240}, {h, 360, 240}, 0};
    const auto t0 = std::chrono::steady_clock::now();
    MAIN_Media_Vi_Statr(&m, 0);
    HI_Media_Vpss_Start(0, 3, &m.stVpePortSize);
    HI_MEDIA_Venc_RegisterNotify(Collect);
    HI_Media_Venc_CreateChn(0, &m.stMainVencAttr);
    HI_Media_Venc_Start(0);
    HI_Media_VI_BindVpss(0, 0, 0, 0);
    HI_Media_Venc_BindVpss(0, 0, 0);
    const auto until = t0 + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < until && !misim::VencReplaying(0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.counters["record_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_pictures.clear();
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    std::vector<std::pair<uint64_t, uint64_t>> pics;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      pics.swap(g_pictures);
    }
    MAIN_Media_Stop(&m);
    std::sort(pics.begin(), pics.end());
    if (pics.size() < 2) {
      state.SkipWithError("no stream");
      continue;
    }
    const double span = static_cast<double>(pics.back().first - pics.front().first) / 1e6;
    uint64_t total = 0;
    for (const auto& p : pics) total += p.second;
    // Every 2 s window that the run covers whole, one starting at each picture.
    double lo = 1e18, hi = 0;
    size_t end = 0;
    uint64_t inWindow = 0;
    for (size_t i = 0; i < pics.size(); ++i) {
      const uint64_t stop = pics[i].first + 2000000;
      if (stop > pics.back().first) break;
      while (end < pics.size() && pics[end].first < stop) inWindow += pics[end++].second;
      const double rate = static_cast<double>(inWindow) * 8.0 / 2.0 / 1000.0;
      lo = std::min(lo, rate);
      hi = std::max(hi, rate);
      inWindow -= pics[i].second;
    }
    state.counters["kbps"] = static_cast<double>(total - pics.back().second) * 8.0 / span / 1000.0;
    state.counters["win2s_min_pct"] = lo * 100.0 / kbps;
    state.counters["win2s_max_pct"] = hi * 100.0 / kbps;
    state.counters["fps"] = static_cast<double>(pics.size() - 1) / span;
  }
}

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t kbps : {2000, 4096, 8000, 20480}) b->Arg(kbps);
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
}

void BM_H265_CBR(benchmark::State& s) { RunRate(s, MEDIA_VENC_H265, MEDIA_RC_CBR, static_cast<uint32_t>(s.range(0))); }
void BM_H265_VBR(benchmark::State& s) { RunRate(s, MEDIA_VENC_H265, MEDIA_RC_VBR, static_cast<uint32_t>(s.range(0))); }
void BM_H264_CBR(benchmark::State& s) { RunRate(s, MEDIA_VENC_H264, MEDIA_RC_CBR, static_cast<uint32_t>(s.range(0))); }
void BM_H264_VBR(benchmark::State& s) { RunRate(s, MEDIA_VENC_H264, MEDIA_RC_VBR, static_cast<uint32_t>(s.range(0))); }

BENCHMARK(BM_H265_CBR)->Apply(Args);
BENCHMARK(BM_H265_VBR)->Apply(Args);
BENCHMARK(BM_H264_CBR)->Apply(Args);
BENCHMARK(BM_H264_VBR)->Apply(Args);

}  // namespace
