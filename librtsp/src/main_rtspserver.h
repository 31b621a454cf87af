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

// What the binding asks of the media side, given by the application (copied; nullptr or a null
// entry: none). pfnHasSource says whether the encoders deliver (the send gate): without a source
// DESCRIBE is refused, since no frame would follow. pfnDetachSink stops the hand-over of frames
// to the publisher; MAIN_RtspServer_deInit calls it before the publisher goes away.
struct MAIN_RTSP_MEDIA_OPS_S {
  int (*pfnHasSource)();
  void (*pfnDetachSink)();
};
void MAIN_RtspServer_SetMediaOps(const MAIN_RTSP_MEDIA_OPS_S* pstOps);
// 1 while the registered source check says the encoders deliver (1 without one).
int32_t MAIN_RtspServer_HasSource();

int32_t MAIN_RtspServer_Init(MAIN_RTSP_SERVER_S* pstServer);
int32_t MAIN_RtspServer_deInit(MAIN_RTSP_SERVER_S* pstServer);
int32_t MAIN_RtspServer_StartStream(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream);
int32_t MAIN_RtspServer_StopStream(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream);
int32_t MAIN_RtspServer_GetStreamInfo(MAIN_RTSP_SERVER_S* pstServer, MAIN_RTSP_STREAM_S* pstStream);
int32_t MAIN_Rtspserver_StreamInfo(int32_t s32StreamId, int32_t kind, void* pInfo);
