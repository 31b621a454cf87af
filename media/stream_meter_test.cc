#include "media/stream_meter.h"

#include <gtest/gtest.h>

namespace {

TEST(MediaRateMeter, RateOverTheLastWholeSeconds) {
  MediaRateMeter m;
  EXPECT_EQ(m.Kbps(0), 0u);
  // 250 kB in each of seconds 10 and 11 is 2000 kbit/s; the second in progress does not count.
  for (int i = 0; i < 10; ++i) m.Add(25000, 10000 + i * 100);
  for (int i = 0; i < 10; ++i) m.Add(25000, 11000 + i * 100);
  m.Add(1000000, 12000);
  EXPECT_EQ(m.Kbps(12500), 2000u);
  // A second without frames halves the rate; older seconds fall out and slots are reused.
  EXPECT_EQ(m.Kbps(13000), (250000u + 1000000u) * 8 / 1000 / 2);
  EXPECT_EQ(m.Kbps(14999), 1000000u * 8 / 1000 / 2);
  EXPECT_EQ(m.Kbps(20000), 0u);
  m.Add(5000, 30000);
  m.Add(5000, 31000);
  EXPECT_EQ(m.Kbps(32000), 40u);
}

}  // namespace
