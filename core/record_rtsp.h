// The publisher's records of the run-time record's network-server block: the publisher handle
// and the two published stream descriptors. Kept light so that core/record_net.h can hold them;
// written by the publisher binding (librtsp/src/main_rtspserver.cc).
#pragma once

#include <cstdint>

struct RTSPSERVER_ATTR_S;

struct MAIN_RTSP_SERVER_S {
  int32_t bInit;                 // 1 after MAIN_RtspServer_Init succeeded
  RTSPSERVER_ATTR_S* pstServer;  // the publisher handle
};

struct MAIN_RTSP_STREAM_S {
  int32_t bStart;       // 1 while the stream is published
  int32_t s32StreamId;  // slot index and encoder channel: 0 main, 1 sub
  char azName[128];     // "main/av_stream", "sub/av_stream"
  int32_t bAudio;       // the stream carries audio
};
