// Application binding of the stream publisher: the device's two published streams ("main/av_stream"
// and "sub/av_stream") with their settings from the configuration record.
//
// The two records belong in the network-server block of the run-time record; until that block
// carries them they are the globals g_stRtspServer, g_stRtspMainStream and g_stRtspSubStream.
#pragma once

#include <cstdint>

#include "main_rtspserver_attr.h"
#include "rtspserver.h"

extern MAIN_RTSP_SERVER_S g_stRtspServer;
extern MAIN_RTSP_STREAM_S g_stRtspMainStream;
extern MAIN_RTSP_STREAM_S g_stRtspSubStream;

// Port the publisher listens on (554 on the device).
extern uint32_t g_u32RtspPort;

// Fills the two stream descriptors: index, name and audio enable from the settings.
int32_t MAIN_RtspServer_DefConfig(MAIN_RTSP_STREAM_S* pstMain, MAIN_RTSP_STREAM_S* pstSub);

int32_t MAIN_RtspServer_Init(MAIN_RTSP_SERVER_S* pstServer);
int32_t MAIN_RtspServer_deInit(MAIN_RTSP_SERVER_S* pstServer);
int32_t MAIN_RtspServer_StartStream(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream);
int32_t MAIN_RtspServer_StopStream(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream);
int32_t MAIN_RtspServer_GetStreamInfo(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream);
// The audio half of the publisher's frame sink: one queued PCM frame (channel 0 plane at the
// start of its buffer, channel 1 plane u32PlaneBytes further) to a stream, and a stream's
// audio format (4 AAC, 5 PCM) from the media block.
struct MEDIA_AUDIO_FRAME_S;
int32_t MAIN_RtspServer_SinkSendAPCMFrame(void* pPublisher, int32_t s32Stream, int32_t s32SampleRate,
                                          const MEDIA_AUDIO_FRAME_S* pstFrame);
int32_t MAIN_RtspServer_SinkGetAudioCodec(void* pPublisher, int32_t s32Stream);
int32_t MAIN_Rtspserver_StreamInfo(int32_t s32StreamId, int32_t kind, void* pInfo);
