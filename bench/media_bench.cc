// Media stand-in on the virtual board: real-time factor, CPU use and capture-to-pack latency
// of the whole video chain (main, sub 640x360 and the once-a-second snapshot).
//
// Real-time factor = pictures encoded on the main channel / pictures the input captured.
// The _Replay cases run the stand-in in replay mode and measure once both channels replay
// (after one GOP per channel has been coded live); the others encode every picture.
// CPU = process CPU time / wall time (1.0 = one core). Latency = time the fetch thread holds
// a stream minus the capture time in its PTS.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_source.h"
#include "core/records.h"
#include "media/media.h"
#include "platform/mi_snr.h"
#include "platform/sim/mi_sim.h"

namespace {

// g_mu guards g_lat, which Measure fills from the thread that delivers encoded streams while
// RunChain clears it and reads the percentiles.
std::mutex g_mu;
// One list of latencies in milliseconds per channel: index 0 is main, 1 is sub and 2 is the
// snapshot channel.
std::vector<double> g_lat[3];

// Ignores channels outside 0..2 and streams with no pack. It takes the PTS of the first pack only,
// so a picture split into several packs adds one sample.
int32_t Measure(int32_t chn, MI_VENC_Stream_t* s) {
  if (chn >= 0 && chn < 3 && s->u32PackCount > 0) {
    const double ms = static_cast<double>(misim::NowUs() - s->pstPack[0].u64PTS) / 1000.0;
    std::lock_guard<std::mutex> lock(g_mu);
    g_lat[chn].push_back(ms);
  }
  return 0;
}

// Uses RUSAGE_SELF, so it counts user plus system time of every thread in the process, not just
// the benchmark thread.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Takes v by value because it sorts it. The index is rounded to the nearest rank: with 100 samples
// and p = 0.99 it is 0.99*99+0.5 = 98.51, truncated to 98. An empty list gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Each iteration builds the main, sub and snapshot channels behind one VPSS, runs for `seconds`,
// stops the chain and sets the counters. The pool plan is set up only once, before the loop.
void RunChain(benchmark::State& state, int32_t type, uint32_t w, uint32_t h, uint32_t fps, bool replay = false) {
  const int seconds = 8;
  misim::SetVencMode(replay ? misim::VencMode::kReplay : misim::VencMode::kLive);
  misim::ClearVencReplayCache();
  MEDIA_ATTR_S m{};
  MAIN_Media_DefConifg(&m);
  HI_Media_Init(&m.stPoolPlan);
  for (auto _ : state) {
    for (auto& v : g_lat) v.clear();
    BenchLockSource(m, w, h, fps);
    m.stMainVencAttr = MEDIA_VENC_ATTR_S{type, MEDIA_RC_VBR, 1920, 1200, w, h, fps, fps, fps, 8192};
    m.stSubVencAttr = MEDIA_VENC_ATTR_S{type, MEDIA_RC_VBR, 1920, 1200, 640, 360, fps, fps, fps, 1024};
    m.stVpePortSize = MEDIA_VPE_PORT_S{{w, 640, 240}, {h, 360, 240}, 0};
    // The baselines are taken before the chain starts, so in live mode the start-up work counts
    // toward CPU and wall time.
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    MAIN_Media_Vi_Statr(&m, 0);
    HI_Media_Vpss_Start(0, 3, &m.stVpePortSize);
    // The callback is registered before any channel is created, so the first stream of each
    // channel is measured.
    HI_MEDIA_Venc_RegisterNotify(Measure);
    HI_Media_Venc_CreateChn(0, &m.stMainVencAttr);
    HI_Media_Venc_Start(0);
    HI_Media_Venc_CreateChn(1, &m.stSubVencAttr);
    HI_Media_Venc_Start(1);
    HI_Media_Venc_CreateChn(2, &m.stSnapVencAttr);
    HI_Media_Venc_Start(2);
    HI_Media_VI_BindVpss(0, 0, 0, 0);
    HI_Media_Venc_BindVpss(0, 0, 0);
    HI_Media_Venc_BindVpss(1, 0, 1);
    HI_Media_Venc_BindVpss(2, 0, 2);
    misim::VencStats vs0{};
    misim::CaptureStats cs0{};
    if (replay) {
      // Recording: the first GOP of each channel is coded live (slow on a loaded PC).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      // The wait gives up after 90 s even if neither channel replays. Measurement then goes ahead
      // with whatever mode the channels are in.
      while (std::chrono::steady_clock::now() < until && !(misim::VencReplaying(0) && misim::VencReplaying(1))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        MAIN_Media_Start_SnapShot();
      }
      state.counters["record_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // These baselines confine the encoded, dropped, captured and late counts to the replay
      // period. In live mode vs0 and cs0 stay zero, so subtracting them changes nothing.
      misim::GetVencStats(0, &vs0);
      misim::GetCaptureStats(&cs0);
      // The fetch thread may still be pushing latencies, so clearing needs the lock.
      std::lock_guard<std::mutex> lock(g_mu);
      for (auto& v : g_lat) v.clear();
      cpu0 = CpuSeconds();
      t0 = std::chrono::steady_clock::now();
    }
    for (int i = 0; i < seconds; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      MAIN_Media_Start_SnapShot();
    }
    misim::VencStats vs{};
    misim::GetVencStats(0, &vs);
    misim::CaptureStats cs{};
    misim::GetCaptureStats(&cs);
    vs.u64Encoded -= vs0.u64Encoded;
    vs.u64DroppedInput -= vs0.u64DroppedInput;
    vs.u64DroppedOutput -= vs0.u64DroppedOutput;
    cs.u64Captured -= cs0.u64Captured;
    cs.u64Late -= cs0.u64Late;
    // Wall time is read before MAIN_Media_Stop, so teardown is not part of enc_fps or cpu_cores.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    MAIN_Media_Stop(&m);
    std::lock_guard<std::mutex> lock(g_mu);
    // Example: 480 captured and 456 encoded give 0.95. When nothing was captured the counter is 0
    // instead of a division by zero.
    state.counters["rt_factor"] = cs.u64Captured ? static_cast<double>(vs.u64Encoded) / static_cast<double>(cs.u64Captured) : 0;
    state.counters["enc_fps"] = static_cast<double>(vs.u64Encoded) / wall;
    state.counters["dropped"] = static_cast<double>(vs.u64DroppedInput + vs.u64DroppedOutput);
    state.counters["late"] = static_cast<double>(cs.u64Late);
    // Example: 12 CPU seconds over 8 wall seconds give 1.5 cores.
    state.counters["cpu_cores"] = cpu / wall;
    const char* names[3] = {"main", "sub", "snap"};
    for (int c = 0; c < 3; ++c) {
      state.counters[std::string(names[c]) + "_lat_p50_ms"] = Percentile(g_lat[c], 0.5);
      state.counters[std::string(names[c]) + "_lat_p99_ms"] = Percentile(g_lat[c], 0.99);
    }
  }
}

void BM_H264_1080p60(benchmark::State& s) { RunChain(s, MEDIA_VENC_H264, 1920, 1080, 60); }
void BM_H265_720p60(benchmark::State& s) { RunChain(s, MEDIA_VENC_H265, 1280, 720, 60); }
void BM_H265_1080p60(benchmark::State& s) { RunChain(s, MEDIA_VENC_H265, 1920, 1080, 60); }
void BM_H265_1080p60_Replay(benchmark::State& s) { RunChain(s, MEDIA_VENC_H265, 1920, 1080, 60, true); }
void BM_H264_1080p60_Replay(benchmark::State& s) { RunChain(s, MEDIA_VENC_H264, 1920, 1080, 60, true); }

// Iterations(1) because one iteration already takes at least 8 s of real time. UseRealTime reports
// wall time, not the benchmark thread's CPU time.
BENCHMARK(BM_H264_1080p60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_H265_720p60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_H265_1080p60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_H265_1080p60_Replay)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_H264_1080p60_Replay)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
