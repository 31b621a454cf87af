// Encoded-stream fetching, the video consumer and send gate, the snapshot file and the PCM
// frame queue with its sender thread.
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/liveness.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/thread_name.h"
#include "core/thread_slot.h"
#include "core/records.h"
#include "media/frame_ring.h"
#include "media/media.h"
#include "media/stream_meter.h"
#include "platform/board_root.h"

std::atomic<int32_t> g_bStart[MEDIA_MAX_VENC_CHN] = {};
pthread_t g_thread[MEDIA_MAX_VENC_CHN] = {};
std::atomic<MEDIA_VENC_STREAM_CB> g_pfnVENCStreamCallBack{nullptr};
std::atomic<int32_t> g_s32StopSend{0};
std::mutex snap_mutex;
LIST_NODE_S g_stMediaFramHandle;
std::mutex g_mediaListFrame_mutex;
std::atomic<int32_t> g_s32PcmSampleRate{48000};

namespace {

// --- publisher registration -------------------------------------------------------------------

std::mutex g_sinkMutex;
std::shared_ptr<const MEDIA_FRAME_SINK_S> g_sink;

std::shared_ptr<const MEDIA_FRAME_SINK_S> Sink() {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  return g_sink;
}

// --- fetch threads --------------------------------------------------------------------------------

// A fetch thread waits at most 100 ms per pass; a pass that sends a frame to every session
// stays far below this.
constexpr uint32_t kFetchDeadlineMs = 3000;

MAIN_ThreadSlot s_vencSlot[MEDIA_MAX_VENC_CHN];

void VENC_GetVencStreamProc(int32_t chn, const std::atomic<bool>& run) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%d", "VStream", chn);
  MAIN_SetThreadName(name);
  // Watched while streaming: the registration ends with the thread.
  const MAIN_LivenessScope live(name, kFetchDeadlineMs);
  const MI_VENC_CHN vchn = static_cast<MI_VENC_CHN>(chn);
  const int fd = MI_VENC_GetFd(vchn);
  if (fd < 0) {
    MAIN_LOG("[%s]: HI_MPI_VENC_GetFd err!\n");
    return;
  }
  while (run.load() && g_bRun.load()) {
    live.CheckIn();
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(fd, &rfds);
    timeval tv{0, 100 * 1000};
    const int r = select(fd + 1, &rfds, nullptr, nullptr, &tv);
    if (r < 0) {
      MAIN_LOG_LIMITED(1000, "[%s]: select failed!\n");
      break;
    }
    if (r == 0 || !FD_ISSET(fd, &rfds)) continue;
    MI_VENC_ChnStat_t stat{};
    if (MI_VENC_Query(vchn, &stat) != MI_SUCCESS) {
      MAIN_LOG_LIMITED(1000, "[%s]: HI_MPI_VENC_Query chn[%d] failed!\n", chn);
      continue;
    }
    if (stat.u32CurPacks == 0) {
      MAIN_LOG_LIMITED(1000, "[%s]: Current  frame is NULL!\n");
      continue;
    }
    std::unique_ptr<MI_VENC_Pack_t[]> packs(new (std::nothrow) MI_VENC_Pack_t[stat.u32CurPacks]);
    if (!packs) {
      MAIN_LOG_LIMITED(1000, "[%s]: malloc stream pack failed!\n");
      continue;
    }
    MI_VENC_Stream_t stream{};
    stream.pstPack = packs.get();
    stream.u32PackCount = stat.u32CurPacks;
    MI_S32 ret = MI_VENC_GetStream(vchn, &stream, 1);
    if (ret != MI_SUCCESS) {
      MAIN_LOG_LIMITED(1000, "[%s]: HI_MPI_VENC_GetStream failed with %#x!\n", ret);
      continue;
    }
    const MEDIA_VENC_STREAM_CB cb = g_pfnVENCStreamCallBack.load();
    if (cb != nullptr && cb(chn, &stream) != 0) MAIN_LOG_LIMITED(1000, "[%s]: VENCStreamCallBack failed!\n");
    ret = MI_VENC_ReleaseStream(vchn, &stream);
    if (ret != MI_SUCCESS) MAIN_LOG_LIMITED(1000, "[%s]: HI_MPI_VENC_ReleaseStream failed with %#x!\n", ret);
    // The JPEG channel takes one picture per snapshot request.
    if (chn == 2) {
      ret = MI_VENC_StopRecvPic(vchn);
      if (ret != MI_SUCCESS) MAIN_LOG_LIMITED(1000, "[%s]: HI_MPI_VENC_StopRecvFrame failed with %#x!\n", ret);
    }
  }
  if (MI_VENC_CloseFd(vchn) == -1) MAIN_LOG("[%s]: HI_MPI_VENC_CloseFd err!\n");
}

// --- PCM queue ------------------------------------------------------------------------------------

std::mutex g_queueMutex;  // guards the ring and its counters
std::condition_variable g_queueCond;
uint32_t g_queueAudioCount = 0;
bool g_queueWake = false;  // wakes a waiting sender for its stop
MAIN_ThreadSlot s_senderSlot;

// Frees one entry taken out of the ring; the queue lock is held.
void FreePcmEntry(MEDIA_FRAME_S* e) {
  if (e->u32Type == MEDIA_FRAME_TYPE_AUDIO && g_queueAudioCount > 0) --g_queueAudioCount;
  std::free(e->stFrame.pu8Data);
  std::free(e);
}

// About 1.4 s of 1024-sample frames at 48 kHz: a sender stalled longer loses the oldest.
MEDIA_FrameRing<MEDIA_FRAME_S, MEDIA_PCM_QUEUE_LEN, FreePcmEntry> g_pcmRing;

void MAIN_Media_Send_Frame(const std::atomic<bool>& run) {
  MAIN_SetThreadName("MediaSendFrame");
  while (run.load()) {
    // Waits for an entry without holding g_mediaListFrame_mutex.
    if (MEDIA_LIST_GetOneFram() == nullptr) continue;  // woken for the stop
    std::lock_guard<std::mutex> sendLock(g_mediaListFrame_mutex);
    // Re-read under that lock: a purge may have emptied the queue meanwhile. The entry is held
    // from here until it is deleted, so a full queue drops the next one instead.
    MEDIA_FRAME_S* e = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_queueMutex);
      e = g_pcmRing.Front();
    }
    if (e == nullptr) continue;
    if (MAIN_Word(g_stMainServerAttr.bPcmSend).load() != 0 && g_s32StopSend.load() != 0 &&
        e->u32Type == MEDIA_FRAME_TYPE_AUDIO) {
      if (auto sink = Sink(); sink && sink->pfnSendAPCMFrame != nullptr && sink->pfnGetAudioCodec != nullptr) {
        const int32_t rate = g_s32PcmSampleRate.load();
        if (sink->pfnGetAudioCodec(sink->pPublisher, 0) == 5) sink->pfnSendAPCMFrame(sink->pPublisher, 0, rate, &e->stFrame);
        if (sink->pfnGetAudioCodec(sink->pPublisher, 1) == 5) sink->pfnSendAPCMFrame(sink->pPublisher, 1, rate, &e->stFrame);
      }
    }
    MEDIA_LIST_DelOneFram(e);
  }
}

}  // namespace

uint32_t MEDIA_VencCodec(int32_t s32Chn) {
  MI_VENC_ChnAttr_t attr{};
  if (s32Chn < 0 || MI_VENC_GetChnAttr(static_cast<MI_VENC_CHN>(s32Chn), &attr) != MI_SUCCESS) return VIDEO_CODEC_NONE;
  switch (attr.stVeAttr.eType) {
    case E_MI_VENC_MODTYPE_H264E: return VIDEO_CODEC_H264;
    case E_MI_VENC_MODTYPE_H265E: return VIDEO_CODEC_H265;
    default: return VIDEO_CODEC_NONE;
  }
}

int32_t MEDIA_StartStream(int32_t s32Chn) {
  auto sink = Sink();
  return sink && sink->pfnStartStream != nullptr ? sink->pfnStartStream(sink->pPublisher, s32Chn) : 0;
}

int32_t MEDIA_StopStream(int32_t s32Chn) {
  auto sink = Sink();
  return sink && sink->pfnStopStream != nullptr ? sink->pfnStopStream(sink->pPublisher, s32Chn) : 0;
}

void MEDIA_SendAacFrame(int32_t s32Stream, const MI_AUDIO_Frame_t* pstFrame) {
  auto sink = Sink();
  if (sink && sink->pfnSendAFrame != nullptr && pstFrame != nullptr) sink->pfnSendAFrame(sink->pPublisher, s32Stream, pstFrame);
}

void MEDIA_SendHdcpNotice(uint8_t u8HdcpState) {
  auto sink = Sink();
  if (!sink || sink->pfnSendHdcpNotice == nullptr) return;
  const uint32_t codec = MEDIA_VencCodec(0);
  if (codec == VIDEO_CODEC_NONE) return;
  sink->pfnSendHdcpNotice(sink->pPublisher, 0, codec, u8HdcpState);
}

void MEDIA_SetFrameSink(const MEDIA_FRAME_SINK_S* pstSink) {
  std::shared_ptr<const MEDIA_FRAME_SINK_S> s;
  if (pstSink != nullptr) s = std::make_shared<const MEDIA_FRAME_SINK_S>(*pstSink);
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(s);
}

int32_t HI_Media_Venc_Start(int32_t s32VencChn) {
  if (s32VencChn < 0 || s32VencChn >= MEDIA_MAX_VENC_CHN) return -1;
  const int32_t ret = s_vencSlot[s32VencChn].Start(
      [s32VencChn](const std::atomic<bool>& run) { VENC_GetVencStreamProc(s32VencChn, run); }, &g_bStart[s32VencChn]);
  if (ret != 0) MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", ret);
  return ret;
}

int32_t HI_Media_Venc_Stop(int32_t s32VencChn) {
  if (s32VencChn < 0 || s32VencChn >= MEDIA_MAX_VENC_CHN) return -1;
  s_vencSlot[s32VencChn].Stop();
  return 0;
}

int32_t HI_MEDIA_Venc_RegisterNotify(MEDIA_VENC_STREAM_CB pfnCallBack) {
  g_pfnVENCStreamCallBack.store(pfnCallBack);
  return 0;
}

int32_t MAIN_Media_Venc_GetVENCStreamProc(int32_t s32Chn, MI_VENC_Stream_t* pstStream) {
  if (pstStream == nullptr) return 0;
  if (s32Chn == 2) {
    HI_Media_Save_SnapShot(pstStream);
    return 0;
  }
  auto sink = Sink();
  if (sink && sink->pPublisher != nullptr && sink->pfnSendVFrame != nullptr && g_s32StopSend.load() != 0) {
    const MEDIA_VIDEO_FRAME_S frame{s32Chn, MEDIA_VencCodec(s32Chn), pstStream};
    sink->pfnSendVFrame(sink->pPublisher, &frame);
    // The delivered rate of the stream, as the web status reports it.
    uint64_t bytes = 0;
    for (MI_U32 i = 0; pstStream->pstPack != nullptr && i < pstStream->u32PackCount; ++i) {
      const MI_VENC_Pack_t& p = pstStream->pstPack[i];
      if (p.u32Offset < p.u32Len) bytes += p.u32Len - p.u32Offset;
    }
    MEDIA_StreamMeter_Add(s32Chn, bytes);
  }
  return 0;
}

int32_t MAIN_AVSourceStopStream(void* /*pContext*/, int32_t /*s32Value*/) {
  g_s32StopSend.store(0);
  return 0;
}

// --- snapshot -------------------------------------------------------------------------------------

int32_t HI_Media_Start_SnapShot() {
  MI_VENC_RecvPicParam_t param{};
  param.s32RecvPicNum = 1;
  return MI_VENC_StartRecvPicEx(2, &param) == MI_SUCCESS ? 0 : -1;
}

int32_t MAIN_Media_Start_SnapShot() { return HI_Media_Start_SnapShot(); }

int32_t HI_Media_Save_SnapShot(const MI_VENC_Stream_t* pstStream) {
  if (pstStream == nullptr || (pstStream->u32PackCount > 0 && pstStream->pstPack == nullptr)) return -1;
  const std::string tmp = platform::BoardPath("/tmp/snaptmp.jpg");
  const std::string snap = platform::BoardPath("/tmp/snap.jpg");
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    MAIN_LOG_LIMITED(1000, "[%s]: open /tmp/snaptmp.jpg fail\n");
    return -1;
  }
  bool ok = true;
  for (MI_U32 i = 0; i < pstStream->u32PackCount; ++i) {
    const MI_VENC_Pack_t& p = pstStream->pstPack[i];
    if (p.pu8Addr == nullptr || p.u32Offset > p.u32Len) continue;
    const size_t n = p.u32Len - p.u32Offset;
    if (std::fwrite(p.pu8Addr + p.u32Offset, 1, n, f) != n) ok = false;
    std::fflush(f);
  }
  if (std::fclose(f) != 0) ok = false;
  // A picture that could not be written whole never replaces the last good one.
  if (!ok) {
    MAIN_LOG_LIMITED(1000, "[%s]: write /tmp/snaptmp.jpg fail\n");
    unlink(tmp.c_str());
    return -1;
  }
  bool renamed = false;
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(snap_mutex);
    renamed = std::rename(tmp.c_str(), snap.c_str()) == 0;
    opened = renamed && chmod(snap.c_str(), 0777) == 0;
    if (opened) g_snap_file.store(1);
  }
  // Logged after the file lock is released: the fetch thread never prints holding it.
  if (!renamed) {
    MAIN_LOG_LIMITED(1000, "[%s]: rename fail\n");
    return -1;
  }
  if (!opened) {
    MAIN_LOG_LIMITED(1000, "[%s]: chmod fail\n");
    return -1;
  }
  return 0;
}

// --- PCM queue ------------------------------------------------------------------------------------

// The queue is a fixed ring (no list head to set up); the head record is kept for the device's
// other users of the list type.
int32_t MEDIA_LIST_Init() { return init_list_head(&g_stMediaFramHandle); }
int32_t MEDIA_LIST_DeInit() { return deinit_list_head(&g_stMediaFramHandle); }

int32_t MAIN_Media_Frame_Init(int32_t* ps32Flag) {
  if (ps32Flag == nullptr) return -1;
  if (*ps32Flag == 0) {
    if (MEDIA_LIST_Init() != 0) return -1;
    *ps32Flag = 1;
  }
  return 0;
}

int32_t MAIN_Media_Frame_Start() {
  const int32_t ret = s_senderSlot.Start(MAIN_Media_Send_Frame);
  if (ret != 0) MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", ret);
  return ret;
}

int32_t MAIN_Media_Frame_Stop() {
  s_senderSlot.Stop([] {
    {
      std::lock_guard<std::mutex> lock(g_queueMutex);
      g_queueWake = true;
    }
    g_queueCond.notify_all();
  });
  std::lock_guard<std::mutex> lock(g_queueMutex);
  g_queueWake = false;
  return 0;
}

int32_t MEDIA_LIST_Add(MEDIA_FRAME_S* pstFrame) {
  if (pstFrame == nullptr) return -1;
  uint64_t drops = 0;
  {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (pstFrame->u32Type == MEDIA_FRAME_TYPE_AUDIO) ++g_queueAudioCount;
    if (g_pcmRing.Push(pstFrame) != 0) drops = g_pcmRing.Drops();
  }
  g_queueCond.notify_one();
  // Logged outside the queue lock, and not for every frame of a long stall.
  if (drops != 0) MAIN_LOG_LIMITED(5000, "[%s]: PCM queue full, oldest frame dropped (%llu in all)\n",
                                   static_cast<unsigned long long>(drops));
  return 0;
}

MEDIA_FRAME_S* MEDIA_LIST_GetOneFram() {
  std::unique_lock<std::mutex> lock(g_queueMutex);
  g_queueCond.wait(lock, [] { return g_queueWake || g_pcmRing.Peek() != nullptr; });
  return g_pcmRing.Peek();
}

int32_t MEDIA_LIST_DelOneFram(MEDIA_FRAME_S* pstFrame) {
  if (pstFrame == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_queueMutex);
  return g_pcmRing.Delete(pstFrame) ? 0 : -1;
}

int32_t MEDIA_LIST_DelAll() {
  std::lock_guard<std::mutex> lock(g_queueMutex);
  g_pcmRing.Purge();
  return 0;
}

uint32_t MEDIA_LIST_Count() {
  std::lock_guard<std::mutex> lock(g_queueMutex);
  return static_cast<uint32_t>(g_pcmRing.Count());
}

uint32_t MEDIA_LIST_AudioCount() {
  std::lock_guard<std::mutex> lock(g_queueMutex);
  return g_queueAudioCount;
}

uint64_t MEDIA_LIST_Drops() {
  std::lock_guard<std::mutex> lock(g_queueMutex);
  return g_pcmRing.Drops();
}

int32_t HI_MEDIA_Ai_CopyFrame(MEDIA_FRAME_S* pstDst, const MEDIA_AUDIO_FRAME_S* pstFrame) {
  if (pstDst == nullptr || pstFrame == nullptr || pstFrame->pu8Data == nullptr) return -1;
  auto* buf = static_cast<uint8_t*>(std::calloc(1, MEDIA_PCM_BUF_LEN));
  if (buf == nullptr) return -1;
  pstDst->stFrame = *pstFrame;
  // De-interleave: left samples (even words) to the first plane, right (odd words) to the
  // plane at byte 4096; never read past the source frame.
  const auto* src = reinterpret_cast<const int16_t*>(pstFrame->pu8Data);
  const uint32_t srcWords = pstFrame->u32Len / 2;
  auto* dst = reinterpret_cast<int16_t*>(buf);
  for (uint32_t i = 0; i < MEDIA_PCM_SAMPLES && 2 * i + 1 < srcWords; ++i) {
    dst[i] = src[2 * i];
    dst[2048 + i] = src[2 * i + 1];
  }
  pstDst->stFrame.pu8Data = buf;
  pstDst->stFrame.u32Len = MEDIA_PCM_SAMPLES * 2;
  pstDst->stFrame.u32PlaneBytes = 4096;
  return 0;
}
