// MI_AI: the SoC's audio input. A device delivers frames of interleaved 16-bit samples at
// the rate it was configured with; frames wait in the channel's output port, whose
// descriptor (MI_SYS_GetFd on {AI, device, channel, 0}) is readable while a frame is there.
#pragma once

#include "platform/mi_common.h"

typedef MI_S32 MI_AUDIO_DEV;
typedef MI_S32 MI_AI_CHN;

// Sample rates are their value in Hz.
typedef enum {
  E_MI_AUDIO_SAMPLE_RATE_8000 = 8000,
  E_MI_AUDIO_SAMPLE_RATE_16000 = 16000,
  E_MI_AUDIO_SAMPLE_RATE_32000 = 32000,
  E_MI_AUDIO_SAMPLE_RATE_44100 = 44100,
  E_MI_AUDIO_SAMPLE_RATE_48000 = 48000,
} MI_AUDIO_SampleRate_e;

typedef enum {
  E_MI_AUDIO_BIT_WIDTH_16 = 0,
  E_MI_AUDIO_BIT_WIDTH_24 = 1,
} MI_AUDIO_BitWidth_e;

typedef enum {
  E_MI_AUDIO_MODE_I2S_MASTER = 0,
  E_MI_AUDIO_MODE_I2S_SLAVE = 1,
  E_MI_AUDIO_MODE_TDM_MASTER = 2,
} MI_AUDIO_Mode_e;

typedef enum {
  E_MI_AUDIO_SOUND_MODE_MONO = 0,
  E_MI_AUDIO_SOUND_MODE_STEREO = 1,
} MI_AUDIO_SoundMode_e;

struct MI_AUDIO_Attr_t {
  MI_AUDIO_SampleRate_e eSamplerate;
  MI_AUDIO_BitWidth_e eBitwidth;
  MI_AUDIO_Mode_e eWorkmode;
  MI_AUDIO_SoundMode_e eSoundmode;
  MI_U32 u32FrmNum;        // frames the device buffers
  MI_U32 u32PtNumPerFrm;   // samples per channel in one frame
  MI_U32 u32CodecChnCnt;
  MI_U32 u32ChnCnt;        // channels of the device (a stereo channel counts once)
};

// One captured frame. For a stereo channel apVirAddr[0] holds the samples interleaved
// (left, right, left, ...) and u32Len counts all their bytes.
struct MI_AUDIO_Frame_t {
  MI_AUDIO_BitWidth_e eBitwidth;
  MI_AUDIO_SoundMode_e eSoundmode;
  void* apVirAddr[2];
  MI_U64 u64TimeStamp;  // microseconds
  MI_U32 u32Seq;
  MI_U32 u32Len;
  MI_U32 au32PoolId[2];
};

// Echo-reference frame (not used by the device; the argument may be null).
struct MI_AUDIO_AecFrame_t {
  MI_AUDIO_Frame_t stRefFrame;
  MI_BOOL bValid;
};

extern "C" {

MI_S32 MI_AI_SetPubAttr(MI_AUDIO_DEV AiDevId, const MI_AUDIO_Attr_t* pstAttr);
MI_S32 MI_AI_GetPubAttr(MI_AUDIO_DEV AiDevId, MI_AUDIO_Attr_t* pstAttr);
MI_S32 MI_AI_Enable(MI_AUDIO_DEV AiDevId);
MI_S32 MI_AI_Disable(MI_AUDIO_DEV AiDevId);
MI_S32 MI_AI_EnableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);
MI_S32 MI_AI_DisableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);
MI_S32 MI_AI_DisableReSmp(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);
// Takes the oldest waiting frame; s32MilliSec 0 does not wait, -1 waits without limit.
MI_S32 MI_AI_GetFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm, MI_AUDIO_AecFrame_t* pstAecFrm,
                      MI_S32 s32MilliSec);
MI_S32 MI_AI_ReleaseFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm,
                          MI_AUDIO_AecFrame_t* pstAecFrm);

}  // extern "C"
