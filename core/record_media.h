// Media attribute block of the run-time record (stMainMediaAttr), owned by media/ and filled by
// MAIN_Media_DefConifg. The video chain owns the video half; the audio half (audio input,
// output and encoder settings) follows it at the end of the record.
#pragma once

#include <cstdint>

// Buffer pool plan handed to the system initialisation.
struct MEDIA_POOL_PLAN_S {
  uint32_t u32PoolCnt;
  uint32_t au32BlkSize[4];
  uint32_t au32BlkCnt[4];
};

struct MEDIA_VI_ATTR_S {
  int32_t enIntfMode;   // 1 BT.656, 2 BT.1120 standard, 3 BT.1120 interleaved, 4 MIPI
  uint32_t u32Width;
  uint32_t u32Height;
  int32_t enScanMode;   // 2 progressive, 1 interlaced, 0 before the first signal
  uint32_t u32SrcFps;
  uint32_t u32DstFps;
};

// Audio of one published stream (six words).
struct MEDIA_AUDIO_ATTR_S {
  int32_t enAudioCodec;    // 4 AAC, 5 raw PCM (the publisher also knows 0-3)
  uint32_t u32SampleRate;  // rate of the running capture
  uint32_t u32OutSampleRate;
  uint32_t u32BitWidth;    // bit-width code + 1 (1: 16-bit)
  int32_t enSoundmode;     // 0 mono, 1 stereo
  uint32_t u32PtNumPerFrm; // samples per channel in one frame
};
enum { MEDIA_AUDIO_AAC = 4, MEDIA_AUDIO_PCM = 5 };

// Capture and playback attributes (five words).
struct MEDIA_AIO_ATTR_S {
  uint32_t enInSamplerate;
  uint32_t enOutSamplerate;
  uint32_t u32BitWidth;    // bit-width code + 1
  int32_t enSoundmode;     // 0 mono, 1 stereo
  uint32_t u32PtNumPerFrm;
};

// Scaler port sizes: index 0 main, 1 sub, 2 snapshot.
struct MEDIA_VPE_PORT_S {
  uint32_t au32Width[3];
  uint32_t au32Height[3];
  int32_t bYuv422;
};

// One encoder channel (ten words).
struct MEDIA_VENC_ATTR_S {
  int32_t enType;           // 0 H.264, 1 H.265, 2 JPEG
  int32_t enRcMode;         // 0 CBR, 1 VBR, 2 fixed QP, 3 AVBR
  uint32_t u32MaxWidth;
  uint32_t u32MaxHeight;
  uint32_t u32Width;
  uint32_t u32Height;
  uint32_t u32Gop;
  uint32_t u32SrcFrameRate;  // frame rate given to rate control
  uint32_t u32FrameRate;     // reported to the publisher; JPEG quality factor on the snapshot channel
  uint32_t u32BitRate;       // kbit/s
};

enum { MEDIA_VENC_H264 = 0, MEDIA_VENC_H265 = 1, MEDIA_VENC_JPEG = 2 };
enum { MEDIA_RC_CBR = 0, MEDIA_RC_VBR = 1, MEDIA_RC_FIXQP = 2, MEDIA_RC_AVBR = 3 };

struct MEDIA_ATTR_S {
  // --- video ---
  int32_t s32ViDev;
  int32_t s32ViChn;
  int32_t s32ViPort;
  int32_t s32VpeChn;
  uint32_t u32VpePortCnt;
  int32_t s32VencVpeChn;
  int32_t s32MainVpePort;
  int32_t s32SubVpePort;
  int32_t s32SnapVpePort;
  int32_t s32MainVencChn;
  int32_t s32SubVencChn;
  int32_t s32SnapVencChn;
  MEDIA_POOL_PLAN_S stPoolPlan;
  MEDIA_VI_ATTR_S stViAttr;
  MEDIA_VPE_PORT_S stVpePortSize;
  MEDIA_VENC_ATTR_S stMainVencAttr;
  MEDIA_VENC_ATTR_S stSubVencAttr;
  MEDIA_VENC_ATTR_S stSnapVencAttr;
  int32_t enInputFormat;  // input timing code of the running input

  // --- audio ---
  MEDIA_AUDIO_ATTR_S stMainAudioAttr;
  MEDIA_AUDIO_ATTR_S stSubAudioAttr;
  int32_t s32AiDev;
  MEDIA_AIO_ATTR_S stAiAttr;
  MEDIA_AIO_ATTR_S stAoAttr;
};
