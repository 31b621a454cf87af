// Limits of the chunk receivers (TCP 5888, control-protocol "update tx"): a transfer holds the
// single upgrade slot, so a sender that is silent, too slow or never finishes loses it. Kept
// in one place so that tests can lower them; set them before transfers start.
#pragma once

#include <cstdint>

struct UPGRADE_LIMITS_S {
  uint32_t u32IdleMs = 30000;            // a transfer silent this long is dropped
  uint32_t u32DeadlineMs = 600000;       // a whole image (32 MiB at most) must arrive within this
  uint32_t u32MinRateBytesPerS = 65536;  // at least this much per rate window ...
  uint32_t u32RateWindowMs = 10000;      // ... of this length, from the first chunk on
  uint32_t u32RateGraceMs = 2000;        // a transfer this young is not judged slow by a newcomer
};

// The limits in force (one set per process).
UPGRADE_LIMITS_S& upgrade_limits();
