// Fetch and audio threads are started and stopped from the media timer and the command threads
// at once: every start/stop pair leaves one thread or none, never two in one handle.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/log.h"
#include "media/audio.h"
#include "media/media.h"

namespace {

TEST(MediaThreads, ConcurrentStartsAndStopsLeaveOneThreadOrNone) {
  const int32_t mode = g_bFileDebugOn.load();
  g_bFileDebugOn.store(2);  // the threads end at once without a chain (and log why): quiet
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        if ((i + t) % 2 == 0) {
          EXPECT_EQ(HI_Media_Venc_Start(1), 0);
          EXPECT_EQ(HI_Media_Ai_StartManualMode(0), 0);
          EXPECT_EQ(HI_Media_Aenc_Start(0), 0);
        } else {
          EXPECT_EQ(HI_Media_Venc_Stop(1), 0);
          EXPECT_EQ(HI_Media_Ai_StopManualMode(0), 0);
          EXPECT_EQ(HI_Media_Aenc_Stop(0), 0);
        }
      }
    });
  }
  for (std::thread& c : callers) c.join();
  HI_Media_Venc_Stop(1);
  HI_Media_Ai_StopManualMode(0);
  HI_Media_Aenc_Stop(0);
  EXPECT_EQ(g_bStart[1].load(), 0);
  EXPECT_EQ(g_bAiStart.load(), 0);
  EXPECT_EQ(g_bAencStart[0].load(), 0);
  EXPECT_EQ(HI_Media_Venc_Start(MEDIA_MAX_VENC_CHN), -1);
  EXPECT_EQ(HI_Media_Aenc_Start(-1), -1);
  g_bFileDebugOn.store(mode);
}

}  // namespace
