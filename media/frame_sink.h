// Where encoded and raw media leave the pipeline: the stream publisher registers itself here
// once it is initialised and its publisher handle exists, and unregisters (nullptr) when it
// goes away. Without a registered sink video and PCM frames are dropped.
#pragma once

#include <cstdint>

#include "platform/mi_venc.h"

// One raw stereo PCM frame as queued for the publisher: 16-bit samples, the left plane at
// pu8Data and the right plane at pu8Data + u32PlaneBytes.
struct MEDIA_AUDIO_FRAME_S {
  uint32_t u32BitWidth;     // bits per sample (16)
  uint32_t u32SoundMode;    // 0 mono, 1 stereo
  uint8_t* pu8Data;
  uint32_t u32Len;          // bytes of one plane
  uint32_t u32PlaneBytes;   // distance from the left to the right plane
  uint64_t u64TimeStamp;    // microseconds
  uint32_t u32Seq;
};

struct MEDIA_FRAME_SINK_S {
  // RtspServer_SendVFrame(publisher, channel, stream): channel 0 main, 1 sub. Runs on the fetch
  // thread between MI_VENC_GetStream and MI_VENC_ReleaseStream: the packs are valid only
  // during the call.
  int32_t (*pfnSendVFrame)(void* pPublisher, int32_t s32Chn, const MI_VENC_Stream_t* pstStream);
  // RtspServer_SendAPCMFrame(publisher, stream, sample rate, frame).
  int32_t (*pfnSendAPCMFrame)(void* pPublisher, int32_t s32Stream, int32_t s32SampleRate,
                              const MEDIA_AUDIO_FRAME_S* pstFrame);
  // Audio codec code of a stream (4 AAC, 5 PCM), as the publisher's stream records hold it.
  int32_t (*pfnGetAudioCodec)(void* pPublisher, int32_t s32Stream);
  void* pPublisher;  // the publisher handle passed back to every call
};

// Registers the sink (copied) or, with nullptr, removes it. Safe while frames flow: a frame
// in flight finishes with the sink it started with.
void MEDIA_SetFrameSink(const MEDIA_FRAME_SINK_S* pstSink);
