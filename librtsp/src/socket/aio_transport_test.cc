// Socket layer and transports on loopback: complete, unmixed sends; pipelined and malformed
// requests on one RTSP connection; the end of a connection; accepting after descriptor
// exhaustion; RTSP over UDP answered to the datagram's source.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/rtsp_media.h"
#include "socket/aio_socket.h"
#include "socket/aio_transport.h"

namespace {

using namespace std::chrono_literals;

// Runs the event loop on its own thread for the life of the fixture.
class Worker {
 public:
  // aio_socket_init runs before the thread exists, so the first aio_socket_process call finds the
  // layer ready; the loop rechecks run_ between calls, each given 50 as its argument.
  Worker() {
    aio_socket_init(1);
    thread_ = std::thread([this] {
      while (run_.load()) aio_socket_process(50);
    });
  }
  // Clearing run_ and then joining means the destructor returns only after the aio_socket_process
  // call in progress has returned, so no callback from the loop thread runs once the Worker is
  // gone.
  ~Worker() {
    run_.store(false);
    thread_.join();
  }

 private:
  // True from construction; only the destructor clears it.
  std::atomic<bool> run_{true};
  std::thread thread_;
};

// The address keeps port 0 from the value-initialised sockaddr_in, so the kernel picks a free
// loopback port, which getsockname reads back into *port. The results of bind and listen are not
// checked.
int Listen(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Returns -1, with the socket already closed, when connect fails, so callers only need to check
// for a negative result.
int Connect(uint16_t port, int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `pred(data)` holds, the peer closes, or the time runs out.
template <typename Pred>
std::string ReadUntil(int fd, Pred pred, int ms = 5000) {
  // pred is checked before every read, so data that already satisfies it, even the empty string,
  // returns at once. The 100 ms poll lets the deadline be checked about ten times a second, and
  // recv returning 0 (peer closed) or an error ends the loop early. Partial data is returned
  // either way, so callers must inspect it.
  std::string data;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred(data) && std::chrono::steady_clock::now() < end) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::size_t Count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  // Restarting at p + 1 counts overlapping matches: Count("aaa", "aa") finds positions 0 and 1 and
  // gives 2.
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// --- raw TCP transport -------------------------------------------------------------------------

struct Recorder {
  // mu guards session and received; the two counters are atomics and are read without it.
  std::mutex mu;
  aio_tcp_session_t session = nullptr;
  std::atomic<int> destroyed{0};
  std::atomic<int> sent{0};
  std::string received;
};

// Only the first session is kept, and a reference is taken on it so the handle stays usable after
// its connection ends; each test releases that reference itself. Every connection, kept or not,
// gets the Recorder as its parameter, so all later callbacks reach the same record.
void* OnConnected(void* param, aio_tcp_session_t s, const sockaddr*, socklen_t, int) {
  auto* r = static_cast<Recorder*>(param);
  std::lock_guard<std::mutex> lk(r->mu);
  if (r->session == nullptr) {
    r->session = s;
    aio_tcp_transport_addref(s);
  }
  return r;
}
// Returning 1 keeps the session receiving, so received gathers the bytes of every connection.
int OnRecv(void* conn, const void* data, std::size_t bytes) {
  auto* r = static_cast<Recorder*>(conn);
  std::lock_guard<std::mutex> lk(r->mu);
  r->received.append(static_cast<const char*>(data), bytes);
  return 1;
}
// Counts each completion reported for a reply; media sends report none, so a count of 1 means the
// single reply finished.
int OnSend(void* conn, int, std::size_t) {
  ++static_cast<Recorder*>(conn)->sent;
  return 1;
}
void OnDestroy(void* conn) {
  ++static_cast<Recorder*>(conn)->destroyed;
}
const aio_tcp_transport_handler_t kHandler = {OnConnected, OnRecv, OnSend, OnDestroy};

// Waits until `n` connections have ended, so that no callback of this test runs after it.
void WaitDestroyed(Recorder& r, int n) {
  // Polls for up to 500 × 10 ms = 5 s; the expectation then fails if the count was not reached or
  // was exceeded.
  for (int i = 0; i < 500 && r.destroyed.load() < n; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.destroyed.load(), n);
}

// Polls for about 2 s (200 × 10 ms), dropping the lock while it sleeps so OnConnected can store
// the session; nullptr means no connection was reported in time.
aio_tcp_session_t WaitSession(Recorder& r) {
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lk(r.mu);
      if (r.session != nullptr) return r.session;
    }
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

TEST(AioTcpTransport, LargeRepliesAndMediaArriveWholeAndUnmixed) {
  Worker worker;
  uint16_t port = 0;
  Recorder rec;
  aio_tcp_transport_t t = aio_tcp_transport_create(Listen(&port), &kHandler, &rec);
  ASSERT_NE(t, nullptr);
  const int c = Connect(port);
  ASSERT_GE(c, 0);
  aio_tcp_session_t s = WaitSession(rec);
  ASSERT_NE(s, nullptr);
  // A small send buffer makes the kernel take only part of each large message.
  int small = 16384;
  // The send buffer of the accepted socket is shrunk through the session's descriptor, after
  // accept but before any data is queued.
  setsockopt(aio_tcp_transport_socket(s), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  // Two frame threads write interleaved packets while the worker sends a 1 MiB reply: every
  // message must reach the client whole, never spliced into another one.
  const std::string reply = "REPLY" + std::string(1 << 20, 'R') + "END";
  std::atomic<bool> go{true};
  std::atomic<int> media{0};
  // Each packet is a 4-byte header ('$', channel, 16-bit big-endian length) plus 1400 payload
  // bytes all equal to the channel: 1400 = 0x0578 gives length bytes 5 and 0x78, 1404 bytes in
  // all. The 4 MiB limit is far above what these threads queue, and only packets accepted with 0
  // are counted.
  auto writer = [&](uint8_t channel) {
    std::vector<uint8_t> pkt(1400, channel);
    while (go.load()) {
      uint8_t head[4] = {'$', channel, static_cast<uint8_t>(pkt.size() >> 8), static_cast<uint8_t>(pkt.size())};
      iovec v[2] = {{head, 4}, {pkt.data(), pkt.size()}};
      if (aio_tcp_transport_send_media(s, v, 2, 1 << 22) == 0) ++media;
      std::this_thread::sleep_for(200us);
    }
  };
  // Channels 0 and 2 give payloads that differ from each other and from the reply's 'R' bytes, so
  // a splice shows up as a wrong byte.
  std::thread w1(writer, 0), w2(writer, 2);
  std::this_thread::sleep_for(20ms);
  // Queued after 20 ms so media is already flowing when the large reply arrives, forcing both
  // kinds of message through the same output queue.
  ASSERT_EQ(aio_tcp_transport_send(s, reply.data(), reply.size()), 0);
  std::this_thread::sleep_for(100ms);
  go.store(false);
  w1.join();
  w2.join();

  // Client side: parse the byte stream into "$" frames and the one reply.
  std::string data = ReadUntil(
      c, [&](const std::string& d) { return d.size() >= reply.size() + media.load() * 1404u; }, 20000);
  // The reply begins with 'R', never '$', so the first byte decides which kind of message starts
  // at pos; any cut makes the compare or the substr check fail.
  std::size_t pos = 0;
  int frames = 0;
  int replies = 0;
  while (pos < data.size()) {
    if (data[pos] == '$') {
      ASSERT_LE(pos + 4, data.size());
      // Length in network order: bytes 5 and 0x78 give 5 × 256 + 120 = 1400.
      const std::size_t len = (static_cast<uint8_t>(data[pos + 2]) << 8) | static_cast<uint8_t>(data[pos + 3]);
      ASSERT_EQ(len, 1400u);
      const char ch = data[pos + 1];
      ASSERT_EQ(data.substr(pos + 4, len), std::string(len, ch)) << "frame at " << pos << " is cut";
      pos += 4 + len;
      ++frames;
    } else {
      ASSERT_EQ(data.compare(pos, reply.size(), reply), 0) << "reply at " << pos << " is cut";
      pos += reply.size();
      ++replies;
    }
  }
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(frames, media.load());
  // onsend may come after the last bytes reach the client, so this waits up to 1 s for it.
  for (int i = 0; i < 100 && rec.sent.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.sent.load(), 1) << "the reply's completion is reported once it left completely";

  // Closing the client must end the session exactly once; the handle is still valid thanks to the
  // reference taken in OnConnected, so both send calls can be made on it and must report -1.
  close(c);
  for (int i = 0; i < 300 && rec.destroyed.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.destroyed.load(), 1);
  EXPECT_EQ(aio_tcp_transport_send(s, "x", 1), -1);
  iovec v = {const_cast<char*>("x"), 1};
  EXPECT_EQ(aio_tcp_transport_send_media(s, &v, 1, 100), -1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.destroyed.load(), 1) << "destroyed exactly once";
  // The reference is dropped only after the last use of s, and the transport is destroyed after
  // that.
  aio_tcp_transport_release(s);
  aio_tcp_transport_destroy(t);
}

TEST(AioTcpTransport, MediaIsDroppedWholeWhenThePeerStalls) {
  Worker worker;
  uint16_t port = 0;
  Recorder rec;
  aio_tcp_transport_t t = aio_tcp_transport_create(Listen(&port), &kHandler, &rec);
  const int c = Connect(port);
  aio_tcp_session_t s = WaitSession(rec);
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> pkt(1000, 7);
  iovec v = {pkt.data(), pkt.size()};
  int dropped = 0;
  // The client never reads, so once the kernel buffers fill the queue grows by 1000 bytes per
  // call; the loop stops at the first drop, after at most 20000 tries (20 MB).
  for (int i = 0; i < 20000 && dropped == 0; ++i) {
    if (aio_tcp_transport_send_media(s, &v, 1, 64 * 1024) == 1) ++dropped;
  }
  EXPECT_EQ(dropped, 1) << "a client that reads nothing makes the queue fill up";
  // A packet is refused only when more than the limit is already waiting, so the queue can pass
  // the limit by at most one packet: 65536 + 1000 = 66536 bytes.
  EXPECT_LE(aio_tcp_transport_queued(s), 64u * 1024u + 1000u);
  close(c);
  WaitDestroyed(rec, 1);
  aio_tcp_transport_release(s);
  aio_tcp_transport_destroy(t);
}

TEST(AioTcpTransport, KeepsAcceptingAfterDescriptorExhaustion) {
  Worker worker;
  uint16_t port = 0;
  Recorder rec;
  aio_tcp_transport_t t = aio_tcp_transport_create(Listen(&port), &kHandler, &rec);
  ASSERT_NE(t, nullptr);
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // The client socket exists before the limit drops to the lowest free descriptor, so the
  // connection is made but the server's accept cannot get a descriptor.
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // dup returns the lowest free descriptor number; closing it and setting the soft limit to that
  // number leaves no number below the limit for accept to use. The client socket was made
  // beforehand and connect needs no new descriptor, so the handshake completes into the listen
  // backlog.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  // Stdout is captured so the failed accept's log line can be checked below.
  testing::internal::CaptureStdout();
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // 300 ms gives the accept loop time to try and fail while the limit is low.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard<std::mutex> lk(rec.mu);
    EXPECT_EQ(rec.session, nullptr) << "no descriptor for the accepted connection yet";
  }
  // Restoring the limit must be enough: the pending connection is accepted without a new connect.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_NE(WaitSession(rec), nullptr) << "the waiting connection is accepted once descriptors are free";
  const std::string out = testing::internal::GetCapturedStdout();
  // The failed accept must have been reported on stdout with the code shown here.
  EXPECT_NE(out.find("aio_tcp_transport_onaccept => 24"), std::string::npos) << out;
  std::vector<int> clients = {client};
  // A second connection shows the listener still accepts; OnConnected does not keep its session,
  // but its data still reaches rec.received.
  const int late = Connect(port);
  ASSERT_GE(late, 0);
  send(late, "hi", 2, 0);
  auto received = [&] {
    std::lock_guard<std::mutex> lk(rec.mu);
    return rec.received.find("hi") != std::string::npos;
  };
  for (int i = 0; i < 300 && !received(); ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard<std::mutex> lk(rec.mu);
    EXPECT_NE(rec.received.find("hi"), std::string::npos);
  }
  for (int c : clients) close(c);
  close(late);
  // Both connections must end before the session reference and the transport are released.
  WaitDestroyed(rec, 2);
  aio_tcp_transport_release(rec.session);
  aio_tcp_transport_destroy(t);
}

// --- RTSP over the transports ----------------------------------------------------------------------

int VInfo(RTSPSERVER_VIDEO_CB_S*, RTSPSERVER_VIDEO_INFO_S* i) {
  *i = {640, 360, 25, 1 << 20, 0, 0, 1};
  return 0;
}
int VNop(RTSPSERVER_VIDEO_CB_S*) {
  return 0;
}
int VAdd(RTSPSERVER_VIDEO_CB_S*, const RTSPSERVER_SINK_S*) {
  return 0;
}
// Fills the caller's buffers with fixed parameter sets and writes their lengths; the DESCRIBE test
// looks for their encoding in the reply.
int VSets(RTSPSERVER_VIDEO_CB_S*, uint8_t* sps, uint32_t* sl, uint8_t* pps, uint32_t* pl) {
  const uint8_t s[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E};
  const uint8_t p[] = {0, 0, 0, 1, 0x68, 0xCE};
  std::memcpy(sps, s, sizeof s);
  *sl = sizeof s;
  std::memcpy(pps, p, sizeof p);
  *pl = sizeof p;
  return 0;
}
int VVps(RTSPSERVER_VIDEO_CB_S*, uint8_t*, uint32_t*) {
  return -1;
}

class RtspOverSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int attempt = 0; attempt < 20 && server_ == nullptr; ++attempt) {
      // Ports fall in 20000..28999 and vary with the process id and attempt: pid 1000 gives 20000
      // + 7000 = 27000, then 27101, so a busy port leads to another try, up to 20.
      port_ = static_cast<uint16_t>(20000 + (getpid() * 7 + attempt * 101) % 9000);
      RTSPSERVER_CONFIG_S cfg{port_, 16};
      if (RTSPSEVER_Create(&server_, &cfg) != 0) server_ = nullptr;
    }
    ASSERT_NE(server_, nullptr);
    // All audio callbacks are null; the video table points at the stubs above.
    cb_.stAudio = {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    cb_.stVideo = {1, 0, VInfo, VNop, VNop, VAdd, VNop, VNop, VSets, VVps, nullptr, 0};
    // The stream path is the one url() builds.
    ASSERT_EQ(RTSPSEVER_AddMediaStream(server_, &cb_, "live/main/av_stream"), 0);
    ASSERT_EQ(RTSPSEVER_Start(server_), 0);
  }
  void TearDown() override {
    // SetUp may fail before a server exists, so only a created server is destroyed.
    if (server_ != nullptr) RTSPSEVER_Destroy(server_);
  }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/live/main/av_stream"; }

  RTSPSERVER_HANDLE server_ = nullptr;
  RTSPSERVER_STREAM_CB_S cb_{};
  uint16_t port_ = 0;
};

TEST_F(RtspOverSockets, PipelinedAndMalformedRequestsAreAllAnsweredInOrder) {
  const int c = Connect(port_);
  ASSERT_GE(c, 0);
  // The explicit length 12 keeps the zero length byte, which would end a plain literal. The burst
  // opens with a 4-byte interleaved frame header of length 8 and its 8 payload bytes, which must
  // be skipped without a reply.
  const std::string burst = std::string("$\x01\x00\x08RRRRRRRR", 12) +
                            "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                            "NONSENSE\r\n\r\n"
                            "DESCRIBE " +
                            url() +
                            " RTSP/1.0\r\nCSeq: 3\r\n\r\n"
                            "OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n";
  ASSERT_EQ(send(c, burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));
  const std::string got = ReadUntil(c, [](const std::string& d) { return d.find("CSeq: 4\r\n") != std::string::npos; });
  const std::size_t a = got.find("RTSP/1.0 200 OK\r\nCSeq: 1\r\n");
  const std::size_t b = got.find("RTSP/1.0 400 Bad Request\r\n");
  const std::size_t d = got.find("RTSP/1.0 200 OK\r\nCSeq: 3\r\n");
  const std::size_t e = got.find("RTSP/1.0 200 OK\r\nCSeq: 4\r\n");
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  ASSERT_NE(d, std::string::npos) << got;
  ASSERT_NE(e, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
  EXPECT_LT(d, e);
  // Four status lines: the binary frame gets none, and NONSENSE gets its 400 in its place in the
  // order.
  EXPECT_EQ(Count(got, "RTSP/1.0 "), 4u);
  // A long description is not cut.
  EXPECT_NE(got.find("sprop-parameter-sets=Z0IAHg==,aM4=\r\n"), std::string::npos) << got;
  close(c);
}

TEST_F(RtspOverSockets, OversizedRequestIsRefusedAndOthersStillServed) {
  const int c = Connect(port_);
  ASSERT_GE(c, 0);
  // No blank line ends this request, so the server must refuse it by size; MSG_NOSIGNAL keeps a
  // connection closed by the server from raising SIGPIPE while the 100000 bytes are sent.
  const std::string huge = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Pad: " + std::string(100000, 'p');
  send(c, huge.data(), huge.size(), MSG_NOSIGNAL);
  const std::string got = ReadUntil(c, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
  // rfind at position 0 checks that the reply starts with the 400 status line.
  EXPECT_EQ(got.rfind("RTSP/1.0 400 Bad Request\r\n", 0), 0u) << got.substr(0, 80);
  close(c);

  // A fresh connection shows the refusal left the server serving others.
  const int d = Connect(port_);
  const std::string ok = "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  send(d, ok.data(), ok.size(), 0);
  EXPECT_NE(ReadUntil(d, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; })
                .find("200 OK\r\nCSeq: 2"),
            std::string::npos);
  close(d);
}

TEST_F(RtspOverSockets, InterleavedSessionEndsWithItsConnection) {
  const int c = Connect(port_);
  ASSERT_GE(c, 0);
  const std::string req = "DESCRIBE " + url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\nSETUP " + url() +
                          "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
  send(c, req.data(), req.size(), 0);
  // Waits until the SETUP reply's header block is complete: its CSeq is present and the last blank
  // line lies after it.
  const std::string got = ReadUntil(c, [](const std::string& d) {
    return d.find("CSeq: 2\r\n") != std::string::npos && d.rfind("\r\n\r\n") > d.find("CSeq: 2");
  });
  EXPECT_NE(got.find("Transport: RTP/AVP/TCP;unicast;destination=127.0.0.1;source=127.0.0.1;interleaved=0-1\r\n"),
            std::string::npos)
      << got;
  int32_t n = 0;
  RTSPSEVER_GetMediaStreamConnect(server_, "live/main/av_stream", &n);
  // The SETUP added one connection to the stream.
  EXPECT_EQ(n, 1);
  close(c);
  // The count must fall back to 0 within about 3 s after the client closes.
  for (int i = 0; i < 300 && n != 0; ++i) {
    std::this_thread::sleep_for(10ms);
    RTSPSEVER_GetMediaStreamConnect(server_, "live/main/av_stream", &n);
  }
  EXPECT_EQ(n, 0);
}

TEST_F(RtspOverSockets, UdpRequestIsAnsweredToItsSource) {
  const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string bad = "";
  // A bare CRLF datagram comes first; it must not keep the SETUP that follows from being answered.
  sendto(u, "\r\n", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::string req =
      "SETUP " + url() + "/track1 RTSP/1.0\r\nCSeq: 8\r\nTransport: RTP/AVP;unicast;client_port=40100-40101\r\n\r\n";
  sendto(u, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string replies;
  pollfd pf{u, POLLIN, 0};
  // Each wait lasts up to 2 s; reading stops at the reply with CSeq 8 or on a timeout.
  while (poll(&pf, 1, 2000) > 0) {
    char buf[2048];
    const ssize_t n = recv(u, buf, sizeof buf, 0);
    if (n <= 0) break;
    replies.append(buf, static_cast<std::size_t>(n));
    if (replies.find("CSeq: 8") != std::string::npos) break;
  }
  EXPECT_NE(replies.find("RTSP/1.0 200 OK\r\nCSeq: 8\r\n"), std::string::npos) << replies;
  int32_t n = 0;
  RTSPSEVER_GetMediaStreamConnect(server_, "live/main/av_stream", &n);
  EXPECT_EQ(n, 1) << "a session set up over UDP lives until its TEARDOWN";
  close(u);
}

}  // namespace
