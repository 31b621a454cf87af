// Where encoded and raw media leave the pipeline: the stream publisher registers itself here
// once it is initialised and its publisher handle exists, and unregisters (nullptr) when it
// goes away. Without a registered sink video and PCM frames are dropped.
#pragma once

#include <cstdint>

#include "platform/mi_ai.h"
#include "platform/mi_venc.h"
#include "platform/video_unit.h"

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

// One encoded video frame on its way to the sink: the channel, the codec of the encoder channel
// that produced it (read from the encoder when the frame is fetched; the settings may already
// say something else) and the encoder's packs, each with its unit type (platform/video_unit.h
// says which are parameter sets and key pictures).
struct MEDIA_VIDEO_FRAME_S {
  int32_t s32Chn;     // 0 main, 1 sub
  uint32_t enCodec;   // VIDEO_CODEC_E; VIDEO_CODEC_NONE when the channel could not say
  const MI_VENC_Stream_t* pstStream;
};

struct MEDIA_FRAME_SINK_S {
  // RtspServer_SendVFrame(publisher, frame). Runs on the fetch thread between MI_VENC_GetStream
  // and MI_VENC_ReleaseStream: the packs are valid only during the call.
  int32_t (*pfnSendVFrame)(void* pPublisher, const MEDIA_VIDEO_FRAME_S* pstFrame);
  // RtspServer_SendAFrame(publisher, stream, frame): one encoded AAC frame (ADTS) of the audio
  // encoder; the data is valid only during the call.
  int32_t (*pfnSendAFrame)(void* pPublisher, int32_t s32Stream, const MI_AUDIO_Frame_t* pstFrame);
  // RtspServer_SendAPCMFrame(publisher, stream, sample rate, frame).
  int32_t (*pfnSendAPCMFrame)(void* pPublisher, int32_t s32Stream, int32_t s32SampleRate,
                              const MEDIA_AUDIO_FRAME_S* pstFrame);
  // RtspServer_SendVSEICmdFrame(publisher, channel, codec, state): the HDCP state announced
  // in-band on a channel's stream, as a unit of the codec its encoder delivers.
  int32_t (*pfnSendHdcpNotice)(void* pPublisher, int32_t s32Chn, uint32_t enCodec, uint8_t u8HdcpState);
  // MAIN_RtspServer_StartStream / MAIN_RtspServer_StopStream of a channel's published stream
  // (0 main, 1 sub): 0, or negative when the publisher refused.
  int32_t (*pfnStartStream)(void* pPublisher, int32_t s32Chn);
  int32_t (*pfnStopStream)(void* pPublisher, int32_t s32Chn);
  // Audio codec code of a stream (4 AAC, 5 PCM), as the publisher's stream records hold it.
  int32_t (*pfnGetAudioCodec)(void* pPublisher, int32_t s32Stream);
  void* pPublisher;  // the publisher handle passed back to every call
};

// Codec of an encoder channel as the encoder has it set up (VIDEO_CODEC_NONE: no such channel,
// or not H.264/H.265).
uint32_t MEDIA_VencCodec(int32_t s32Chn);

// Publishes or withdraws a channel's stream through the sink: 0 (also without a sink: nothing is
// published then), negative when the publisher refused.
int32_t MEDIA_StartStream(int32_t s32Chn);
int32_t MEDIA_StopStream(int32_t s32Chn);

// Hands one AAC frame to the sink for a stream (nothing without one).
void MEDIA_SendAacFrame(int32_t s32Stream, const MI_AUDIO_Frame_t* pstFrame);

// Announces the HDCP state on the main stream through the sink (nothing without one, or while
// the main encoder has no H.264/H.265 channel).
void MEDIA_SendHdcpNotice(uint8_t u8HdcpState);

// Registers the sink (copied) or, with nullptr, removes it. Safe while frames flow: a frame
// in flight finishes with the sink it started with.
void MEDIA_SetFrameSink(const MEDIA_FRAME_SINK_S* pstSink);
