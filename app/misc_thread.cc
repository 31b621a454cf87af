// Main_Misc_Thread: keeps run-time services in step with the configuration record.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "core/liveness.h"
#include "core/log.h"
#include "app/main.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "hdmi/avsource.h"
#include "librtsp/src/main_rtspserver.h"
#include "media/media.h"
#include "net/net_services.h"
#include "platform/board_root.h"
#include "web/web_api.h"

namespace {

std::thread s_miscThread;
std::atomic<int32_t> s_miscRun{0};

// Writes the current source address to /tmp/sourceip when it changed.
void UpdateSourceIp(std::string& last) {
  char ip[sizeof g_stMainServerAttr.stNetServer.stConifg.azHostIP];
  {
    std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
    std::memcpy(ip, g_stMainServerAttr.stNetServer.stConifg.azHostIP, sizeof ip);
  }
  ip[sizeof ip - 1] = '\0';
  if (last == ip) return;
  last = ip;
  FILE* fp = std::fopen(platform::BoardPath("/tmp/sourceip").c_str(), "w");
  if (fp == nullptr) {
    MAIN_LOG("[%s]: fopen /tmp/sourceip err!");
    return;
  }
  std::fputs(ip, fp);
  std::fclose(fp);
}

int64_t MiscNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Main_Misc_Thread() {
  MAIN_SetThreadName("MainMisc");
  MAIN_LOG("[%s]: %s: bhttps %d\n", __func__, g_stConfigAttr.stMiscAttr.bHttps);
  MAIN_LOG("[%s]: %s: start0\n", __func__);
  // The service daemon's pipe is opened on each send (core/daemon_pipe.h), never waited for:
  // with the daemon absent the passes below still run.
  MAIN_LOG("[%s]: %s: start1\n", __func__);

  std::string lastSourceIp;
  NET_SERVICES_STATE_S netServices;
  MAIN_NetServices_Init(&netServices);
  MAIN_Hdcp_Announce hdcp;
  hdcp.pfnSend = [](uint8_t state) {
    // The stream flag is written by the media timer while this thread reads it.
    if (MAIN_Word(g_stRtspMainStream.bStart).load() == 0) return;
    MEDIA_SendHdcpNotice(state);
  };
  // Watched by the supervision loop: a pass takes 10 ms plus the key-frame requests.
  const MAIN_LivenessScope live("Main_Misc_Thread", 3000);
  while (g_bRun.load() != 0 && s_miscRun.load() != 0) {
    live.CheckIn();
    // 1. Source address for other programs.
    UpdateSourceIp(lastSourceIp);

    // 2. Debug-log mode follows the setting.
    const int32_t fileDebug = g_stConfigAttr.stMiscAttr.s32FileDebug;
    if (g_bFileDebugOn.load() != fileDebug) {
      g_bFileDebugOn.store(fileDebug);
      MAIN_LOG("[%s]: %s: file debug %d\n", __func__, fileDebug);
    }

    // 3.-4. HDCP state filter and announcement.
    hdcp.Pass(g_hdcp_state.load(), g_stConfigAttr.stMiscAttr.s32HdcpMode, g_enBoardType.load());

    // 5.-7. 802.1X, telnet (first pass), SSH.
    MAIN_NetServices_Pass(&netServices, MiscNowMs());
    // 8. HTTPS front end: lighttpd follows the HTTPS flag and the HTTP port.
    MAIN_Web_HttpsPass();

    // 9. Key-frame requests of the stream publisher, main channel first.
    for (int32_t chn = 0; chn < 2; ++chn) {
      if (g_bRequestIDR[chn].exchange(0) != 0) {
        usleep(10 * 1000);
        if (HI_Media_Venc_RequestIDR(chn) != 0) MAIN_LOG("[%s]: HI_Media_Venc_RequestIDR %d fail\n", chn);
      }
    }

    usleep(10 * 1000);
  }
}

}  // namespace

void MAIN_Hdcp_Announce::Pass(uint8_t hdcpState, int32_t hdcpMode, int32_t boardType) {
  // 3. A new HDCP state counts once it has been seen on 12 consecutive passes.
  if (hdcpState == stable) {
    counter = 0;
  } else if (counter > 10) {
    stable = hdcpState;
    counter = 0;
  } else {
    ++counter;
  }
  // 4. Announced in-band to the decoders (receiver boards; the repeater kit does its own).
  if (boardType != 2 && boardType != 3) return;
  if (stable != announced || hdcpMode != lastMode) {
    announced = stable;
    lastMode = hdcpMode;
    MAIN_LOG("[%s]: [%s,%d]Hdcp Change,hdcp_state %d,s32HdcpMode %d\n", __func__, __LINE__, stable, hdcpMode);
    sendCounter = 0;
    sending = true;
  }
  if (!sending) return;
  const bool last = sendCounter > 300;
  if (last || sendCounter % 100 == 0) {
    if (pfnSend != nullptr) pfnSend(stable);
  }
  if (last) {
    sending = false;
  } else {
    ++sendCounter;
  }
}

int32_t MAIN_Misc_Start() {
  if (s_miscThread.joinable()) return 0;
  s_miscRun.store(1);
  try {
    s_miscThread = std::thread(Main_Misc_Thread);
  } catch (const std::system_error& e) {
    s_miscRun.store(0);
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
    return e.code().value();
  }
  return 0;
}

void MAIN_Misc_Stop() {
  s_miscRun.store(0);
  if (s_miscThread.joinable()) s_miscThread.join();
}
