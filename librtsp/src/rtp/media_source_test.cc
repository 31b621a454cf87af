// Media sources: play/pause gating, and a TCP-interleaved player that stalls and comes back.
#include "rtp/media_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rtp/rtp_socket.h"
#include "socket/aio_socket.h"
#include "socket/aio_transport.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Builds an Annex B unit of 4 + len bytes: a 4-byte start code, the NAL header byte, then len - 1
// filler bytes. For example, Unit(0x65, 3000) gives 3004 bytes.
std::vector<uint8_t> Unit(uint8_t header, std::size_t len) {
  std::vector<uint8_t> u = {0, 0, 0, 1, header};
  u.resize(4 + len, 0x5A);
  return u;
}

// Binds to loopback port 0 so the kernel picks a free port. getsockname then reads that port back
// for the caller.
int BindLoopbackUdp(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits up to waitMs for the first datagram and 50 ms for each one after it. The count ends once
// the socket has been quiet for 50 ms or a recv fails.
int CountDatagrams(int fd, int waitMs) {
  int n = 0;
  pollfd pf{fd, POLLIN, 0};
  while (poll(&pf, 1, waitMs) > 0) {
    char b[2048];
    if (recv(fd, b, sizeof b, 0) <= 0) break;
    ++n;
    waitMs = 50;
  }
  return n;
}

// Video takes only payloads 96 and 98, and a second add keeps the first track. Audio payload 101
// has no encoder, so the source has no audio track.
TEST(MediaSourceUdp, SendsOnlyWhilePlaying) {
  const MEDIA_SOURCE_OPS_S* ops = media_source_udp_func();
  void* src = ops->create(0);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(ops->add_video(src, 97, 90000), -1) << "only H.264 and H.265 video";
  ASSERT_EQ(ops->add_video(src, 96, 90000), 0);
  EXPECT_EQ(ops->add_video(src, 96, 90000), 0) << "a second add does nothing";
  EXPECT_EQ(ops->add_audio(src, 101, 8000), -1);
  uint16_t port = 0;
  const int rx = BindLoopbackUdp(&port);
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(ops->set_video_rtp(src, "127.0.0.1", tx, port), 0);
  uint16_t rtcpPort = 0;
  const int rtcp = BindLoopbackUdp(&rtcpPort);
  ASSERT_EQ(ops->set_video_rtcp(src, "127.0.0.1", tx, rtcpPort), 0);
  const std::vector<uint8_t> u = Unit(0x65, 3000);
  // The state check runs before the track check, so input while idle returns 1 even for the
  // missing audio track.
  EXPECT_EQ(ops->video_input(src, u.data(), static_cast<int>(u.size()), 1000000), 1) << "idle";
  EXPECT_EQ(ops->audio_input(src, u.data(), 10, 1000000), 1);
  ops->play(src);
  EXPECT_EQ(ops->video_input(src, u.data(), static_cast<int>(u.size()), 2000000), 0);
  // Now playing, the null audio sender is reached and refused.
  EXPECT_EQ(ops->audio_input(src, u.data(), 10, 2000000), -1) << "no audio track";
  // The 3000-byte NAL unit is larger than two 1450-byte video payloads, so it leaves as three
  // fragments.
  EXPECT_EQ(CountDatagrams(rx, 1000), 3);
  // An RTCP destination is set, so the report goes to rtcpPort rather than to the RTP address.
  EXPECT_EQ(CountDatagrams(rtcp, 1000), 1) << "one sender report after the first unit";
  ops->pause(src);
  EXPECT_EQ(ops->video_input(src, u.data(), static_cast<int>(u.size()), 3000000), 1);
  EXPECT_EQ(CountDatagrams(rx, 200), 0);
  uint16_t seq = 0;
  uint32_t ts = 0;
  // With time 0 the timestamp is that of the last unit: 2 s at 90 kHz is 180000.
  EXPECT_EQ(ops->get_rtp_info(src, 0, 0, &seq, &ts), 0);
  EXPECT_EQ(ts, 2u * 90000u);
  // The track has started and 2.5 s is past its last unit at 2 s, so 0.5 s (45000 ticks) is added:
  // 180000 + 45000 = 2500 × 90.
  EXPECT_EQ(ops->get_rtp_info(src, 0, 2500000, &seq, &ts), 0);
  EXPECT_EQ(ts, 2500u * 90u) << "RTP time of a given media time";
  EXPECT_EQ(ops->get_rtp_info(src, 1, 0, &seq, &ts), -1) << "no audio track";
  ops->destroy(src);
  close(rx);
  close(rtcp);
  close(tx);
}

// A socket fixed on its player: packets go without an address, other senders are not taken in,
// and the one "port unreachable" report left by a player that went away and came back on the
// same port costs none of the next unit's packets.
TEST(MediaSourceUdp, ConnectedSocketSurvivesAPlayerRestart) {
  // Once the RTP socket is connected to the player, set_video_rtp finds getpeername equal to the
  // destination. Packets then go out without an address.
  const MEDIA_SOURCE_OPS_S* ops = media_source_udp_func();
  void* src = ops->create(0);
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(ops->add_video(src, 96, 90000), 0);
  uint16_t port = 0;
  int rx = BindLoopbackUdp(&port);
  int socks[2] = {-1, -1};
  uint16_t ports[2] = {0, 0};
  ASSERT_EQ(rtp_socket_create("127.0.0.1", socks, ports), 0);
  EXPECT_EQ(rtp_socket_connect(socks[0], "localhost", port), -1) << "numeric addresses only";
  ASSERT_EQ(rtp_socket_connect(socks[0], "127.0.0.1", port), 0);
  ASSERT_EQ(ops->set_video_rtp(src, "127.0.0.1", socks[0], port), 0);
  uint16_t rtcpPort = 0;
  const int rtcp = BindLoopbackUdp(&rtcpPort);
  ASSERT_EQ(ops->set_video_rtcp(src, "127.0.0.1", socks[1], rtcpPort), 0);
  ops->play(src);
  const std::vector<uint8_t> u = Unit(0x65, 3000);
  ASSERT_EQ(ops->video_input(src, u.data(), static_cast<int>(u.size()), 1000000), 0);
  EXPECT_EQ(CountDatagrams(rx, 1000), 3);

  // Someone else's datagram to the server's RTP port is not queued on it.
  uint16_t otherPort = 0;
  const int other = BindLoopbackUdp(&otherPort);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(ports[0]);
  // The socket is connected to the player's port, so a datagram from another port is not delivered
  // to it and the non-blocking recv returns -1.
  ASSERT_EQ(sendto(other, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  char b[16];
  EXPECT_EQ(recv(socks[0], b, sizeof b, MSG_DONTWAIT), -1);

  // The player goes; a unit to its closed port draws the kernel's report; it comes back.
  close(rx);
  // The player's port is now closed. This unit draws a kernel "port unreachable" report, which
  // stays pending on the connected socket.
  ASSERT_EQ(ops->video_input(src, u.data(), static_cast<int>(u.size()), 2000000), 0);
  int pending = 0;
  for (int i = 0; i < 100 && pending == 0; ++i) {
    // Peek at the report without taking it: the source must meet it on its next send.
    pollfd pf{socks[0], POLLERR, 0};
    if (poll(&pf, 1, 10) > 0 && (pf.revents & POLLERR)) pending = 1;
  }
  ASSERT_EQ(pending, 1) << "no port-unreachable report arrived";
  // Rebinds the same port, like a player that restarts.
  rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The next sendmmsg meets the pending ECONNREFUSED once. UdpFlush retries once for that error,
  // so all three fragments still arrive.
  ASSERT_EQ(ops->video_input(src, u.data(), static_cast<int>(u.size()), 3000000), 0);
  EXPECT_EQ(CountDatagrams(rx, 1000), 3) << "the unit after the report was cut short";
  ops->destroy(src);
  close(rx);
  close(rtcp);
  close(other);
  rtp_socket_close(socks[0]);
  rtp_socket_close(socks[1]);
}

// The payload reaches the player byte for byte: fragments reassemble into the unit, for a
// picture of a few packets and for one larger than a whole send batch.
TEST(MediaSourceUdp, FragmentsCarryTheUnitExactly) {
  struct Case {
    int payload;
    std::vector<uint8_t> nalHeader;
    std::size_t bodyBytes;
  };
  // Covers H.264 and H.265 at 5000 bytes. The 200000-byte unit needs more fragments than one
  // 128-packet batch holds, so the batch is flushed in the middle of the unit.
  const Case cases[] = {{96, {0x65}, 5000}, {98, {0x26, 0x01}, 5000}, {96, {0x65}, 200000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "payload " << c.payload << ", " << c.bodyBytes << " bytes");
    const MEDIA_SOURCE_OPS_S* ops = media_source_udp_func();
    void* src = ops->create(0);
    ASSERT_EQ(ops->add_video(src, c.payload, 90000), 0);
    uint16_t port = 0;
    const int rx = BindLoopbackUdp(&port);
    int big = 4 << 20;
    // A large receive buffer keeps every fragment of the big unit queued until it is read.
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(ops->set_video_rtp(src, "127.0.0.1", tx, port), 0);
    uint16_t rtcpPort = 0;
    const int rtcp = BindLoopbackUdp(&rtcpPort);
    ASSERT_EQ(ops->set_video_rtcp(src, "127.0.0.1", tx, rtcpPort), 0);
    ops->play(src);
    std::vector<uint8_t> unit = {0, 0, 0, 1};
    unit.insert(unit.end(), c.nalHeader.begin(), c.nalHeader.end());
    // A repeating 1..251 pattern makes a missing, repeated or misplaced byte show up in the
    // comparison.
    for (std::size_t i = 0; i < c.bodyBytes; ++i) unit.push_back(static_cast<uint8_t>(1 + i % 251));
    ASSERT_EQ(ops->video_input(src, unit.data(), static_cast<int>(unit.size()), 1000000), 0);

    // The FU indicator is as long as the NAL header (1 byte for H.264, 2 for H.265). The FU header
    // byte follows it at offset 12 + hdr, after the 12-byte RTP header.
    const std::size_t hdr = c.nalHeader.size();  // FU indicator (+ H.265's second byte), then FU header
    std::vector<uint8_t> body;
    uint16_t nextSeq = 0;
    bool first = true, ended = false;
    pollfd pf{rx, POLLIN, 0};
    while (!ended && poll(&pf, 1, 1000) > 0) {
      uint8_t d[2048];
      const ssize_t n = recv(rx, d, sizeof d, 0);
      ASSERT_GT(n, static_cast<ssize_t>(12 + hdr + 1));
      // The RTP sequence number is read from header bytes 2–3 and must rise by one per fragment.
      const uint16_t seq = static_cast<uint16_t>(d[2] << 8 | d[3]);
      if (!first) {
        EXPECT_EQ(seq, nextSeq);
      }
      nextSeq = static_cast<uint16_t>(seq + 1);
      const uint8_t fu = d[12 + hdr];
      EXPECT_EQ((fu & 0x80) != 0, first) << "start bit";
      ended = (fu & 0x40) != 0;
      EXPECT_EQ((d[1] & 0x80) != 0, ended) << "marker on the last fragment only";
      body.insert(body.end(), d + 12 + hdr + 1, d + n);
      first = false;
    }
    EXPECT_TRUE(ended) << "the last fragment did not arrive";
    // The start code and NAL header are not carried as payload: fragment payloads hold only the
    // bytes after them.
    EXPECT_TRUE(body == std::vector<uint8_t>(unit.begin() + 4 + static_cast<long>(hdr), unit.end()));
    ops->destroy(src);
    close(rx);
    close(rtcp);
    close(tx);
  }
}

// Filled in by the transport callbacks on the aio worker thread and read by the test thread, so
// both fields are atomic.
struct Conn {
  std::atomic<aio_tcp_session_t> session{nullptr};
  std::atomic<int> destroyed{0};
};
// Takes a reference so the session outlives its connection until the test releases it. The
// returned pointer becomes the session's callback parameter.
void* OnConnected(void* param, aio_tcp_session_t s, const sockaddr*, socklen_t, int) {
  auto* c = static_cast<Conn*>(param);
  aio_tcp_transport_addref(s);
  c->session.store(s);
  return c;
}
int OnRecv(void*, const void*, std::size_t) { return 1; }
int OnSend(void*, int, std::size_t) { return 1; }
void OnDestroy(void* p) { ++static_cast<Conn*>(p)->destroyed; }
const aio_tcp_transport_handler_t kHandler = {OnConnected, OnRecv, OnSend, OnDestroy};

TEST(MediaSourceTcp, StalledPlayerLosesVideoAndResumesAtAParameterSet) {
  aio_socket_init(1);
  std::atomic<bool> run{true};
  std::thread worker([&] {
    while (run.load()) aio_socket_process(20);
  });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listener's port comes back in host byte order, so the next line converts it.
  const int lfd = testsupport::LoopbackListener(4, &a.sin_port);
  a.sin_port = htons(a.sin_port);
  Conn conn;
  aio_tcp_transport_t t = aio_tcp_transport_create(lfd, &kHandler, &conn);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Small buffers on both ends make the send queue fill after a few units.
  int small = 8192;
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Waits up to 2 s for OnConnected to publish the session.
  for (int i = 0; i < 200 && conn.session.load() == nullptr; ++i) std::this_thread::sleep_for(10ms);
  aio_tcp_session_t s = conn.session.load();
  ASSERT_NE(s, nullptr);
  setsockopt(aio_tcp_transport_socket(s), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  const MEDIA_SOURCE_OPS_S* ops = media_source_tcp_func();
  void* src = ops->create(0);
  ASSERT_EQ(ops->add_video(src, 96, 90000), 0);
  ASSERT_EQ(ops->set_video_interleaved(src, s, 0, 1), 0);
  ops->play(src);
  // 0x41 is a non-parameter-set H.264 slice; 0x67 is a sequence parameter set.
  const std::vector<uint8_t> p = Unit(0x41, 60000);
  const std::vector<uint8_t> sps = Unit(0x67, 20);

  // The player reads nothing: its queue fills, packets are dropped, then whole units refused.
  int refused = 0;
  uint64_t us = 0;
  // Each stalled send sets failed and raises timeouts. An input with timeouts at 3 or less clears
  // failed and tries again. Once timeouts exceeds 3, a unit that is not a parameter set is
  // refused, and the loop stops at that first refusal.
  for (int i = 0; i < 400 && refused == 0; ++i) {
    if (ops->video_input(src, p.data(), static_cast<int>(p.size()), us += 40000) == -1) ++refused;
  }
  ASSERT_EQ(refused, 1);
  // A parameter set is still refused while more than half of MEDIA_TCP_QUEUE_LIMIT stays queued.
  EXPECT_EQ(ops->video_input(src, sps.data(), static_cast<int>(sps.size()), us += 40000), -1)
      << "still stalled: even a parameter set waits";

  // The player reads again: video resumes at the next parameter set, not in the middle of a GOP.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    char b[65536];
    pollfd pf{client, POLLIN, 0};
    while (reading.load()) {
      if (poll(&pf, 1, 20) > 0 && recv(client, b, sizeof b, 0) <= 0) break;
    }
  });
  // Waits up to 5 s for the reader to drain the queue below 512 KiB.
  for (int i = 0; i < 500 && aio_tcp_transport_queued(s) > MEDIA_TCP_QUEUE_LIMIT / 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The queue is drained, but a plain slice still cannot restart video.
  EXPECT_EQ(ops->video_input(src, p.data(), static_cast<int>(p.size()), us += 40000), -1);
  // The parameter set resets timeouts and clears failed, so the slice after it is sent too.
  EXPECT_EQ(ops->video_input(src, sps.data(), static_cast<int>(sps.size()), us += 40000), 0);
  EXPECT_EQ(ops->video_input(src, p.data(), static_cast<int>(p.size()), us += 40000), 0);

  reading.store(false);
  reader.join();
  ops->destroy(src);
  close(client);
  // Closing the client makes the transport destroy the session. OnDestroy must run exactly once.
  for (int i = 0; i < 300 && conn.destroyed.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(conn.destroyed.load(), 1);
  // Drops the reference taken in OnConnected; the source's own reference was dropped by destroy.
  aio_tcp_transport_release(s);
  aio_tcp_transport_destroy(t);
  run.store(false);
  worker.join();
}

}  // namespace
