// Per-packet failures are counted, never printed where they happen, and come out as one line
// per kind and interval.
#include <gtest/gtest.h>

#include <string>

#include "rtsp/rtsp_limits.h"

namespace {

std::string Flush() {
  testing::internal::CaptureStdout();
  rtsp_log_flush();
  return testing::internal::GetCapturedStdout();
}

TEST(RtspLog, PacketFailuresBecomeOneLinePerKind) {
  const RTSP_LIMITS_S saved = rtsp_limits();
  rtsp_limits().u32LogIntervalMs = 0;
  Flush();  // whatever earlier tests counted

  testing::internal::CaptureStdout();
  for (int i = 0; i < 5000; ++i) rtsp_log_count(RTSP_LOG_UDP_SEND);
  rtsp_log_count(RTSP_LOG_TCP_STALL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "counting prints nothing";
  EXPECT_EQ(Flush(), "udp_RTPPacket err! (5000 times)\n#\n");
  EXPECT_EQ(Flush(), "") << "nothing new, nothing printed";

  // Within the interval the counts wait for the next line.
  rtsp_limits().u32LogIntervalMs = 3600000;
  rtsp_log_count(RTSP_LOG_TCP_SEND);
  EXPECT_EQ(Flush(), "");
  rtsp_limits().u32LogIntervalMs = 0;
  EXPECT_EQ(Flush(), "*\n");
  rtsp_limits() = saved;
}

}  // namespace
