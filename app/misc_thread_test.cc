#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "core/log.h"
#include "app/main.h"
#include "core/records.h"
#include "support/test_support.h"

namespace {

using testsupport::ReadFile;

bool WaitUntil(const std::function<bool()>& cond, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    usleep(10 * 1000);
  }
  return cond();
}

TEST(MiscThread, FollowsDebugModeAndPublishesSourceAddress) {
  testsupport::TempBoardRoot root;
  MAIN_LOG_Reset();
  std::snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", "/tmp/debug_main.txt");
  g_stConfigAttr.stMiscAttr.s32FileDebug = 0;
  g_bFileDebugOn.store(0);
  MAIN_CopyString(g_stMainServerAttr.stNetServer.stConifg.azHostIP, "169.254.53.18");
  ASSERT_EQ(MAIN_Misc_Start(), 0);

  const std::string sourceip = root.Host("/tmp/sourceip");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(sourceip) == "169.254.53.18"; }, 2000)) << ReadFile(sourceip);

  // A new address is written over the old one, without a line end.
  MAIN_CONFIG_SetString(g_stMainServerAttr.stNetServer.stConifg.azHostIP, "10.1.2.3");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(sourceip) == "10.1.2.3"; }, 2000)) << ReadFile(sourceip);

  // Switching the setting to file mode moves the log into the file within a pass or two.
  g_stConfigAttr.stMiscAttr.s32FileDebug = 1;
  EXPECT_TRUE(WaitUntil([] { return g_bFileDebugOn.load() == 1; }, 2000));
  const std::string log = root.Host("/tmp/debug_main.txt");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find("Main_Misc_Thread: file debug 1\n") != std::string::npos; }, 2000))
      << ReadFile(log);

  g_stConfigAttr.stMiscAttr.s32FileDebug = 5;
  EXPECT_TRUE(WaitUntil([] { return g_bFileDebugOn.load() == 5; }, 2000));
  MAIN_Misc_Stop();
  MAIN_LOG_Reset();
  g_bFileDebugOn.store(0);
}

TEST(MiscThread, ServesKeyFrameRequestsOfBothChannels) {
  testsupport::TempBoardRoot root;
  g_stConfigAttr.stMiscAttr.s32FileDebug = 0;
  g_bFileDebugOn.store(0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(MAIN_Misc_Start(), 0);
  g_bRequestIDR[1].store(1);
  g_bRequestIDR[0].store(1);
  const bool served = WaitUntil([] { return g_bRequestIDR[0].load() == 0 && g_bRequestIDR[1].load() == 0; }, 2000);
  usleep(100 * 1000);
  MAIN_Misc_Stop();
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(served);
  EXPECT_EQ(out.find("HI_Media_Venc_RequestIDR"), std::string::npos) << out;
}

}  // namespace

namespace {

std::vector<uint8_t> g_hdcpSent;

TEST(HdcpAnnounce, FilteredChangeIsSentFiveTimesOverThreeSecondsOnReceiverBoards) {
  struct Case {
    int32_t boardType;
    size_t sends;
  } cases[] = {{2, 5}, {3, 5}, {0, 0}, {1, 0}};
  for (const Case& c : cases) {
    MAIN_Hdcp_Announce a;
    a.pfnSend = [](uint8_t s) { g_hdcpSent.push_back(s); };
    // The first pass announces (the mode differs from the initial -1) with the state still
    // unknown (255); the state accepted on the 12th pass is announced again from scratch.
    g_hdcpSent.clear();
    for (int i = 0; i < 12; ++i) a.Pass(0, 0, c.boardType);
    EXPECT_EQ(a.stable, 0) << "accepted on the 12th pass";
    for (int i = 0; i < 400; ++i) a.Pass(0, 0, c.boardType);
    if (c.sends == 0) {
      EXPECT_TRUE(g_hdcpSent.empty()) << "board type " << c.boardType;
    } else {
      ASSERT_EQ(g_hdcpSent.size(), 1 + c.sends) << "board type " << c.boardType;
      EXPECT_EQ(g_hdcpSent[0], 255);
      for (size_t i = 1; i < g_hdcpSent.size(); ++i) EXPECT_EQ(g_hdcpSent[i], 0);
    }
    EXPECT_FALSE(a.sending);

    // A short glitch (11 passes) is not taken.
    g_hdcpSent.clear();
    for (int i = 0; i < 11; ++i) a.Pass(1, 0, c.boardType);
    a.Pass(0, 0, c.boardType);
    for (int i = 0; i < 400; ++i) a.Pass(0, 0, c.boardType);
    EXPECT_TRUE(g_hdcpSent.empty());

    // A lasting change is announced with the new state: passes 0, 100, 200, 300 and 301.
    for (int i = 0; i < 12; ++i) a.Pass(1, 0, c.boardType);
    EXPECT_EQ(a.stable, 1);
    for (int i = 0; i < 400; ++i) a.Pass(1, 0, c.boardType);
    EXPECT_EQ(g_hdcpSent.size(), c.sends);
    for (uint8_t s : g_hdcpSent) EXPECT_EQ(s, 1);

    // A new HDCP mode setting is announced too, without a state change.
    g_hdcpSent.clear();
    for (int i = 0; i < 400; ++i) a.Pass(1, 2, c.boardType);
    EXPECT_EQ(g_hdcpSent.size(), c.sends);
  }
}

}  // namespace
