// Signal tracking: HDMI notifications land in the sensor mailbox; the media timer turns every
// change of the mailbox state into stop and start messages for the video chain and the audio
// capture, and restarts the published streams around them.
#include "media/media_signal.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/liveness.h"
#include "core/log.h"
#include "config/config.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "hdmi/gsv2002.h"
#include "media/audio.h"
#include "media/encoder_change.h"
#include "media/media.h"
#include "panel/led.h"
#include "platform/mi_snr.h"

// Holds the rate the capture was last started at by an audio start message, MEDIA_NO_AUDIO_SAMPLE
// until then. Unlike g_stMainServerAttr.enSample it is not reset when the capture stops, so
// AudioMsg compares a new rate against the last started one.
std::atomic<int32_t> g_enCurrentRunSample{MEDIA_NO_AUDIO_SAMPLE};

namespace {

// Guards the registered capture operations. Readers take a copy under it, so no callback is ever
// called with this mutex held.
std::mutex s_audioOpsMutex;
MEDIA_AUDIO_CAPTURE_OPS_S s_audioOps{};
bool s_audioOpsSet = false;

// Copies the registered operations into *out and returns true, or returns false and leaves *out
// alone when none are registered.
bool AudioOps(MEDIA_AUDIO_CAPTURE_OPS_S* out) {
  std::lock_guard<std::mutex> lock(s_audioOpsMutex);
  if (!s_audioOpsSet) return false;
  *out = s_audioOps;
  return true;
}

// Only board types 2 and 3 track the incompatible-timing flag; on any other board SetIncompatible
// does nothing.
bool TypeWithReceiverLeds() {
  const int32_t t = g_enBoardType.load();
  return t == 2 || t == 3;
}


// The status LED shows it; the log says when it changes.
void SetIncompatible(int32_t v) {
  if (!TypeWithReceiverLeds()) return;
  // exchange stores the new value and returns the old one, so the line is logged once per change,
  // not on each notification.
  if (g_video_incompatible.exchange(v) != v) MAIN_LOG("[%s]: g_video_incompatible %d\n", v);
}


// Media timer: a thread of its own that runs the tracking pass 100 ms after the end of the
// previous run (a one-shot re-armed after each run, as the device has always paced it). A
// thread rather than a SIGEV_THREAD timer: the pass is watched by the liveness check, and its
// stop is a plain hand-over (flag, wake, join) instead of a timer deletion racing an expiry.
std::atomic<int32_t> s_timerCreated{0};
// Set by MAIN_Media_TimerDeInit. The loop, Rearm and each pass all read it and stop once it is
// set.
std::atomic<int32_t> s_timerStop{0};
int32_t s_lastState = 0;  // touched by the (sequential) timer runs only
// Serialises a tracking pass against the reset in MAIN_Media_TimerDeInit, so s_lastState and
// s_lastAudioRate are not reset halfway through a pass.
std::mutex s_timerRunMutex;

std::mutex s_timerWakeMutex;  // guards s_timerArmed and the thread handle
std::condition_variable s_timerWake;
// Set by Rearm and cleared by the loop when it takes the request, so several Rearm calls before
// the loop wakes still give one run.
bool s_timerArmed = false;
std::thread s_timerThread;

// Deadline of one tracking pass: a chain rebuild at a new timing included.
constexpr uint32_t kMediaTimerDeadlineMs = 10000;

// Requests another pass. Does nothing before MAIN_Media_TimerInit has created the thread, or once
// a stop is requested. The flag is set under the wake mutex, and the notify follows after that
// mutex is released.
void Rearm() {
  if (s_timerCreated.load() == 0 || s_timerStop.load() != 0) return;
  {
    std::lock_guard<std::mutex> lock(s_timerWakeMutex);
    s_timerArmed = true;
  }
  s_timerWake.notify_all();
}

// Holds s_timerWakeMutex except while a pass runs. While unarmed it waits at most 500 ms at a time
// and checks in after each wake, keeping well inside the 10 s liveness deadline when idle.
void MediaTimerLoop() {
  MAIN_SetThreadName("MediaTimer");
  const MAIN_LivenessScope live("MediaTimer", kMediaTimerDeadlineMs);
  std::unique_lock<std::mutex> lock(s_timerWakeMutex);
  while (s_timerStop.load() == 0) {
    live.CheckIn();
    // Waits in slices so an idle (unarmed) timer still checks in.
    if (!s_timerArmed) {
      s_timerWake.wait_for(lock, std::chrono::milliseconds(500));
      continue;
    }
    s_timerArmed = false;
    // 100 ms after the previous run ended.
    if (s_timerWake.wait_for(lock, std::chrono::milliseconds(100), [] { return s_timerStop.load() != 0; })) break;
    // Unlocked during the pass because the pass ends in Rearm, which takes this same mutex. This
    // also lets MAIN_Media_TimerDeInit take the mutex to request a stop meanwhile.
    lock.unlock();
    live.CheckIn();
    MAIN_Media_TimerThread(100);
    lock.lock();
  }
}

// Drops every queued PCM frame while holding g_mediaListFrame_mutex; VideoMsg calls it before
// handling any video message.
void PurgePcmQueue() {
  std::lock_guard<std::mutex> lock(g_mediaListFrame_mutex);
  MEDIA_LIST_DelAll();
}

// Calls the registered stop callback, if any, and logs failText with the error code when it fails.
// Then it marks audio as stopped (no sample rate, capture flag 0) whether or not the callback
// exists or succeeded. Returns 0 in every case.
int32_t StopAudioCapture(const char* failText) {
  MEDIA_AUDIO_CAPTURE_OPS_S ops{};
  if (AudioOps(&ops) && ops.pfnStop != nullptr) {
    const int32_t ret = ops.pfnStop();
    if (ret != 0) MAIN_LOG(failText, ret);
  }
  MAIN_Word(g_stMainServerAttr.enSample).store(MEDIA_NO_AUDIO_SAMPLE);
  MAIN_Word(g_stMainServerAttr.bAiCapStart).store(0);
  return 0;
}

// Rebuilds the whole video chain for the timing in msg. Streams stop; the running chain and audio
// capture are torn down; input, scaler and encoders are resized and started; then streams restart.
// Most step failures are only logged. Only a failed stream stop or start, notify registration, or
// input-to-scaler binding returns -1.
int32_t VideoStart(const MEDIA_VIDEO_MSG_S& msg) {
  MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  const uint32_t W = msg.u32Width, H = msg.u32Height, F = msg.u32Fps;
  // S is 1 for an interlaced signal. It selects the scan mode and lets MAIN_Media_MainSize double
  // the field height.
  const int32_t S = msg.enSan != 0 ? 1 : 0;
  int32_t ret = 0;

  // 1. The published streams stop while the chain is rebuilt.
  ret = MEDIA_StopStream(0);
  if (ret != 0) {
    MAIN_LOG("[%s]: 1,MAIN_RtspServer_StopStream failed with %#x!\n", ret);
    return -1;
  }
  ret = MEDIA_StopStream(1);
  if (ret != 0) {
    MAIN_LOG("[%s]: 2,MAIN_RtspServer_StopStream failed with %#x!\n", ret);
    return -1;
  }
  // 2. Tear down what runs.
  if (MAIN_Word(g_stMainServerAttr.bViCapStart).load() != 0) {
    ret = MAIN_Media_Stop(&m);
    if (ret != 0) MAIN_LOG("[%s]: 3,MAIN_Media_Vi_Stop failed with %#x!\n", ret);
    if (MAIN_Word(g_stMainServerAttr.bAiCapStart).load() != 0) StopAudioCapture("[%s]: 4,HI_Media_Ai_stop failed with %#x!\n");
    MAIN_Word(g_stMainServerAttr.bViCapStart).store(0);
    g_data_status.store(0);
    usleep(10 * 1000);
  }
  // 3. Stopping a stopped input fails; that is expected.
  ret = MAIN_Media_Vi_Stop(&m);
  if (ret != 0) MAIN_LOG("[%s]: 13,MAIN_Media_Vi_Stop failed with %#x!\n", ret);

  // 4. Video input.
  const MEDIA_SIZE_S vi = MAIN_Media_ViSize(W, H);
  m.stViAttr.enIntfMode = 4;
  MAIN_Store(m.stViAttr.u32Width, vi.u32Width);
  MAIN_Store(m.stViAttr.u32Height, vi.u32Height);
  m.stViAttr.enScanMode = S == 0 ? 2 : 1;
  MAIN_Store(m.stViAttr.u32SrcFps, F);
  MAIN_Store(m.stViAttr.u32DstFps, F);

  // 5. Main picture.
  const MEDIA_SIZE_S mainSize = MAIN_Media_MainSize(vi, S);
  MAIN_Store(m.stMainVencAttr.u32Width, mainSize.u32Width);
  MAIN_Store(m.stMainVencAttr.u32Height, mainSize.u32Height);

  // 6. Main rates.
  STREAM_ATTR_S& mainCfg = g_stConfigAttr.stMainAttr;
  MEDIA_VENC_ATTR_S& mv = m.stMainVencAttr;
  // For this timing the source rate becomes 60 and the GOP 30. The frame rate becomes 30 only when
  // the configured rate is non-zero; otherwise the encoder keeps its previous rate.
  if (W == 1920 && H == 540 && F == 30) {
    MAIN_Store(mv.u32SrcFrameRate, 60);
    if (MAIN_Load(mainCfg.u32Fps) != 0) MAIN_Store(mv.u32FrameRate, 30);
    MAIN_Store(mv.u32Gop, 30);
  } else {
    // In memory only: above 60 the encoder takes 60; a rate of 0 stored by an older firmware
    // would give no pictures at all and is taken as 60 too.
    const uint32_t fps = MAIN_Load(mainCfg.u32Fps);
    if (fps > MEDIA_MAIN_LIMITS.u32MaxFps || fps == 0) MAIN_Store(mainCfg.u32Fps, MEDIA_MAIN_LIMITS.u32MaxFps);
    const uint32_t rate = MAIN_Load(mainCfg.u32Fps);
    // The source rate is never below the output rate. A 60 fps signal with 30 configured gives
    // source 60, rate 30 and a 30-frame GOP; a 24 fps signal with 30 configured gives source 30.
    MAIN_Store(mv.u32SrcFrameRate, std::max(F, rate));
    MAIN_Store(mv.u32FrameRate, rate);
    MAIN_Store(mv.u32Gop, rate);
  }

  // 7. Sub picture.
  bool clamped = false;
  const MEDIA_SIZE_S subSize =
      MAIN_Media_SubSize(vi, g_stConfigAttr.stSubAttr.u32Width, g_stConfigAttr.stSubAttr.u32Height, &clamped);
  MAIN_Store(m.stSubVencAttr.u32Width, subSize.u32Width);
  MAIN_Store(m.stSubVencAttr.u32Height, subSize.u32Height);
  // clamped only selects which log line reports the sub height.
  MAIN_LOG(clamped ? "[%s]: 2,stSubVencAttr.u32Height=%d\n" : "[%s]: 1,stSubVencAttr.u32Height=%d\n",
           static_cast<int>(subSize.u32Height));

  // 8. Start the input.
  m.stViAttr.enIntfMode = 4;
  ret = MAIN_Media_Vi_Statr(&m, S);
  if (ret != 0) MAIN_LOG("[%s]: 10,MAIN_Media_Vi_Statr failed with %#x!\n", ret);

  // 9. Scaler ports: main, sub, snapshot.
  m.stVpePortSize.au32Width[0] = mainSize.u32Width;
  m.stVpePortSize.au32Height[0] = mainSize.u32Height;
  m.stVpePortSize.au32Width[1] = subSize.u32Width;
  // A 540-line sub picture gets a 538-line scaler port, as MAIN_Media_SubPortHeight sets.
  m.stVpePortSize.au32Height[1] = MAIN_Media_SubPortHeight(subSize.u32Height);
  m.stVpePortSize.au32Width[2] = 240;
  m.stVpePortSize.au32Height[2] = 240;
  ret = HI_Media_Vpss_Start(m.s32VpeChn, m.u32VpePortCnt, &m.stVpePortSize);
  if (ret != 0) MAIN_LOG("[%s]: 9,HI_Media_Vpss_Start failed with %#x!\n", ret);

  // 10. Consumer of the encoded streams.
  ret = HI_MEDIA_Venc_RegisterNotify(MAIN_Media_Venc_GetVENCStreamProc);
  if (ret != 0) {
    MAIN_LOG("[%s]: HI_MEDIA_Venc_RegisterNotify failed with %#x!\n", ret);
    return -1;
  }
  // 11. Encoders: main, sub, snapshot.
  ret = HI_Media_Venc_CreateChn(m.s32MainVencChn, &m.stMainVencAttr);
  if (ret != 0) MAIN_LOG("[%s]: HI_Media_Venc_CreateChn failed with %#x!\n", ret);
  ret = HI_Media_Venc_Start(m.s32MainVencChn);
  if (ret != 0) MAIN_LOG("[%s]: 6,HI_Media_Venc_Start failed with %#x!\n", ret);
  ret = HI_Media_Venc_CreateChn(m.s32SubVencChn, &m.stSubVencAttr);
  if (ret != 0) MAIN_LOG("[%s]: 7,HI_Media_Venc_CreateChn failed with %#x!\n", ret);
  ret = HI_Media_Venc_Start(m.s32SubVencChn);
  if (ret != 0) MAIN_LOG("[%s]: 8,HI_Media_Venc_Start failed with %#x!\n", ret);
  ret = HI_Media_Venc_CreateChn(m.s32SnapVencChn, &m.stSnapVencAttr);
  if (ret != 0) MAIN_LOG("[%s]: 7,HI_Media_Venc_CreateChn failed with %#x!\n", ret);
  ret = HI_Media_Venc_Start(m.s32SnapVencChn);
  if (ret != 0) MAIN_LOG("[%s]: 8,HI_Media_Venc_Start failed with %#x!\n", ret);

  // 12.-13. Bindings.
  ret = HI_Media_VI_BindVpss(m.s32ViDev, m.s32ViChn, m.s32ViPort, m.s32VpeChn);
  if (ret != 0) {
    MAIN_LOG("[%s]: HI_Media_VI_BindVpss failed with %#x!\n", ret);
    return -1;
  }
  HI_Media_Venc_BindVpss(m.s32MainVencChn, m.s32VencVpeChn, m.s32MainVpePort);
  HI_Media_Venc_BindVpss(m.s32SubVencChn, m.s32VencVpeChn, m.s32SubVpePort);
  HI_Media_Venc_BindVpss(m.s32SnapVencChn, m.s32VencVpeChn, m.s32SnapVpePort);

  // 14. Key frames first.
  for (const int32_t chn : {m.s32SubVencChn, m.s32MainVencChn}) {
    ret = HI_Media_Venc_RequestIDR(chn);
    if (ret != 0) MAIN_LOG("[%s]: 11,HI_Media_Venc_RequestIDR failed with %#x!\n", ret);
  }
  // 15. Publish again.
  MAIN_LOG("[%s]: %s: clear connect status\n", __func__);
  ret = MEDIA_StartStream(0);
  if (ret != 0) {
    MAIN_LOG("[%s]: 12,MAIN_RtspServer_StartStream failed with %#x!\n", ret);
    return -1;
  }
  ret = MEDIA_StartStream(1);
  if (ret != 0) {
    MAIN_LOG("[%s]: MAIN_RtspServer_StartStream failed with %#x!\n", ret);
    return -1;
  }
  // 16. Running. (Boards with the repeater also clear the repeater kit's connection flag.)
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(1);
  MAIN_LOG("[%s]: %s: clear connect status\n", __func__);
  if (g_enBoardType.load() == 0 || g_enBoardType.load() == 1) GSV_Kit_ClearConnectStatus();
  g_data_status.store(1);
  // Sets the word the publisher's source check reads (see MAIN_Media_PublisherOps) now that the
  // chain runs again.
  g_s32StopSend.store(1);
  return 0;
}

// Every video message first empties the PCM queue. A start goes to VideoStart. Any other operation
// stops a running chain, clearing bViCapStart and g_data_status before the stop, and does nothing
// when no chain runs. Audio is left to its own message, which the timer sends before the video
// stop.
int32_t VideoMsg(const MEDIA_VIDEO_MSG_S& msg) {
  PurgePcmQueue();
  MAIN_LOG("[%s]: enOperate:%d\n", msg.enOperate);
  MAIN_LOG("[%s]: s32DevChn:%d\n", msg.s32DevChn);
  MAIN_LOG("[%s]: u32Width:%d\n", static_cast<int>(msg.u32Width));
  MAIN_LOG("[%s]: u32Height:%d\n", static_cast<int>(msg.u32Height));
  MAIN_LOG("[%s]: u32Fps:%d\n", static_cast<int>(msg.u32Fps));
  MAIN_LOG("[%s]: enMode:%d\n", msg.enMode);
  MAIN_LOG("[%s]: enSan:%d\n", msg.enSan);
  if (msg.enOperate == MEDIA_OPERATE_START) return VideoStart(msg);
  if (MAIN_Word(g_stMainServerAttr.bViCapStart).load() != 0) {
    MAIN_Word(g_stMainServerAttr.bViCapStart).store(0);
    g_data_status.store(0);
    const int32_t ret = MAIN_Media_Stop(&g_stMainServerAttr.stMainMediaAttr);
    if (ret != 0) MAIN_LOG("[%s]: 13,MAIN_Media_Vi_Stop failed with %#x!\n", ret);
  }
  return 0;
}

// A start at or below 48 kHz starts the capture at that rate, restarting the published streams
// around it when MAIN_Audio_RestartNeeded says so. A stop, or a start above 48 kHz, stops a
// running capture. While the registered capture reports an analog input, every message is ignored.
int32_t AudioMsg(const MEDIA_AUDIO_MSG_S& msg) {
  MEDIA_AUDIO_CAPTURE_OPS_S ops{};
  const bool haveCapture = AudioOps(&ops);
  if (haveCapture && ops.pfnIsAnalogInput != nullptr && ops.pfnIsAnalogInput() != 0) return 0;
  const int32_t R = msg.enSample;
  const int32_t running = MAIN_Word(g_stMainServerAttr.enSample).load();

  if (msg.enOperate == MEDIA_OPERATE_START && R <= 48000) {
    // Returns when the capture already runs at this rate. After a stop, enSample is
    // MEDIA_NO_AUDIO_SAMPLE, so a start following a stop goes on.
    if (R == running) return 0;
    if (!haveCapture || ops.pfnStart == nullptr) {
      MAIN_LOG("[%s]: [%s]no audio capture, audio start %d skipped\n", __func__, R);
      return 0;
    }
    MAIN_LOG("[%s]: [%s]g_stMainServerAttr.enSample=%d,pstAMsg->enSample=%d\n", __func__, running, R);
    const int32_t current = g_enCurrentRunSample.load();
    MAIN_LOG("[%s]: [%s]g_enCurrentRunSample=%d,pstAMsg->enSample=%d\n", __func__, current, R);
    const int32_t inRate = ops.pfnGetInSampleRate != nullptr ? ops.pfnGetInSampleRate() : 0;
    // current is the last started rate, which survives a stop. Starting again at 48000 after a
    // 48000 capture was stopped restarts the capture but not the streams. A first start at 48000
    // with the capture's input configured for 44100 does restart them.
    const bool restart = MAIN_Audio_RestartNeeded(current, R, inRate);
    if (current == MEDIA_NO_AUDIO_SAMPLE) {
      MAIN_LOG("[%s]: [%s]first,start audio,pstAMsg->enSample=%d,stAiAttr.enInSamplerate=%d\n", __func__, R, inRate);
      MAIN_LOG("[%s]: [%s]first,restart_stream_flag=%d\n", __func__, restart ? 1 : 0);
    } else if (current != R) {
      MAIN_LOG("[%s]: [%s]restart_stream_flag=%d\n", __func__, restart ? 1 : 0);
    }
    if (restart) {
      MAIN_LOG("[%s]: [%s]audio StopStream\n", __func__);
      for (const int32_t chn : {0, 1}) {
        const int32_t ret = MEDIA_StopStream(chn);
        if (ret != 0) {
          MAIN_LOG("[%s]: MAIN_RtspServer_StopStream failed with %#x!\n", ret);
          return -1;
        }
      }
      MAIN_LOG("[%s]: [%s]StopStream wait 0.01s\n", __func__);
      usleep(10 * 1000);
    }
    MAIN_LOG("[%s]: [%s]g_stMainServerAttr.bAiCapStart=%d\n", __func__,
             MAIN_Word(g_stMainServerAttr.bAiCapStart).load());
    // Stops any running capture before the new rate is set; a failed stop is only logged.
    if (MAIN_Word(g_stMainServerAttr.bAiCapStart).load() != 0) {
      if (ops.pfnStop != nullptr) {
        const int32_t ret = ops.pfnStop();
        if (ret != 0) MAIN_LOG("[%s]: 14,HI_Media_Ai_stop failed with %#x!\n", ret);
      }
      MAIN_Word(g_stMainServerAttr.bAiCapStart).store(0);
    }
    usleep(10 * 1000);
    if (ops.pfnSetSampleRate != nullptr) ops.pfnSetSampleRate(R);
    MAIN_LOG("[%s]: [%s]g_stMainServerAttr.stMainMediaAttr.stAiAttr.enInSamplerate=%d,"
             "g_stMainServerAttr.stMainMediaAttr.stAiAttr.enOutSamplerate=%d\n",
             __func__, R, R);
    // On failure returns -1 with bAiCapStart at 0; enSample and g_enCurrentRunSample keep their
    // earlier values.
    if (ops.pfnStart() != 0) return -1;
    MAIN_Word(g_stMainServerAttr.enSample).store(R);
    MAIN_Word(g_stMainServerAttr.bAiCapStart).store(1);
    MAIN_LOG("[%s]: [%s]1,g_stMainServerAttr.enSample=%d\n", __func__, R);
    MAIN_LOG("[%s]: [%s]1,audio enOperate:%d\n", __func__, msg.enOperate);
    MAIN_LOG("[%s]: [%s]1,audio s32DevChn:%d\n", __func__, msg.s32DevChn);
    MAIN_LOG("[%s]: [%s]1,audio enSample:%d\n", __func__, R);
    // After a stream stop, both encoders are asked for IDR frames before the streams start again.
    if (restart) {
      const MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
      for (const int32_t chn : {m.s32SubVencChn, m.s32MainVencChn}) {
        const int32_t ret = HI_Media_Venc_RequestIDR(chn);
        if (ret != 0) MAIN_LOG("[%s]: HI_Media_Venc_RequestIDR failed with %#x!\n", ret);
      }
      MAIN_LOG("[%s]: [%s]audio StartStream\n", __func__);
      for (const int32_t chn : {0, 1}) {
        const int32_t ret = MEDIA_StartStream(chn);
        if (ret != 0) {
          MAIN_LOG("[%s]: MAIN_RtspServer_StartStream failed with %#x!\n", ret);
          return -1;
        }
      }
    }
    g_enCurrentRunSample.store(R);
    return 0;
  }
  // Stop, or a start above 48 kHz (no audio).
  if (MAIN_Word(g_stMainServerAttr.bAiCapStart).load() == 0) return 0;
  return StopAudioCapture(msg.enOperate == MEDIA_OPERATE_START ? "[%s]: 18,HI_Media_Ai_stop failed with %#x!\n"
                                                               : "[%s]: 19,HI_Media_Ai_stop failed with %#x!\n");
}

}  // namespace

// Stores a copy of *pstOps, so the caller's record need not outlive the call. Null unregisters,
// and AudioOps then returns false.
void MEDIA_RegisterAudioCapture(const MEDIA_AUDIO_CAPTURE_OPS_S* pstOps) {
  std::lock_guard<std::mutex> lock(s_audioOpsMutex);
  s_audioOpsSet = pstOps != nullptr;
  s_audioOps = pstOps != nullptr ? *pstOps : MEDIA_AUDIO_CAPTURE_OPS_S{};
}

// --- rules ------------------------------------------------------------------------------------

bool MAIN_TimingSupported(uint32_t w, uint32_t h, uint32_t fps) {
  // Accepts widths 256 to 1920, heights 128 to 1200 and rates up to 70 fps. For example, 1920x1200
  // at 60 passes and 2560x1440 fails.
  return w >= 256 && w <= 1920 && h >= 128 && h <= 1200 && fps <= 70;
}

// Snaps a measured rate to a standard one within its band: 59 gives 60, 47 gives 50, 29 gives 30,
// 23 gives 24. Rates outside every band, such as 27 or 40, are returned unchanged.
uint32_t MAIN_CheckFps(uint32_t f) {
  if (f >= 55 && f <= 62) return 60;
  if (f >= 45 && f <= 54) return 50;
  if (f >= 28 && f <= 34) return 30;
  if (f >= 25 && f <= 26) return 25;
  if (f >= 20 && f <= 24) return 24;
  return f;
}

// Clears the two low bits of each dimension, so 1366x768 becomes 1364x768.
MEDIA_SIZE_S MAIN_Media_ViSize(uint32_t w, uint32_t h) { return {w & ~3u, h & ~3u}; }

// Interlaced: the field height is doubled unless that exceeds 1080, so 1920x540 gives 1920x1080
// while a 576-line field stays 576. Progressive 1920x1200 becomes 1920x1080; any other progressive
// size is kept.
MEDIA_SIZE_S MAIN_Media_MainSize(MEDIA_SIZE_S vi, int32_t s32Interlace) {
  if (s32Interlace == 1) return {vi.u32Width, 2 * vi.u32Height > 1080 ? vi.u32Height : 2 * vi.u32Height};
  if (vi.u32Width == 1920 && vi.u32Height == 1200) return {1920, 1080};
  return vi;
}

// Keeps the configured sub size when it fits the input in both dimensions. For example, a 1280x720
// setting on a 720x480 input does not fit, so 720x480 is used and *pbClamped, when given, is set.
MEDIA_SIZE_S MAIN_Media_SubSize(MEDIA_SIZE_S vi, uint32_t cw, uint32_t ch, bool* pbClamped) {
  const bool clamp = cw > vi.u32Width || ch > vi.u32Height;
  if (pbClamped != nullptr) *pbClamped = clamp;
  return clamp ? vi : MEDIA_SIZE_S{cw, ch};
}

uint32_t MAIN_Media_SubPortHeight(uint32_t h) { return h == 540 ? 538 : h; }

// Never restarts for an unchanged rate. From no audio, restarts only when the capture's configured
// input rate differs from the new rate. Between two different rates, always restarts.
bool MAIN_Audio_RestartNeeded(int32_t current, int32_t rate, int32_t configuredIn) {
  if (current == rate) return false;
  if (current == MEDIA_NO_AUDIO_SAMPLE) return configuredIn != rate;
  return true;
}

// --- notification -----------------------------------------------------------------------------

int32_t MAIN_AVSourceMsgCallback(int32_t s32State, AVSOURCE_VIDEO_MSG_S* pstMsg) {
  // Works on a copy, so a null pointer is read as a zeroed record instead of being dereferenced.
  AVSOURCE_VIDEO_MSG_S rec{};
  if (pstMsg != nullptr) rec = *pstMsg;
  MAIN_LOG("[%s]: \nbsupport[%u]  \nu32Vtotal[%u]  \nu32Hactive[%u]  \nu32Vactive[%u]  \nu32Htotal[%u]  \n"
           "u32HsyncW[%u]  \nu32HBP[%u]  \nu32HFP[%u]  \nu32PixelClk[%u]  \nu32Fps[%u]  \n",
           rec.bsupport, rec.u32Vtotal, rec.u32Hactive, rec.u32Vactive, rec.u32Htotal, rec.u32HsyncW, rec.u32HBP,
           rec.u32HFP, rec.u32PixelClk, rec.u32Fps);
  // On loss of signal the publisher's source word is cleared, and the timing goes to
  // Media_SNR_SendVideoInfo with bsupport cut to its low byte.
  if (s32State == EN_SIGNAL_NO_CONNECTION) {
    MAIN_LOG("[%s]: ================EN_SIGNAL_NO_CONNECTION\n");
    g_s32StopSend.store(0);
    MI_SNR_CustVideoInfo_t info{};
    info.bsupport = static_cast<MI_U8>(rec.bsupport & 0xFF);
    info.u16VideoWidth = static_cast<MI_U16>(rec.u32Hactive);
    info.u16VideoHeight = static_cast<MI_U16>(rec.u32Vactive);
    info.u8VideoFps = static_cast<MI_U8>(rec.u32Fps);
    info.u16Interlace = static_cast<MI_U16>(rec.u32Interlace);
    info.u32Width = rec.u32Hactive;
    info.u32Height = rec.u32Vactive;
    Media_SNR_SendVideoInfo(&info);
    SetIncompatible(0);
    // Gives the media timer time to tear the chain down before a relock can be stored.
    usleep(1500 * 1000);
    return 0;
  }
  if (s32State != EN_SIGNAL_LOCK) return 0;
  // An unsupported timing is never passed to the sensor mailbox; it only raises the incompatible
  // flag and clears the send word.
  if (!MAIN_TimingSupported(rec.u32Hactive, rec.u32Vactive, rec.u32Fps)) {
    SetIncompatible(1);
    g_s32StopSend.store(0);
    MAIN_LOG("[%s]: TIMING: u16VideoWidth[%d] u16VideoHeight[%d] u8VideoFps[%d]\n", static_cast<int>(rec.u32Hactive),
             static_cast<int>(rec.u32Vactive), static_cast<int>(rec.u32Fps));
    return 0;
  }
  SetIncompatible(0);
  MAIN_LOG("[%s]: ----------------EN_SIGNAL_LOCK\n");
  MAIN_LOG("[%s]: TIMING: u16VideoWidth[%d] u16VideoHeight[%d] u8VideoFps[%d]\n", static_cast<int>(rec.u32Hactive),
           static_cast<int>(rec.u32Vactive), static_cast<int>(rec.u32Fps));
  MI_SNR_CustVideoInfo_t info{};
  info.bsupport = static_cast<MI_U8>(rec.bsupport & 0xFF);
  info.u16VideoWidth = static_cast<MI_U16>(rec.u32Hactive);
  info.u16VideoHeight = static_cast<MI_U16>(rec.u32Vactive);
  // Rates above 59 are reported as 60, so a 70 fps signal is sent as 60.
  info.u8VideoFps = static_cast<MI_U8>(rec.u32Fps > 59 ? 60 : rec.u32Fps);
  info.u16Interlace = static_cast<MI_U16>(rec.u32Interlace);
  info.u32Width = rec.u32Hactive;
  info.u32Height = rec.u32Vactive;
  Media_SNR_SendVideoInfo(&info);
  // Set once the info is stored; VideoStart sets it again after the chain is rebuilt.
  g_s32StopSend.store(1);
  return 0;
}

// --- media timer ------------------------------------------------------------------------------

int32_t MAIN_Media_TimerInit() {
  // A second call while the thread exists returns 0 at once. The flags are reset under the wake
  // mutex before the thread starts, so the thread begins unarmed and not stopped.
  std::lock_guard<std::mutex> lock(s_timerWakeMutex);
  if (s_timerCreated.load() != 0) return 0;
  s_timerStop.store(0);
  s_timerArmed = false;
  try {
    s_timerThread = std::thread(MediaTimerLoop);
  } catch (const std::system_error& e) {
    MAIN_LOG("[%s]: timer_create failed with %#x!\n", e.code().value());
    return -1;
  }
  s_timerCreated.store(1);
  return 0;
}

namespace {

// Audio rate last sent with a start message while the signal is locked (0: none).
int32_t s_lastAudioRate = 0;

// Rate of the HDMI input's audio as the capture learns it from the receiver.
int32_t SourceAudioRate() {
  MEDIA_AUDIO_CAPTURE_OPS_S ops{};
  // Without a registered capture or its rate callback, 48000 is assumed.
  if (AudioOps(&ops) && ops.pfnGetSourceSampleRate != nullptr) return ops.pfnGetSourceSampleRate();
  return 48000;
}

}  // namespace

// Requests the stop and takes the thread handle under the wake mutex, then wakes the loop and
// joins it. Next, under the run mutex, it resets the tracking state, so after a new
// MAIN_Media_TimerInit the next state read is compared against 0.
void MAIN_Media_TimerDeInit() {
  std::thread timer;
  {
    std::lock_guard<std::mutex> lock(s_timerWakeMutex);
    s_timerStop.store(1);
    timer = std::move(s_timerThread);
  }
  s_timerWake.notify_all();
  // Joined with no lock held: a run in progress ends first.
  if (timer.joinable()) timer.join();
  std::lock_guard<std::mutex> lock(s_timerRunMutex);
  s_timerCreated.store(0);
  s_lastState = 0;
  s_lastAudioRate = 0;
}


// Acts when the mailbox state differs from the last one seen, and otherwise checks the audio rate
// while locked. It ends by re-arming unless a stop was requested. The period argument is unused,
// because the loop sets the pace.
void MAIN_Media_TimerThread(int32_t /*s32PeriodMs*/) {
  {
    std::lock_guard<std::mutex> lock(s_timerRunMutex);
    if (s_timerStop.load() != 0) return;
    const int32_t state = Media_SNR_GetState();
    if (state != s_lastState) {
      // Updated before any message is sent, so each change is handled once, even when reading the
      // video info fails or the timing is unsupported.
      s_lastState = state;
      if (state == EN_SIGNAL_NO_CONNECTION) {
        s_lastAudioRate = 0;
        // Audio stops before video, and the video stop carries -1 as width and height.
        MEDIA_AUDIO_MSG_S a{MEDIA_OPERATE_STOP, 0, MEDIA_NO_AUDIO_SAMPLE};
        if (MAIN_AVSource_MsgProc(MEDIA_MSG_AUDIO, &a) != 0) MAIN_LOG("[%s]: pfnCallBack err!\n");
        MEDIA_VIDEO_MSG_S v{MEDIA_OPERATE_STOP, 0, 4, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), 0, 0};
        if (MAIN_AVSource_MsgProc(MEDIA_MSG_VIDEO, &v) != 0) MAIN_LOG("[%s]: pfnCallBack err!\n");
      } else if (state == EN_SIGNAL_LOCK) {
        MAIN_LOG("[%s]: g_enSNRState: EN_SIGNAL_LOCK\n");
        MI_SNR_CustVideoInfo_t info{};
        if (Media_SNR_GetVideoInfo(&info) == 0) {
          // The measured rate is snapped first, so a 59 fps source starts the chain at 60.
          const uint32_t fps = MAIN_CheckFps(info.u8VideoFps);
          MAIN_LOG("[%s]: Media_SNR_GetVideoInfo OK, stVideoInfo.bsupport: %d  u8VideoFps [%u] u16VideoWidth [%u] "
                   "u16VideoHeight [%u]\n",
                   info.bsupport, fps, static_cast<unsigned>(info.u16VideoWidth),
                   static_cast<unsigned>(info.u16VideoHeight));
          // Only a supported timing starts anything, and video is started before audio.
          if (info.bsupport != 0) {
            MEDIA_VIDEO_MSG_S v{MEDIA_OPERATE_START, 0, 4, info.u16VideoWidth, info.u16VideoHeight, fps,
                                info.u16Interlace != 0 ? 1 : 0};
            if (MAIN_AVSource_MsgProc(MEDIA_MSG_VIDEO, &v) != 0) MAIN_LOG("[%s]: pfnCallBack err!\n");
            // The capture follows the rate the source's audio arrives at (48 kHz unless the
            // receiver reports another).
            s_lastAudioRate = SourceAudioRate();
            MEDIA_AUDIO_MSG_S a{MEDIA_OPERATE_START, 0, s_lastAudioRate};
            if (MAIN_AVSource_MsgProc(MEDIA_MSG_AUDIO, &a) != 0) MAIN_LOG("[%s]: pfnCallBack err!\n");
          }
        }
      } else {
        MAIN_LOG("[%s]: g_enSNRState: unkown\n");
      }
    } else if (state == EN_SIGNAL_LOCK && s_lastAudioRate != 0) {
      // Same signal, new audio rate (the source changed its audio format): restart the
      // capture at the new rate through the same audio message.
      const int32_t rate = SourceAudioRate();
      // An unchanged rate sends nothing, so each rate change leads to exactly one start message.
      if (rate != s_lastAudioRate) {
        MAIN_LOG("[%s]: audio sample rate %d -> %d\n", s_lastAudioRate, rate);
        s_lastAudioRate = rate;
        MEDIA_AUDIO_MSG_S a{MEDIA_OPERATE_START, 0, rate};
        if (MAIN_AVSource_MsgProc(MEDIA_MSG_AUDIO, &a) != 0) MAIN_LOG("[%s]: pfnCallBack err!\n");
      }
    }
  }
  // Re-arms outside the run mutex; a pass that returned at the stop check does not re-arm.
  Rearm();
}

// Dispatches by message type: unknown types return 0 and a null message returns -1.
int32_t MAIN_AVSource_MsgProc(int32_t s32Type, void* pMsg) {
  if (pMsg == nullptr) return -1;
  if (s32Type == MEDIA_MSG_VIDEO) return VideoMsg(*static_cast<const MEDIA_VIDEO_MSG_S*>(pMsg));
  if (s32Type == MEDIA_MSG_AUDIO) return AudioMsg(*static_cast<const MEDIA_AUDIO_MSG_S*>(pMsg));
  return 0;
}

// --- encoder parameters from the control protocol ----------------------------------------------

// The main-stream record of "config set tx params" becomes the stream's whole setting; the
// encoder change checks it, applies it and puts the old one back on a refusal.
int32_t Main_Protocolserver_setEncodeparams(void* /*pContext*/, PROTOCOL_ENC_PARAMS_S* P) {
  if (P == nullptr) return -1;
  // Starts from the current main setting, so fields the protocol does not carry, such as the
  // picture size, keep their values.
  STREAM_ATTR_S want = MEDIA_EncSetting(MEDIA_ENC_MAIN);
  // Protocol encoder types count from 1 and stored ones from 0, so 1 becomes 0.
  want.u32Enctype = static_cast<uint32_t>(P->s32EncType - 1);
  want.u32Fps = static_cast<uint32_t>(P->s32Fps);
  want.u32Ratecontrol = static_cast<uint32_t>(P->s32RateControl);
  want.u32Videobitrate = static_cast<uint32_t>(P->s32Bitrate);
  want.u32Audioinput = static_cast<uint32_t>(P->s32AudioInput);
  want.u32Audiofreq = static_cast<uint32_t>(P->s32AudioFreq);
  want.u32Audiobitrate = static_cast<uint32_t>(P->s32AudioBitrate);
  want.u32Audioenable = static_cast<uint32_t>(P->s32AudioEnable);
  const int32_t ret = MEDIA_EncChange(MEDIA_ENC_MAIN, want, nullptr);
  // The audio module is updated only after an accepted change; its first argument is true unless
  // the protocol's audio input is 1.
  if (ret == MEDIA_ENC_OK) MAIN_Audio_set(P->s32AudioInput != 1, 1);
  return ret;
}

// Like the main stream, except the sub record also sets width and height, carries no audio input,
// and leaves the audio module untouched.
int32_t Main_Protocolserver_setEncodeSubparams(void* /*pContext*/, PROTOCOL_ENC_SUBPARAMS_S* P) {
  if (P == nullptr) return -1;
  STREAM_ATTR_S want = MEDIA_EncSetting(MEDIA_ENC_SUB);
  // An unchanged size is only logged; the change is still applied.
  if (static_cast<uint32_t>(P->s32Width) == want.u32Width && static_cast<uint32_t>(P->s32Height) == want.u32Height) {
    MAIN_LOG("[%s]: same resolution\n");
  }
  want.u32Enctype = static_cast<uint32_t>(P->s32EncType - 1);
  want.u32Fps = static_cast<uint32_t>(P->s32Fps);
  want.u32Ratecontrol = static_cast<uint32_t>(P->s32RateControl);
  want.u32Videobitrate = static_cast<uint32_t>(P->s32Bitrate);
  want.u32Audiofreq = static_cast<uint32_t>(P->s32AudioFreq);
  want.u32Audiobitrate = static_cast<uint32_t>(P->s32AudioBitrate);
  want.u32Audioenable = static_cast<uint32_t>(P->s32AudioEnable);
  want.u32Width = static_cast<uint32_t>(P->s32Width);
  want.u32Height = static_cast<uint32_t>(P->s32Height);
  return MEDIA_EncChange(MEDIA_ENC_SUB, want, nullptr);
}

// Resets the run flags to nothing captured and no audio rate, with PCM sending enabled.
void MAIN_Media_InitRunState() {
  MAIN_Word(g_stMainServerAttr.bPcmSend).store(1);
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(0);
  MAIN_Word(g_stMainServerAttr.bAiCapStart).store(0);
  MAIN_Word(g_stMainServerAttr.enSample).store(MEDIA_NO_AUDIO_SAMPLE);
  g_enCurrentRunSample.store(MEDIA_NO_AUDIO_SAMPLE);
}
