// Application binding of the stream publisher: the device's two published streams ("main/av_stream"
// and "sub/av_stream") with their settings from the configuration record.
//
// The publisher and the two stream records live in the network-server block of the run-time
// record; g_stRtspServer, g_stRtspMainStream and g_stRtspSubStream name them.
#pragma once

#include <cstdint>

#include "core/record_rtsp.h"
#include "rtspserver.h"

extern MAIN_RTSP_SERVER_S& g_stRtspServer;
extern MAIN_RTSP_STREAM_S& g_stRtspMainStream;
extern MAIN_RTSP_STREAM_S& g_stRtspSubStream;

// Port the publisher listens on (554 on the device).
extern uint32_t g_u32RtspPort;

// Fills the two stream descriptors: index, name and audio enable from the settings.
int32_t MAIN_RtspServer_DefConfig(MAIN_RTSP_STREAM_S* pstMain, MAIN_RTSP_STREAM_S* pstSub);

int32_t MAIN_RtspServer_Init(MAIN_RTSP_SERVER_S* pstServer);
int32_t MAIN_RtspServer_deInit(MAIN_RTSP_SERVER_S* pstServer);
int32_t MAIN_RtspServer_StartStream(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream);
int32_t MAIN_RtspServer_StopStream(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream);
int32_t MAIN_RtspServer_GetStreamInfo(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream);
int32_t MAIN_Rtspserver_StreamInfo(int32_t s32StreamId, int32_t kind, void* pInfo);
