/*
 * Opens RTP/RTCP UDP port pairs on random even ports, fixes a socket on one peer, draws SSRCs and
 * builds RTCP sender reports. A sender calls rtcp_sender_on_packet for each packet it sends;
 * rtcp_sender_report_due then checks the monotonic clock and, when a report is owed, builds it
 * with rtcp_sr_build.
 */
#include "rtp/rtp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "common/rtsp_util.h"
#include "rtp/rtp_payload.h"
#include "rtsp/rtsp_limits.h"

namespace {

// Steps both random generators, which several threads may share.
std::mutex g_randMutex;

// Binds UDP on the first IPv4 address of a numeric host (the wildcard when host is null), with
// address reuse and a 5 MiB receive buffer; returns the descriptor, or -1 with errno from the last
// failure.
int BindUdp(const char* host, uint16_t port) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  char service[16];
  std::snprintf(service, sizeof service, "%u", port);
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, service, &hints, &res) != 0) return -1;
  int fd = -1;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int on = 1;
    int rcv = 5242880;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      std::printf("Reusing ADDR failed\n");
    } else if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) {
      std::printf("SO_RCVBUF failed\n");
    } else if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      break;
    }
    // errno survives the close so the caller can tell a busy port from descriptor exhaustion.
    const int e = errno;
    close(fd);
    errno = e;
    fd = -1;
  }
  const int e = errno;
  freeaddrinfo(res);
  errno = e;
  return fd;
}

}  // namespace

int rtp_socket_connect(int socket, const char* host, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (socket < 0 || host == nullptr || port == 0 || inet_pton(AF_INET, host, &a.sin_addr) != 1) return -1;
  return connect(socket, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

int rtp_socket_create(const char* host, int sockets[2], uint16_t ports[2]) {
  // Seeded by seconds; each try reseeds it with microseconds mixed into its own output, so calls
  // within one second still differ.
  static std::mt19937 gen(static_cast<uint32_t>(time(nullptr)));
  // A bounded number of candidate pairs: when the ports are taken or the descriptors run out
  // the caller gets a failure to answer with, instead of a worker spinning for good.
  const uint32_t tries = rtsp_limits().u32PortPairTries;
  for (uint32_t i = 0; i < tries; ++i) {
    uint32_t r;
    {
      std::lock_guard<std::mutex> lk(g_randMutex);
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      gen.seed(static_cast<uint32_t>(tv.tv_usec) ^ gen());
      r = gen();
    }
    // Clearing the low bit keeps RTP even: r = 12345 gives port 42344 and RTCP 42345; the highest
    // pair is 59998/59999.
    const uint16_t port = static_cast<uint16_t>(RTP_PORT_BASE + ((r % RTP_PORT_RANGE) & ~1u));
    const int a = BindUdp(host, port);
    if (a < 0) {
      // Exhausted descriptors or memory end the search, since another port will not help; any
      // other failure, such as a port in use, tries a new pair.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) break;
      continue;
    }
    const int b = BindUdp(host, static_cast<uint16_t>(port + 1));
    if (b < 0) {
      const int e = errno;
      close(a);
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) break;
      continue;
    }
    sockets[0] = a;
    sockets[1] = b;
    ports[0] = port;
    ports[1] = static_cast<uint16_t>(port + 1);
    return 0;
  }
  sockets[0] = sockets[1] = -1;
  ports[0] = ports[1] = 0;
  return -1;
}

// Ignores the -1 left by a failed rtp_socket_create; always returns 0.
int rtp_socket_close(int socket) {
  if (socket >= 0) close(socket);
  return 0;
}

uint32_t rtp_ssrc() {
  static std::mt19937 gen(static_cast<uint32_t>(time(nullptr)));
  std::lock_guard<std::mutex> lk(g_randMutex);
  return gen();
}

std::size_t rtcp_sr_build(uint8_t* buf, std::size_t size, uint32_t ssrc, uint64_t ntp, uint32_t rtptime,
                          uint32_t packets, uint32_t octets, const char* cname) {
  // The SDES item length is one byte, so a longer CNAME is cut to 255.
  const std::size_t cnameLen = std::strlen(cname) > 255 ? 255 : std::strlen(cname);
  // SDES: header 4, SSRC 4, item 2 + text, end byte, padded to 32 bits.
  std::size_t sdes = 4 + 4 + 2 + cnameLen + 1;
  // For "encoder": 4+4+2+7+1 = 18, rounded up to 20, so 48 bytes in all and an SDES length field
  // of 4.
  sdes = (sdes + 3) & ~std::size_t{3};
  const std::size_t total = 28 + sdes;
  if (size < total) return 0;
  auto put32 = [](uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  };
  // Zeroing supplies the end byte and the padding after the CNAME.
  std::memset(buf, 0, total);
  buf[0] = 0x80;  // V=2, no reception reports
  buf[1] = 200;
  buf[2] = 0;
  buf[3] = 6;  // length in 32-bit words minus one
  put32(buf + 4, ssrc);
  put32(buf + 8, static_cast<uint32_t>(ntp >> 32));
  put32(buf + 12, static_cast<uint32_t>(ntp));
  put32(buf + 16, rtptime);
  put32(buf + 20, packets);
  put32(buf + 24, octets);
  uint8_t* s = buf + 28;
  s[0] = 0x81;  // one chunk
  s[1] = 202;
  s[2] = static_cast<uint8_t>(((sdes / 4) - 1) >> 8);
  s[3] = static_cast<uint8_t>((sdes / 4) - 1);
  put32(s + 4, ssrc);
  s[8] = 1;  // CNAME
  s[9] = static_cast<uint8_t>(cnameLen);
  std::memcpy(s + 10, cname, cnameLen);
  return total;
}

void rtcp_sender_on_packet(RTCP_SENDER_STATE_S* st, const void* packet, int bytes, uint64_t time_us) {
  ++st->u32Packets;
  // Excludes the 12-byte fixed RTP header; the unsigned counters wrap at 2^32.
  st->u32Octets += static_cast<uint32_t>(bytes > 12 ? bytes - 12 : 0);
  // Marked only when the media time changes, so every packet of one unit shares its first packet's
  // monotonic time and timestamp (header bytes 4-7).
  if (!st->bStarted || time_us != st->u64LastUs) {
    st->u64LastUs = time_us;
    st->u64LastMonoUs = rtsputil::MonoMicros();
    if (bytes >= 8) {
      const auto* p = static_cast<const uint8_t*>(packet);
      st->u32LastTs = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
    }
  }
  if (!st->bStarted) {
    st->bStarted = true;
    // With the next report set to now, the first one is due at the next check.
    st->u64NextReportMs = rtsputil::MonoMillis();
  }
}

std::size_t rtcp_sender_report_due(RTCP_SENDER_STATE_S* st, uint8_t* buf, std::size_t size) {
  if (!st->bStarted || st->u32Clock == 0) return 0;
  const uint64_t now = rtsputil::MonoMillis();
  if (now < st->u64NextReportMs) return 0;
  // Scheduled before the build, so a buffer too small for the report waits 5 s before the next
  // try.
  st->u64NextReportMs = now + 5000;
  // The RTP time of "now": the last unit's RTP time moved on by the monotonic time since it
  // left; only the NTP field comes from the time of day, so a clock step changes nothing else.
  const uint64_t monoUs = rtsputil::MonoMicros();
  const uint64_t elapsedUs = monoUs > st->u64LastMonoUs ? monoUs - st->u64LastMonoUs : 0;
  const uint32_t ticks = st->u32LastTs + rtp_timestamp(elapsedUs, st->u32Clock);
  return rtcp_sr_build(buf, size, st->u32Ssrc, rtsputil::NtpNow(), ticks, st->u32Packets, st->u32Octets,
                       "encoder");
}
