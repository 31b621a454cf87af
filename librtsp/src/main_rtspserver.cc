#include "main_rtspserver.h"

#include <atomic>
#include <cstdio>

#include "core/log.h"
#include "core/records.h"

MAIN_RTSP_SERVER_S& g_stRtspServer = g_stMainServerAttr.stNetServer.stRtspServer;
MAIN_RTSP_STREAM_S& g_stRtspMainStream = g_stMainServerAttr.stNetServer.stMainStream;
MAIN_RTSP_STREAM_S& g_stRtspSubStream = g_stMainServerAttr.stNetServer.stSubStream;
uint32_t g_u32RtspPort = RTSPSERVER_PORT;

namespace {

constexpr int32_t kMainChannel = 0;
constexpr int32_t kSubChannel = 1;

// Audio record of a stream in the media block (format and capture rate).
const MEDIA_AUDIO_ATTR_S& AudioAttr(int32_t s32StreamId) {
  const MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  return s32StreamId == kMainChannel ? m.stMainAudioAttr : m.stSubAudioAttr;
}

// The publisher and stream flags are polled by other threads (media, misc, control): whole-word
// loads and stores.
int32_t Word(int32_t& w) { return std::atomic_ref<int32_t>(w).load(); }

std::atomic<int (*)()> s_pfnHasSource{nullptr};
std::atomic<void (*)()> s_pfnDetachSink{nullptr};

}  // namespace

void MAIN_RtspServer_SetMediaOps(const MAIN_RTSP_MEDIA_OPS_S* pstOps) {
  s_pfnHasSource.store(pstOps != nullptr ? pstOps->pfnHasSource : nullptr);
  s_pfnDetachSink.store(pstOps != nullptr ? pstOps->pfnDetachSink : nullptr);
}

int32_t MAIN_RtspServer_HasSource() {
  int (*const check)() = s_pfnHasSource.load();
  return check == nullptr || check() != 0 ? 1 : 0;
}

int32_t MAIN_RtspServer_DefConfig(MAIN_RTSP_STREAM_S* pstMain, MAIN_RTSP_STREAM_S* pstSub) {
  *pstMain = MAIN_RTSP_STREAM_S{};
  *pstSub = MAIN_RTSP_STREAM_S{};
  pstMain->s32StreamId = kMainChannel;
  std::snprintf(pstMain->azName, sizeof pstMain->azName, "%s", "main/av_stream");
  pstMain->bAudio = g_stConfigAttr.stMainAttr.u32Audioenable ? 1 : 0;
  pstSub->s32StreamId = kSubChannel;
  std::snprintf(pstSub->azName, sizeof pstSub->azName, "%s", "sub/av_stream");
  pstSub->bAudio = g_stConfigAttr.stSubAttr.u32Audioenable ? 1 : 0;
  return 0;
}

int32_t MAIN_Rtspserver_StreamInfo(int32_t s32StreamId, int32_t kind, void* pInfo) {
  if (pInfo == nullptr) return 0;
  if (kind == 1) {
    const STREAM_ATTR_S* a = s32StreamId == kMainChannel  ? &g_stConfigAttr.stMainAttr
                             : s32StreamId == kSubChannel ? &g_stConfigAttr.stSubAttr
                                                          : nullptr;
    if (a == nullptr) return 0;
    // Whole-word reads: the control path rewrites these words while a stream is published.
    auto word = [](const uint32_t& w) { return std::atomic_ref<const uint32_t>(w).load(); };
    auto* vi = static_cast<RTSPSERVER_VIDEO_INFO_S*>(pInfo);
    vi->u32Width = word(a->u32Width);
    vi->u32Height = word(a->u32Height);
    vi->u32FrameRate = word(a->u32Fps);
    vi->u32BitRate = word(a->u32Videobitrate);
    vi->u32Reserved0 = 0;
    vi->u32Reserved1 = 0;
    vi->enType = word(a->u32Enctype) == 0 ? 1 : 2;
  } else if (kind == 2) {
    // The stream's audio record of the media block: its format and the running capture rate.
    const MEDIA_AUDIO_ATTR_S& a = AudioAttr(s32StreamId);
    auto* ai = static_cast<RTSPSERVER_AUDIO_INFO_S*>(pInfo);
    const uint32_t rate = std::atomic_ref<const uint32_t>(a.u32SampleRate).load();
    ai->u32SampleRate = rate != 0 ? rate : 48000;
    ai->u32Channels = static_cast<uint32_t>(a.enSoundmode) + 1;
    ai->u32Reserved0 = 0;
    ai->u32Reserved1 = 0;
    ai->u32BitRate = 131072;
    static const uint32_t kType[] = {5, 2, 1, 3, 6};
    const int32_t fmt = std::atomic_ref<const int32_t>(a.enAudioCodec).load();
    ai->enType = (fmt >= 0 && fmt < 5) ? kType[fmt] : 7;
  }
  return 0;
}

int32_t MAIN_RtspServer_Init(MAIN_RTSP_SERVER_S* pstServer) {
  if (Word(pstServer->bInit)) return 0;
  RTSPSERVER_ATTR_S* const h = RtspServer_Init(g_u32RtspPort);
  std::atomic_ref<RTSPSERVER_ATTR_S*>(pstServer->pstServer).store(h);
  if (h == nullptr) {
    MAIN_LOG("[%s]: RtspServer_Init failed!\n");
    return -1;
  }
  // Without a signal the encoders deliver nothing (the send gate is shut): DESCRIBE says so.
  RTSPSEVER_SetSourceCheck([]() -> int { return MAIN_RtspServer_HasSource(); });
  const int32_t ret = RtspServer_register(pstServer->pstServer, MAIN_Rtspserver_StreamInfo);
  if (ret != 0) {
    MAIN_LOG("[%s]: RtspServer_register failed with %#x!\n", ret);
    return 0;
  }
  std::atomic_ref<int32_t>(pstServer->bInit).store(1);
  return 0;
}

int32_t MAIN_RtspServer_deInit(MAIN_RTSP_SERVER_S* pstServer) {
  std::atomic_ref<int32_t>(pstServer->bInit).store(0);
  // No new frame is handed to a publisher that is going away.
  if (void (*const detach)() = s_pfnDetachSink.load()) detach();
  RTSPSEVER_SetSourceCheck(nullptr);
  // RtspServer_DeInit waits for the frames already inside the publisher before freeing it.
  const int32_t ret = RtspServer_DeInit(pstServer->pstServer);
  if (ret != 0) {
    MAIN_LOG("[%s]: RtspServer_DeInit failed with %#x!\n", ret);
  } else {
    std::atomic_ref<RTSPSERVER_ATTR_S*>(pstServer->pstServer).store(nullptr);
  }
  return 0;
}

int32_t MAIN_RtspServer_StartStream(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream) {
  if (!Word(pstServer->bInit)) return -1;
  if (Word(pstStream->bStart)) return 0;
  const int32_t ret =
      RtspServer_StartStream(pstServer->pstServer, pstStream->s32StreamId, pstStream->azName, pstStream->bAudio);
  if (ret != 0) {
    MAIN_LOG("[%s]: RtspServer_StartStream failed with %#x!\n", ret);
    return ret < 0 ? ret : -1;  // the caller learns that the stream is not published
  }
  std::atomic_ref<int32_t>(pstStream->bStart).store(1);
  return 0;
}

int32_t MAIN_RtspServer_StopStream(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream) {
  if (!Word(pstServer->bInit)) return -1;
  if (!Word(pstStream->bStart)) return 0;
  std::atomic_ref<int32_t>(pstStream->bStart).store(0);
  // The slot's lock is the hand-over: RtspServer_StopStream waits for a frame being delivered
  // into the slot, and frames that come later find it out of use.
  const int32_t ret = RtspServer_StopStream(pstServer->pstServer, pstStream->s32StreamId);
  if (ret != 0) {
    MAIN_LOG("[%s]: RtspServer_StopStream failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

int32_t MAIN_RtspServer_GetStreamInfo(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream) {
  if (!Word(pstServer->bInit) || !Word(pstStream->bStart)) return 0;
  int32_t count = 0;
  const int32_t ret = RtspServer_GetStreamInfo(pstServer->pstServer, pstStream->s32StreamId, &count);
  if (ret != 0) {
    MAIN_LOG("[%s]: RtspServer_GetStreamInfo failed with %#x!\n", ret);
    return -1;
  }
  return count;
}
