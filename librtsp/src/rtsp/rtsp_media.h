// Library front end of the streaming stack: the RTSP server instances, their media streams
// and sessions, the request handlers (DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN), the session
// description, the shared multicast group of a stream, and the fan-out of units to sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "rtp/media_source.h"
#include "rtsp/rtsp_server.h"

// What an observer receives per NAL unit or audio frame.
struct RTSPSERVER_FRAME_S {
  const uint8_t* pu8Data;
  uint32_t u32Len;
  uint64_t u64Pts;  // microseconds
  uint32_t u32Seq;
  int32_t bKey;
  uint32_t u32PayloadType;
  uint32_t u32NalType;  // video only
};

// Observer: frame and error functions with their context.
struct RTSPSERVER_SINK_S {
  int (*pfnFrame)(void* ctx, const RTSPSERVER_FRAME_S* frame);
  int (*pfnError)(void* ctx, int error);
  void* pCtx;
};

struct RTSPSERVER_VIDEO_INFO_S {
  uint32_t u32Width;
  uint32_t u32Height;
  uint32_t u32FrameRate;
  uint32_t u32BitRate;
  uint32_t u32Reserved0;
  uint32_t u32Reserved1;
  uint32_t enType;  // 1 H.264, 2 H.265; the library getter turns it into the payload type
};

struct RTSPSERVER_AUDIO_INFO_S {
  uint32_t u32SampleRate;
  uint32_t u32Channels;
  uint32_t u32Reserved0;
  uint32_t u32Reserved1;
  uint32_t u32Word0;
  uint32_t u32Word1;
  uint32_t u32BitRate;
  uint32_t enType;
};

struct RTSPSERVER_AUDIO_CB_S {
  int32_t bAudio;
  int32_t s32Reserved;
  int (*pfnGetInfo)(RTSPSERVER_AUDIO_CB_S* self, RTSPSERVER_AUDIO_INFO_S* info);
  int (*pfnStart)(RTSPSERVER_AUDIO_CB_S* self);
  int (*pfnStop)(RTSPSERVER_AUDIO_CB_S* self);
  int (*pfnAddObserver)(RTSPSERVER_AUDIO_CB_S* self, const RTSPSERVER_SINK_S* sink);
  int (*pfnRemoveObserver)(RTSPSERVER_AUDIO_CB_S* self);
  void* pCtx;
};

struct RTSPSERVER_VIDEO_CB_S {
  int32_t bVideo;
  int32_t s32Reserved;
  int (*pfnGetInfo)(RTSPSERVER_VIDEO_CB_S* self, RTSPSERVER_VIDEO_INFO_S* info);
  int (*pfnStart)(RTSPSERVER_VIDEO_CB_S* self);
  int (*pfnStop)(RTSPSERVER_VIDEO_CB_S* self);
  int (*pfnAddObserver)(RTSPSERVER_VIDEO_CB_S* self, const RTSPSERVER_SINK_S* sink);
  int (*pfnRemoveObserver)(RTSPSERVER_VIDEO_CB_S* self);
  int (*pfnRequestIdr)(RTSPSERVER_VIDEO_CB_S* self);
  // Copies SPS and PPS (start codes included) into 128-byte buffers.
  int (*pfnGetParamSets)(RTSPSERVER_VIDEO_CB_S* self, uint8_t* sps, uint32_t* spsLen, uint8_t* pps, uint32_t* ppsLen);
  int (*pfnGetVps)(RTSPSERVER_VIDEO_CB_S* self, uint8_t* vps, uint32_t* vpsLen);
  void* pCtx;
  int32_t s32Reserved2;
};

struct RTSPSERVER_STREAM_CB_S {
  RTSPSERVER_AUDIO_CB_S stAudio;
  RTSPSERVER_VIDEO_CB_S stVideo;
};

struct RTSPSERVER_CONFIG_S {
  uint32_t u32Port;
  uint32_t u32Backlog;
};

struct RTSP_MEDIA_STREAM_S;

struct RTSP_MULTICAST_S {
  int32_t bActive = 0;
  char azAddress[64] = {};
  int s32Socket[2] = {-1, -1};
  uint16_t u16Port[2] = {0, 0};
  int32_t s32Players = 0;
  int32_t s32Sessions = 0;  // multicast sessions attached to the group
  uint32_t u32Ttl = 255;
  void* pstSource = nullptr;
};

struct RTSP_TRACK_S {
  int32_t bSetup = 0;
  int s32RtpSock = -1;
  int s32RtcpSock = -1;
  uint16_t u16ClientRtp = 0;
  uint16_t u16ServerRtp = 0;
  uint16_t u16ClientRtcp = 0;
  uint16_t u16ServerRtcp = 0;
  int s32RtpChannel = 0;
  int s32RtcpChannel = 0;
  std::string ssrc;
};

struct RTSP_SESSION_S {
  int s32Socket = -1;
  char azSessionId[16] = {};
  char azDestination[65] = {};
  char azSource[65] = {};
  int32_t enState = 0;  // 0 init, 1 ready, 2 playing
  int32_t bWaitKey = 0;
  int32_t enMode = 1;       // 1 unicast, 2 multicast
  int32_t enTransport = 1;  // 1 UDP, 2 TCP interleaved
  RTSP_TRACK_S astTrack[2];
  uint32_t u32Ttl = 0;
  void* pstSource = nullptr;  // own source for unicast, the group's for multicast
  const MEDIA_SOURCE_OPS_S* pstOps = nullptr;
  std::mutex mu;
  RTSP_MEDIA_STREAM_S* pstStream = nullptr;
  // Who may use the session (see RTSP_REQUEST_S::owner), the peer address it counts against,
  // and when it last showed life (monotonic ms); the connection state when made over TCP.
  std::string owner;
  std::string peer;
  int32_t bPooled = 0;
  int32_t bPlayed = 0;       // has been played at least once
  uint64_t u64CreatedMs = 0;  // monotonic ms of the SETUP that made it
  std::atomic<uint64_t> lastActiveMs{0};
  std::shared_ptr<RTSP_CONN_STATE_S> conn;
};

struct RTSP_SERVER_S;

struct RTSP_MEDIA_STREAM_S {
  std::string path;
  RTSPSERVER_STREAM_CB_S stCb{};
  int32_t s32VideoPt = 0;
  int32_t s32AudioPt = 0;
  RTSPSERVER_SINK_S stVideoSink{};
  RTSPSERVER_SINK_S stAudioSink{};
  RTSP_MULTICAST_S* pstMulticast = nullptr;
  RTSP_SERVER_S* pstServer = nullptr;
  std::mutex mu;
  std::list<RTSP_SESSION_S*> sessions;
  // Media time (us) of the last video and audio unit and the monotonic clock when it came, so
  // that PLAY can name the RTP time at which a new player joins.
  std::atomic<uint64_t> au64LastPtsUs[2] = {0, 0};
  std::atomic<uint64_t> au64LastMonoUs[2] = {0, 0};
};

using RTSPSERVER_HANDLE = void*;

int RTSPSEVER_Create(RTSPSERVER_HANDLE* phServer, const RTSPSERVER_CONFIG_S* config);
int RTSPSEVER_Start(RTSPSERVER_HANDLE hServer);
int RTSPSEVER_Stop(RTSPSERVER_HANDLE hServer);
int RTSPSEVER_Destroy(RTSPSERVER_HANDLE hServer);
int RTSPSEVER_AddMediaStream(RTSPSERVER_HANDLE hServer, const RTSPSERVER_STREAM_CB_S* cb, const char* path);
int RTSPSEVER_RemoveMediaStream(RTSPSERVER_HANDLE hServer, const char* path);
int RTSPSEVER_GetMediaStreamConnect(RTSPSERVER_HANDLE hServer, const char* path, int32_t* count);

// Whether the streams have pictures to send (the device's input has a signal). While the
// registered check says no, DESCRIBE is answered 503 Service Unavailable instead of a
// description that no media would follow; sessions already made are left as they are.
// nullptr (the default): always.
void RTSPSEVER_SetSourceCheck(int (*pfnHasSource)());

// The session description of a stream for a request URI; false when it cannot be built.
// Called with the stream's mutex held.
bool rtsp_media_build_sdp(RTSP_MEDIA_STREAM_S* stream, const char* uri, std::string* sdp, int32_t* videoPt,
                          int32_t* audioPt);
// AudioSpecificConfig number announced for AAC-LC ("config=%d").
int rtsp_media_aac_config(uint32_t sampleRate, uint32_t channels);

// The multicast group of a stream served from `source` (the server's IPv4 address, dotted):
// 224.100 and the address's last two octets. False for an address that does not parse (the
// group is then "224.100.0.0").
bool rtsp_media_multicast_group(const char* source, char* out, size_t size);

// Handlers of the engine, exposed so that tests can drive them on a server without listeners.
struct RTSP_REQUEST_S;
struct rtsp_server_s;
// Creates a server instance whose engine has no listeners (tests).
RTSPSERVER_HANDLE RTSPSEVER_CreateDetached();
rtsp_server_s* RTSPSEVER_Engine(RTSPSERVER_HANDLE hServer);
// One pass of what the worker does every reap interval: ends expired sessions and closes
// overdue or idle connections (tests drive servers without a worker).
void RTSPSEVER_Reap(RTSPSERVER_HANDLE hServer);
