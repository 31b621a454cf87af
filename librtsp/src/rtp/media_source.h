// Media sources: the RTP payload encoders of one session (or one multicast group) and the way
// their packets reach the network (UDP datagrams, or interleaved on the RTSP TCP connection).
// Every source also sends RTCP sender reports for each of its tracks.
//
// Configuration runs on the RTSP worker and input on the frame threads, both under the media
// stream's mutex; a source has no lock of its own.
#pragma once

#include <cstdint>

struct MEDIA_SOURCE_OPS_S {
  void* (*create)(int bReceiveTask);
  void (*destroy)(void* source);
  int (*add_video)(void* source, int payload, uint32_t clock);
  int (*add_audio)(void* source, int payload, uint32_t clock);
  int (*set_video_rtp)(void* source, const char* host, int socket, uint16_t port);
  int (*set_video_rtcp)(void* source, const char* host, int socket, uint16_t port);
  int (*set_audio_rtp)(void* source, const char* host, int socket, uint16_t port);
  int (*set_audio_rtcp)(void* source, const char* host, int socket, uint16_t port);
  int (*play)(void* source);
  int (*pause)(void* source);
  // Time in microseconds. 0 sent, 1 not playing, -1 refused.
  int (*video_input)(void* source, const uint8_t* data, int bytes, uint64_t time_us);
  int (*audio_input)(void* source, const uint8_t* data, int bytes, uint64_t time_us);
  // The next sequence number of a track (0 video, 1 audio) and its RTP time at media time
  // time_us, or of its last unit when time_us is 0. -1 when the source has no such track.
  int (*get_rtp_info)(void* source, int track, uint64_t time_us, uint16_t* seq, uint32_t* timestamp);
  // TCP source only: the RTSP connection (an aio_tcp_session_t) and the interleaved channels.
  int (*set_video_interleaved)(void* source, void* connection, int rtp, int rtcp);
  int (*set_audio_interleaved)(void* source, void* connection, int rtp, int rtcp);
};

const MEDIA_SOURCE_OPS_S* media_source_udp_func();
const MEDIA_SOURCE_OPS_S* media_source_tcp_func();

// Largest RTP payload per source and track.
constexpr int MEDIA_UDP_VIDEO_PACKET = 1450;
constexpr int MEDIA_UDP_AUDIO_PACKET = 1440;
constexpr int MEDIA_TCP_VIDEO_PACKET = 1444;
constexpr int MEDIA_TCP_AUDIO_PACKET = 1450;
// Bytes a TCP-interleaved session may have waiting before its packets are dropped.
constexpr unsigned MEDIA_TCP_QUEUE_LIMIT = 1u << 20;
