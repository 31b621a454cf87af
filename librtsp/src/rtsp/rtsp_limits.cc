/*
 * Holds the one process-wide limits object and per-kind log counters: any thread counts events
 * atomically, and each flush that runs swaps every count to zero and prints a nonzero one as one
 * line.
 */
#include "rtsp/rtsp_limits.h"

#include <atomic>
#include <cstdio>

#include "common/rtsp_util.h"

RTSP_LIMITS_S& rtsp_limits() {
  static RTSP_LIMITS_S limits;
  return limits;
}

namespace {

std::atomic<uint32_t> g_count[RTSP_LOG_KINDS];
std::atomic<uint64_t> g_lastFlushMs{0};

}  // namespace

void rtsp_log_count(RTSP_LOG_KIND_E kind) {
  g_count[kind].fetch_add(1, std::memory_order_relaxed);
}

void rtsp_log_flush() {
  const uint64_t now = rtsputil::MonoMillis();
  const uint64_t last = g_lastFlushMs.load();
  // The first flush always prints; later ones within the interval return, leaving the counts to
  // grow.
  if (last != 0 && now - last < rtsp_limits().u32LogIntervalMs) return;
  g_lastFlushMs.store(now);
  static const char* const kText[RTSP_LOG_KINDS] = {"udp_RTPPacket err!", "#", "*"};
  for (int k = 0; k < RTSP_LOG_KINDS; ++k) {
    const uint32_t n = g_count[k].exchange(0);
    if (n == 1) {
      std::printf("%s\n", kText[k]);
    } else if (n > 1) {
      std::printf("%s (%u times)\n", kText[k], n);
    }
  }
}
