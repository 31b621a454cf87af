// MI_VENC of the virtual board: the replay mode and the cache of coded GOPs that replay hands out
// again (see mi_sim_venc.cc).
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "platform/board_root.h"
#include "platform/sim/mi_sim_venc_chn.h"
#include "platform/sim/replay_cache.h"

namespace misim::venc {
namespace {

// Coded GOPs kept for later channels at the same setting (the least recently used goes first):
// enough for the settings a board is switched between (a GOP of 1080p60 at 20 Mbit/s is about
// 2.5 MiB), within a memory budget.
constexpr size_t kMaxCachedCycles = 32;
constexpr size_t kMaxCachedBytes = 48u << 20;

std::mutex g_cacheMutex;
ReplayCache<std::vector<EncodedStream>> g_cycleCache(kMaxCachedCycles, kMaxCachedBytes);  // g_cacheMutex
std::atomic<int> g_mode{static_cast<int>(VencMode::kAuto)};

}  // namespace

CyclePtr CacheFind(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  return g_cycleCache.Find(key);
}

void CacheStore(const std::string& key, CyclePtr cycle) {
  size_t bytes = 0;
  for (const EncodedStream& s : *cycle) bytes += s.data.size() + s.packs.size() * sizeof(PackInfo);
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cycleCache.Store(key, std::move(cycle), bytes);
}

// Replay unless live encoding was asked for. Outside a virtual board (unit tests, benchmarks)
// the automatic choice is live; in a device that boardsim started (ENCODER_ROOT is set),
// replay unless ".boardsim/venc_mode" under the board root says "live". Read whenever a
// channel meets a new setting.
bool ReplayWanted() {
  const auto mode = static_cast<VencMode>(g_mode.load());
  if (mode != VencMode::kAuto) return mode == VencMode::kReplay;
  const char* board = std::getenv("ENCODER_ROOT");
  if (board == nullptr || *board == '\0') return false;
  std::ifstream f(platform::BoardPath(kVencModeFile));
  std::string word;
  if (f >> word) return word != "live";
  return true;
}

std::string CycleKeyOf(MI_U32 chn, const MI_VENC_ChnAttr_t& a, const MI_VENC_ParamJpeg_t& jpeg, int w, int h) {
  std::string k(reinterpret_cast<const char*>(&chn), sizeof chn);
  k.append(reinterpret_cast<const char*>(&a), sizeof a);
  k.append(reinterpret_cast<const char*>(&jpeg), sizeof jpeg);
  k.append(reinterpret_cast<const char*>(&w), sizeof w);
  k.append(reinterpret_cast<const char*>(&h), sizeof h);
  return k;
}

}  // namespace misim::venc

namespace misim {

void SetVencMode(VencMode mode) { venc::g_mode.store(static_cast<int>(mode)); }

void ClearVencReplayCache() {
  std::lock_guard<std::mutex> lock(venc::g_cacheMutex);
  venc::g_cycleCache.Clear();
}

}  // namespace misim
