// Limits of the RTSP server: everything a peer can make the device hold (connections,
// sessions, half-received requests, port pairs) has a cap and a time-out, all kept here so
// that they are read from one place and tests can lower them. Set them before the server
// starts; the worker reads them while it runs.
#pragma once

#include <cstdint>

struct RTSP_LIMITS_S {
  // When the pool (or a peer's share of it) is full, a new session takes the place of the
  // oldest one that is not playing and never played (or whose peer has been silent for the
  // unplayed time-out); playing sessions are never pushed out.
  uint32_t u32MaxSessions = 64;             // sessions of all streams and transports together
  uint32_t u32MaxSessionsPerSource = 16;    // sessions made from one peer address
  // When the table is full, a new connection closes the oldest one that has no playing session.
  uint32_t u32MaxConnections = 64;          // RTSP TCP connections open at once
  uint32_t u32MaxConnectionsPerSource = 8;  // of them from one peer address
  uint32_t u32SessionTimeoutS = 60;         // announced as ";timeout=" and enforced
  uint32_t u32UnplayedTimeoutMs = 10000;    // a session that never played lives this long
  uint32_t u32RequestDeadlineMs = 10000;    // a request must arrive whole within this
  uint32_t u32IdleConnectionMs = 60000;     // a connection without sessions and traffic is closed
  uint32_t u32PortPairTries = 64;           // binds tried for one RTP/RTCP port pair
  uint32_t u32ReapIntervalMs = 500;         // how often the worker looks for what expired
  uint32_t u32LogIntervalMs = 1000;         // at most one line per kind of packet failure
};

// The limits in force (one set per process).
RTSP_LIMITS_S& rtsp_limits();

// Console output from paths that run per packet or per request: at most one line per
// interval for each kind, with the number of events it stands for. Counting is lock-free and
// never prints; the worker prints the counts (rtsp_log_flush) outside every lock.
enum RTSP_LOG_KIND_E { RTSP_LOG_UDP_SEND = 0, RTSP_LOG_TCP_STALL, RTSP_LOG_TCP_SEND, RTSP_LOG_KINDS };
void rtsp_log_count(RTSP_LOG_KIND_E kind);
void rtsp_log_flush();
