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

#include "core/log.h"
#include "core/records.h"
#include "media/media.h"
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

void* VENC_GetVencStreamProc(void* arg) {
  const int32_t chn = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
  char name[16];
  std::snprintf(name, sizeof name, "%s%d", "VStream", chn);
  pthread_setname_np(pthread_self(), name);
  const MI_VENC_CHN vchn = static_cast<MI_VENC_CHN>(chn);
  const int fd = MI_VENC_GetFd(vchn);
  if (fd < 0) {
    MAIN_LOG("[%s]: HI_MPI_VENC_GetFd err!\n");
    return nullptr;
  }
  while (g_bStart[chn].load() && g_bRun.load()) {
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(fd, &rfds);
    timeval tv{0, 100 * 1000};
    const int r = select(fd + 1, &rfds, nullptr, nullptr, &tv);
    if (r < 0) {
      MAIN_LOG("[%s]: select failed!\n");
      break;
    }
    if (r == 0 || !FD_ISSET(fd, &rfds)) continue;
    MI_VENC_ChnStat_t stat{};
    if (MI_VENC_Query(vchn, &stat) != MI_SUCCESS) {
      MAIN_LOG("[%s]: HI_MPI_VENC_Query chn[%d] failed!\n", chn);
      continue;
    }
    if (stat.u32CurPacks == 0) {
      MAIN_LOG("[%s]: Current  frame is NULL!\n");
      continue;
    }
    std::unique_ptr<MI_VENC_Pack_t[]> packs(new (std::nothrow) MI_VENC_Pack_t[stat.u32CurPacks]);
    if (!packs) {
      MAIN_LOG("[%s]: malloc stream pack failed!\n");
      continue;
    }
    MI_VENC_Stream_t stream{};
    stream.pstPack = packs.get();
    stream.u32PackCount = stat.u32CurPacks;
    MI_S32 ret = MI_VENC_GetStream(vchn, &stream, 1);
    if (ret != MI_SUCCESS) {
      MAIN_LOG("[%s]: HI_MPI_VENC_GetStream failed with %#x!\n", ret);
      continue;
    }
    const MEDIA_VENC_STREAM_CB cb = g_pfnVENCStreamCallBack.load();
    if (cb != nullptr && cb(chn, &stream) != 0) MAIN_LOG("[%s]: VENCStreamCallBack failed!\n");
    ret = MI_VENC_ReleaseStream(vchn, &stream);
    if (ret != MI_SUCCESS) MAIN_LOG("[%s]: HI_MPI_VENC_ReleaseStream failed with %#x!\n", ret);
    // The JPEG channel takes one picture per snapshot request.
    if (chn == 2) {
      ret = MI_VENC_StopRecvPic(vchn);
      if (ret != MI_SUCCESS) MAIN_LOG("[%s]: HI_MPI_VENC_StopRecvFrame failed with %#x!\n", ret);
    }
  }
  if (MI_VENC_CloseFd(vchn) == -1) MAIN_LOG("[%s]: HI_MPI_VENC_CloseFd err!\n");
  return nullptr;
}

// --- PCM queue ------------------------------------------------------------------------------------

std::mutex g_queueMutex;
std::condition_variable g_queueCond;
uint32_t g_queueCount = 0;
uint32_t g_queueAudioCount = 0;
bool g_queueWake = false;  // wakes a waiting sender for its stop
std::atomic<int32_t> g_sendRun{0};
pthread_t g_mediaframethread;
bool g_senderStarted = false;

MEDIA_FRAME_S* EntryOf(LIST_NODE_S* node) {
  return reinterpret_cast<MEDIA_FRAME_S*>(reinterpret_cast<char*>(node) - offsetof(MEDIA_FRAME_S, stNode));
}

// Frees one entry already unlinked; the queue lock is held.
void FreeEntryLocked(MEDIA_FRAME_S* e) {
  if (e->u32Type == MEDIA_FRAME_TYPE_AUDIO && g_queueAudioCount > 0) --g_queueAudioCount;
  std::free(e->stFrame.pu8Data);
  std::free(e);
  if (g_queueCount > 0) --g_queueCount;
}

MEDIA_FRAME_S* FirstEntry() {
  LIST_NODE_S* head = &g_stMediaFramHandle;
  pthread_mutex_lock(&head->mutex);
  LIST_NODE_S* n = head->pstNext;
  pthread_mutex_unlock(&head->mutex);
  return n == head ? nullptr : EntryOf(n);
}

void* MAIN_Media_Send_Frame(void*) {
  pthread_setname_np(pthread_self(), "MediaSendFrame");
  while (g_sendRun.load()) {
    if (MEDIA_LIST_GetOneFram() == nullptr) continue;  // woken for the stop
    std::lock_guard<std::mutex> sendLock(g_mediaListFrame_mutex);
    // A purge may have emptied the queue while this thread waited for the lock.
    MEDIA_FRAME_S* e = FirstEntry();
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
  return nullptr;
}

}  // namespace

void MEDIA_SetFrameSink(const MEDIA_FRAME_SINK_S* pstSink) {
  std::shared_ptr<const MEDIA_FRAME_SINK_S> s;
  if (pstSink != nullptr) s = std::make_shared<const MEDIA_FRAME_SINK_S>(*pstSink);
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(s);
}

int32_t HI_Media_Venc_Start(int32_t s32VencChn) {
  if (s32VencChn < 0 || s32VencChn >= MEDIA_MAX_VENC_CHN) return -1;
  if (g_bStart[s32VencChn].load() != 0) return 0;
  g_bStart[s32VencChn].store(1);
  const int ret = pthread_create(&g_thread[s32VencChn], nullptr, VENC_GetVencStreamProc,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(s32VencChn)));
  if (ret != 0) {
    g_bStart[s32VencChn].store(0);
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", ret);
    return ret;
  }
  return 0;
}

int32_t HI_Media_Venc_Stop(int32_t s32VencChn) {
  if (s32VencChn < 0 || s32VencChn >= MEDIA_MAX_VENC_CHN) return -1;
  if (g_bStart[s32VencChn].load() == 0) return 0;
  g_bStart[s32VencChn].store(0);
  pthread_join(g_thread[s32VencChn], nullptr);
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
  if (sink && sink->pPublisher != nullptr && sink->pfnSendVFrame != nullptr && g_s32StopSend.load() != 0)
    sink->pfnSendVFrame(sink->pPublisher, s32Chn, pstStream);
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
    MAIN_LOG("[%s]: open /tmp/snaptmp.jpg fail\n");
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
    MAIN_LOG("[%s]: write /tmp/snaptmp.jpg fail\n");
    unlink(tmp.c_str());
    return -1;
  }
  std::lock_guard<std::mutex> lock(snap_mutex);
  if (std::rename(tmp.c_str(), snap.c_str()) != 0) {
    MAIN_LOG("[%s]: rename fail\n");
    return -1;
  }
  if (chmod(snap.c_str(), 0777) != 0) {
    MAIN_LOG("[%s]: chmod fail\n");
    return -1;
  }
  g_snap_file.store(1);
  return 0;
}

// --- PCM queue ------------------------------------------------------------------------------------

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
  if (g_senderStarted) return 0;
  g_sendRun.store(1);
  const int ret = pthread_create(&g_mediaframethread, nullptr, MAIN_Media_Send_Frame, nullptr);
  if (ret != 0) {
    g_sendRun.store(0);
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", ret);
    return ret;
  }
  g_senderStarted = true;
  return 0;
}

int32_t MAIN_Media_Frame_Stop() {
  if (!g_senderStarted) return 0;
  g_sendRun.store(0);
  {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    g_queueWake = true;
  }
  g_queueCond.notify_all();
  pthread_join(g_mediaframethread, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    g_queueWake = false;
  }
  g_senderStarted = false;
  return 0;
}

int32_t MEDIA_LIST_Add(MEDIA_FRAME_S* pstFrame) {
  if (pstFrame == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_queueMutex);
  if (add_list_tail_node(&g_stMediaFramHandle, &pstFrame->stNode) != 0) return -1;
  ++g_queueCount;
  if (pstFrame->u32Type == MEDIA_FRAME_TYPE_AUDIO) ++g_queueAudioCount;
  g_queueCond.notify_one();
  return 0;
}

MEDIA_FRAME_S* MEDIA_LIST_GetOneFram() {
  std::unique_lock<std::mutex> lock(g_queueMutex);
  g_queueCond.wait(lock, [] { return g_queueWake || FirstEntry() != nullptr; });
  return FirstEntry();
}

int32_t MEDIA_LIST_DelOneFram(MEDIA_FRAME_S* pstFrame) {
  if (pstFrame == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_queueMutex);
  if (del_list_node(&g_stMediaFramHandle, &pstFrame->stNode) != 0) return -1;
  FreeEntryLocked(pstFrame);
  return 0;
}

int32_t MEDIA_LIST_DelAll() {
  std::lock_guard<std::mutex> lock(g_queueMutex);
  for (MEDIA_FRAME_S* e = FirstEntry(); e != nullptr; e = FirstEntry()) {
    if (del_list_node(&g_stMediaFramHandle, &e->stNode) != 0) break;
    FreeEntryLocked(e);
  }
  return 0;
}

uint32_t MEDIA_LIST_Count() {
  std::lock_guard<std::mutex> lock(g_queueMutex);
  return g_queueCount;
}

uint32_t MEDIA_LIST_AudioCount() {
  std::lock_guard<std::mutex> lock(g_queueMutex);
  return g_queueAudioCount;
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
