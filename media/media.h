// Video capture and encoding chain, encoded-stream fetching, the PCM frame queue and the
// snapshot. A thin layer over the media SDK: Media_* wrap one SDK call sequence, HI_Media_*
// compose pipeline steps, MAIN_Media_* work on the application record.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/records.h"
#include "media/frame_sink.h"
#include "core/record_media.h"
#include "media/media_list.h"
#include "platform/mi_venc.h"

constexpr int32_t MEDIA_MAX_VENC_CHN = 16;

// --- video chain -----------------------------------------------------------------------------

int32_t MAIN_Media_DefConifg(MEDIA_ATTR_S* pstMediaAttr);
int32_t MAIN_Media_Start(MEDIA_ATTR_S* pstMediaAttr);
int32_t HI_Media_Init(const MEDIA_POOL_PLAN_S* pstPoolPlan);
int32_t Media_SNR_Enable();

int32_t MAIN_Media_Vi_Statr(MEDIA_ATTR_S* pstMediaAttr, int32_t s32Scan);
int32_t MAIN_Media_Vi_Stop(MEDIA_ATTR_S* pstMediaAttr);
int32_t HI_Media_Vi_Start(int32_t s32ViDev, int32_t s32ViChn, int32_t s32ViPort, const MEDIA_VI_ATTR_S* pstViAttr);
int32_t HI_Media_Vi_Stop(int32_t s32ViDev, int32_t s32ViPort, int32_t s32ViChn);
int32_t Main_Media_INTF4HW(uint32_t u32Width, uint32_t u32Height, uint32_t u32Fps, int32_t s32Scan,
                           int32_t* penInputFormat);

int32_t HI_Media_Vpss_Start(int32_t s32VpeChn, uint32_t u32PortCnt, const MEDIA_VPE_PORT_S* pstPortSize);
int32_t HI_Media_Vpss_Stop(int32_t s32VpeChn, uint32_t u32PortCnt);
int32_t HI_Media_Vpss_SetChannelRes(int32_t s32VpeChn, int32_t s32Port, uint32_t u32Width, uint32_t u32Height);

int32_t HI_Media_VI_BindVpss(int32_t s32ViDev, int32_t s32ViChn, int32_t s32ViPort, int32_t s32VpeChn);
int32_t HI_Media_VI_UnBindVpss(int32_t s32ViDev, int32_t s32ViChn, int32_t s32ViPort, int32_t s32VpeChn);
int32_t HI_Media_Venc_BindVpss(int32_t s32VencChn, int32_t s32VpeChn, int32_t s32VpePort);
int32_t HI_Media_Venc_UnBindVpss(int32_t s32VencChn, int32_t s32VpeChn, int32_t s32VpePort);

// Fills the SDK channel attribute for a record (step shared by creation); -1 for a codec or
// rate-control mode the chain does not know.
int32_t Media_Venc_FillAttr(int32_t s32VencChn, const MEDIA_VENC_ATTR_S* pstAttr, MI_VENC_ChnAttr_t* pstChnAttr);
int32_t HI_Media_Venc_CreateChn(int32_t s32VencChn, const MEDIA_VENC_ATTR_S* pstAttr);
int32_t HI_Media_Venc_DestroyChn(int32_t s32VencChn);
int32_t HI_Media_Venc_SetAttr(int32_t s32VencChn, const MEDIA_VENC_ATTR_S* pstAttr);
int32_t HI_Media_Venc_RequestIDR(int32_t s32VencChn);

int32_t MAIN_Media_Stop(MEDIA_ATTR_S* pstMediaAttr);

// --- fetching and consumers ----------------------------------------------------------------

typedef int32_t (*MEDIA_VENC_STREAM_CB)(int32_t s32Chn, MI_VENC_Stream_t* pstStream);

extern std::atomic<int32_t> g_bStart[MEDIA_MAX_VENC_CHN];
extern pthread_t g_thread[MEDIA_MAX_VENC_CHN];
extern std::atomic<MEDIA_VENC_STREAM_CB> g_pfnVENCStreamCallBack;
// Send gate: 1 while frames may go to the publisher.
extern std::atomic<int32_t> g_s32StopSend;

int32_t HI_Media_Venc_Start(int32_t s32VencChn);
int32_t HI_Media_Venc_Stop(int32_t s32VencChn);
int32_t HI_MEDIA_Venc_RegisterNotify(MEDIA_VENC_STREAM_CB pfnCallBack);
int32_t MAIN_Media_Venc_GetVENCStreamProc(int32_t s32Chn, MI_VENC_Stream_t* pstStream);
int32_t MAIN_AVSourceStopStream(void* pContext, int32_t s32Value);

// --- snapshot --------------------------------------------------------------------------------

extern std::mutex snap_mutex;
int32_t HI_Media_Start_SnapShot();
int32_t MAIN_Media_Start_SnapShot();
int32_t HI_Media_Save_SnapShot(const MI_VENC_Stream_t* pstStream);

// --- PCM frame queue -------------------------------------------------------------------------

struct MEDIA_FRAME_S {
  uint32_t u32Type;             // 1 audio
  int32_t s32Chn;
  MEDIA_AUDIO_FRAME_S stFrame;  // descriptor copy; its data is the entry's private buffer
  LIST_NODE_S stNode;
};
constexpr uint32_t MEDIA_FRAME_TYPE_AUDIO = 1;
constexpr uint32_t MEDIA_PCM_BUF_LEN = 8192;
constexpr uint32_t MEDIA_PCM_SAMPLES = 1024;
// Capacity of the PCM queue's ring; when full the oldest frame is dropped and counted.
constexpr std::size_t MEDIA_PCM_QUEUE_LEN = 64;

extern LIST_NODE_S g_stMediaFramHandle;
extern std::mutex g_mediaListFrame_mutex;

int32_t MAIN_Media_Frame_Init(int32_t* ps32Flag);
int32_t MAIN_Media_Frame_Start();
// Stops the sender thread (tests; on the device it lives as long as the process).
int32_t MAIN_Media_Frame_Stop();
int32_t MEDIA_LIST_Init();
int32_t MEDIA_LIST_DeInit();
// Queues an entry (owned by the queue from here on; 0, or -1 for null). A full queue drops its
// oldest entry first.
int32_t MEDIA_LIST_Add(MEDIA_FRAME_S* pstFrame);
// Waits while the queue is empty; the oldest entry, still queued (null when woken for a stop).
// The sender holds the entry it sends, so a full queue never drops that one.
MEDIA_FRAME_S* MEDIA_LIST_GetOneFram();
int32_t MEDIA_LIST_DelOneFram(MEDIA_FRAME_S* pstFrame);
// Deletes every entry except one the sender is sending (purges run under
// g_mediaListFrame_mutex, so that is none).
int32_t MEDIA_LIST_DelAll();
// Queued entries (all, audio).
uint32_t MEDIA_LIST_Count();
uint32_t MEDIA_LIST_AudioCount();
// Frames dropped because the queue was full (since the process started).
uint64_t MEDIA_LIST_Drops();
// The de-interleaving copy into a private 8192-byte buffer; -1 without memory or input.
int32_t HI_MEDIA_Ai_CopyFrame(MEDIA_FRAME_S* pstDst, const MEDIA_AUDIO_FRAME_S* pstFrame);
// Output sample rate used for queued PCM frames (set by the audio capture).
extern std::atomic<int32_t> g_s32PcmSampleRate;
