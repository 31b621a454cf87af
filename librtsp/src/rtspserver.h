// Stream publisher: 16 stream slots between the media pipeline and the RTSP library. The media
// threads hand it encoded video packs, AAC frames and PCM frames; it splits packs into NAL
// units, keeps the latest parameter sets of each stream and fans every unit out to the
// sessions playing the stream.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/video_unit.h"
#include "rtsp/rtsp_media.h"

constexpr int32_t RTSPSERVER_MAX_STREAM = 16;
constexpr uint32_t RTSPSERVER_PORT = 554;
constexpr uint32_t RTSPSERVER_BACKLOG = 1024;

// One NAL descriptor of an encoder pack.
struct RTSPSERVER_NALU_S {
  uint32_t enType;
  uint32_t u32Offset;
  uint32_t u32Length;
};

constexpr uint32_t RTSPSERVER_MAX_NALU = 8;

// One pack of an encoded video frame.
struct RTSPSERVER_VPACK_S {
  const uint8_t* pu8Addr;
  uint32_t u32Len;
  uint64_t u64PTS;  // microseconds
  uint32_t u32DataNum;
  RTSPSERVER_NALU_S astNalu[RTSPSERVER_MAX_NALU];
};

// The encoder's stream record for one frame, with the codec of the encoder that made it: the
// publisher and its packetizers go by this codec, not by the stream's settings.
struct RTSPSERVER_VSTREAM_S {
  uint32_t u32Seq;
  uint32_t u32PackCount;
  const RTSPSERVER_VPACK_S* pstPack;
  uint32_t enCodec;  // VIDEO_CODEC_E (1 H.264, 2 H.265); frames of another codec are dropped
};

// An audio frame: AAC frames use the first data pointer; PCM capture frames hold channel 0 in
// the first half of the buffer and channel 1 from byte u32Len on.
struct RTSPSERVER_AFRAME_S {
  uint8_t* apVirAddr[2];
  uint32_t u32Len;
  uint64_t u64TimeStamp;  // microseconds
  uint32_t u32Seq;
  int32_t enSoundmode;  // 0 mono, 1 stereo
};

struct RTSPSERVER_STREAM_S {
  int32_t bInUse;
  int32_t bStopping;  // set while the stream is being removed: frames are refused meanwhile
  int32_t s32StreamId;
  char azName[128];
  char azPath[128];
  RTSPSERVER_STREAM_CB_S* pstCallback;
  uint8_t au8Sps[128];
  uint32_t u32SpsLen;
  uint8_t au8Pps[128];
  uint32_t u32PpsLen;
  uint8_t au8Vps[128];
  uint32_t u32VpsLen;
  RTSPSERVER_SINK_S* pstVideoSink;
  RTSPSERVER_SINK_S* pstAudioSink;
};

// kind 1: RTSPSERVER_VIDEO_INFO_S, kind 2: RTSPSERVER_AUDIO_INFO_S
using RTSPSERVER_STREAMINFO_PROC = int32_t (*)(int32_t s32StreamId, int32_t kind, void* pInfo);

struct RTSPSERVER_ATTR_S {
  int32_t bInit;
  RTSPSERVER_HANDLE hServer;
  RTSPSERVER_STREAMINFO_PROC pfnRtspServerStreamInfoProc;
  RTSPSERVER_CONFIG_S stConfig;
  RTSPSERVER_STREAM_S astStream[RTSPSERVER_MAX_STREAM];
};

extern RTSPSERVER_ATTR_S* g_pstRtspserverAttr;

// Default parameter sets, announced until the encoder delivered its own.
extern const uint8_t g_au8DefaultSps[20];
extern const uint8_t g_au8DefaultPps[8];

RTSPSERVER_ATTR_S* RtspServer_Init(uint32_t u32Port = RTSPSERVER_PORT);
int32_t RtspServer_DeInit(RTSPSERVER_ATTR_S* h);
int32_t RtspServer_register(RTSPSERVER_ATTR_S* h, RTSPSERVER_STREAMINFO_PROC pfn);
int32_t RtspServer_StartStream(RTSPSERVER_ATTR_S* h, int32_t s32StreamId, const char* azName, int32_t bAudio);
int32_t RtspServer_StopStream(RTSPSERVER_ATTR_S* h, int32_t s32StreamId);
int32_t RtspServer_GetStreamInfo(RTSPSERVER_ATTR_S* h, int32_t s32StreamId, int32_t* count);
int32_t RtspServer_SetSps(RTSPSERVER_STREAM_S* slot, const uint8_t* data, uint32_t len);
int32_t RtspServer_SetPps(RTSPSERVER_STREAM_S* slot, const uint8_t* data, uint32_t len);
int32_t RtspServer_SetVps(RTSPSERVER_STREAM_S* slot, const uint8_t* data, uint32_t len);
int32_t RtspServer_SendVFrame(RTSPSERVER_ATTR_S* h, int32_t s32StreamId, const RTSPSERVER_VSTREAM_S* pstStream);
int32_t RtspServer_SendAFrame(RTSPSERVER_ATTR_S* h, int32_t s32StreamId, const RTSPSERVER_AFRAME_S* pstFrame);
int32_t RtspServer_SendAPCMFrame(RTSPSERVER_ATTR_S* h, int32_t s32StreamId, uint32_t u32OutSampleRate,
                                 RTSPSERVER_AFRAME_S* pstFrame);
// The HDCP notice: a private SEI unit of the stream's codec (that of its encoder) whose last byte
// is the state plus 1.
int32_t RtspServer_SendVSEICmdFrame(RTSPSERVER_ATTR_S* h, int32_t s32StreamId, uint32_t enCodec,
                                    const uint8_t* pu8HdcpState);
