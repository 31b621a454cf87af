// RTP/RTCP port pairs, synchronisation sources and RTCP sender reports.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t RTP_PORT_BASE = 30000;
constexpr uint16_t RTP_PORT_RANGE = 30000;

// Binds an RTP socket on an even port from 30000 to 59998 and an RTCP socket on the next port,
// on `host` (all local addresses when null). Tries a bounded number of random pairs (fewer
// when descriptors run out): 0 with both sockets, or -1 with none.
int rtp_socket_create(const char* host, int sockets[2], uint16_t ports[2]);
int rtp_socket_close(int socket);
// Fixes a unicast RTP socket on its one peer (numeric IPv4 `host`, `port`): the kernel keeps
// the route, packets leave without an address each, and datagrams from anyone else are not
// taken in. 0 on success, -1 (socket unchanged) otherwise.
int rtp_socket_connect(int socket, const char* host, uint16_t port);
uint32_t rtp_ssrc();

// Compound RTCP packet: a sender report (RFC 3550 6.4.1) followed by an SDES chunk with the
// CNAME. Returns the length written (at most `size`), 0 when it does not fit.
std::size_t rtcp_sr_build(uint8_t* buf, std::size_t size, uint32_t ssrc, uint64_t ntp, uint32_t rtptime,
                          uint32_t packets, uint32_t octets, const char* cname);

// Sender-report bookkeeping of one RTP sender.
struct RTCP_SENDER_STATE_S {
  uint32_t u32Ssrc = 0;
  uint32_t u32Clock = 0;
  uint32_t u32Packets = 0;
  uint32_t u32Octets = 0;      // payload octets
  uint64_t u64LastUs = 0;      // media time of the last unit, us
  uint32_t u32LastTs = 0;      // its RTP timestamp
  uint64_t u64LastMonoUs = 0;  // monotonic clock when it was sent
  uint64_t u64NextReportMs = 0;
  bool bStarted = false;
};

// Accounts one sent packet of `bytes` (header included, its RTP timestamp read from it) at
// media time `time_us`.
void rtcp_sender_on_packet(RTCP_SENDER_STATE_S* st, const void* packet, int bytes, uint64_t time_us);
// When a report is due (first after the first packet, then every 5 s), builds it into `buf`
// and returns its length; otherwise 0.
std::size_t rtcp_sender_report_due(RTCP_SENDER_STATE_S* st, uint8_t* buf, std::size_t size);
