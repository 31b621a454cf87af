// Rate-limited form of MAIN_LOG for paths that run per frame or per packet.
//
// MAIN_LOG_LIMITED(ms, format, ...) writes the message at most once per `ms` milliseconds per
// call site; the next message written says how many were left out in between. Costs two
// atomic operations when it stays quiet, and never takes a lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/log.h"

struct MAIN_LogLimiter {
  std::atomic<int64_t> nextMs{0};
  std::atomic<uint32_t> suppressed{0};

  // True when this call may write; `*skipped` receives the count left out since the last one.
  bool Allow(int64_t intervalMs, uint32_t* skipped) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t next = nextMs.load(std::memory_order_relaxed);
    if (now < next || !nextMs.compare_exchange_strong(next, now + intervalMs, std::memory_order_relaxed)) {
      suppressed.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    *skipped = suppressed.exchange(0, std::memory_order_relaxed);
    return true;
  }
};

#define MAIN_LOG_LIMITED(intervalMs, format, ...)                                        \
  do {                                                                                   \
    static MAIN_LogLimiter main_log_limiter_;                                            \
    uint32_t main_log_skipped_ = 0;                                                      \
    if (main_log_limiter_.Allow((intervalMs), &main_log_skipped_)) {                     \
      if (main_log_skipped_ != 0) MAIN_LOG("[%s]: (%u similar messages left out)\n", main_log_skipped_); \
      MAIN_LOG(format __VA_OPT__(, ) __VA_ARGS__);                                       \
    }                                                                                    \
  } while (0)

// For a check repeated on every pass of a loop (an interface without an address, say): the
// first failure and the recovery are worth a line, the passes in between are not.
struct MAIN_LogLatch {
  std::atomic<bool> failing{false};
  // True for the first failure since the last success.
  bool Failed() { return !failing.exchange(true, std::memory_order_relaxed); }
  // True for the first success after a failure.
  bool Recovered() { return failing.exchange(false, std::memory_order_relaxed); }
};
