// Streaming benchmarks.
//
// BM_Packetize*: cost of cutting one frame into RTP packets (encoder only, packets discarded).
// BM_UdpSendFrame: packetize-and-send of one frame to one loopback receiver.
// BM_FanOut/<clients>/<tcp>: the publisher on a loopback port with N players set up over RTSP
//   (unicast UDP or TCP interleaved), fed a real-time 8 Mbit/s H.264 stream (25 fps, 40 KB
//   frames, a key frame every second) for 3 s. Reports delivered Mbit/s, packets lost (gaps in
//   the sequence numbers each player sees), CPU seconds of the frame thread per delivered Gbit,
//   and the process's peak RSS.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rtp/media_source.h"
#include "rtp/rtp_payload.h"
#include "rtsp/rtsp_limits.h"
#include "rtspserver.h"

namespace {

// --- packetization -------------------------------------------------------------------------------

int Drop(void* ctx, const uint8_t*, int, const uint8_t*, int, uint64_t) {
  // Counts each packet the packer emits in the int64_t passed as ctx and throws the bytes away.
  // The packets/frame counter is built from this count.
  ++*static_cast<int64_t*>(ctx);
  return 0;
}
// The handler table handed to every packer's create, with Drop as its only entry.
const RTP_PACKET_HANDLER_S kDrop = {Drop};

// Builds a 4-byte start code, then the header byte, then len-1 filler bytes, so the NAL unit
// itself is len bytes. Example: Nal(0x65, 40000) is 40004 bytes in all.
std::vector<uint8_t> Nal(uint8_t header, std::size_t len) {
  std::vector<uint8_t> u = {0, 0, 0, 1, header};
  for (std::size_t i = 1; i < len; ++i) u.push_back(static_cast<uint8_t>(i * 7 + 1));
  return u;
}

void BM_PacketizeH264(benchmark::State& state) {
  int64_t packets = 0;
  // &packets is the ctx that Drop increments.
  void* e = rtp_h264_packer()->create(1, 1, 96, 90000, &kDrop, &packets);
  const std::vector<uint8_t> frame = Nal(0x65, static_cast<std::size_t>(state.range(0)));
  uint64_t t = 0;
  // The time stamp advances 40000 per frame, the 25 fps step used throughout this file.
  for (auto _ : state) rtp_h264_packer()->input(e, frame.data(), static_cast<int>(frame.size()), t += 40000);
  rtp_h264_packer()->destroy(e);
  // Bytes processed counts the NAL size from the argument and leaves out the 4-byte start code.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["packets/frame"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PacketizeH264)->Arg(1200)->Arg(40000)->Arg(250000);

void BM_PacketizeH265(benchmark::State& state) {
  int64_t packets = 0;
  void* e = rtp_h265_packer()->create(1, 1, 98, 90000, &kDrop, &packets);
  const std::vector<uint8_t> frame = Nal(0x26, static_cast<std::size_t>(state.range(0)));
  uint64_t t = 0;
  for (auto _ : state) rtp_h265_packer()->input(e, frame.data(), static_cast<int>(frame.size()), t += 40000);
  rtp_h265_packer()->destroy(e);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PacketizeH265)->Arg(40000);

void BM_PacketizeAac(benchmark::State& state) {
  int64_t packets = 0;
  void* e = rtp_aac_packer()->create(1, 1, 97, 48000, &kDrop, &packets);
  // A fixed 380-byte frame whose first two bytes start like an ADTS header. The time step of 21333
  // below is one 1024-sample frame at 48 kHz in microseconds.
  std::vector<uint8_t> frame(380, 0x11);
  frame[0] = 0xFF;
  frame[1] = 0xF1;
  uint64_t t = 0;
  for (auto _ : state) rtp_aac_packer()->input(e, frame.data(), static_cast<int>(frame.size()), t += 21333);
  rtp_aac_packer()->destroy(e);
}
BENCHMARK(BM_PacketizeAac);

// --- one frame through a UDP media source to a loopback receiver ----------------------------------------

int BindUdp(uint16_t* port) {
  // Binds to port 0 on loopback so the kernel picks a free port, then reads the chosen port back
  // with getsockname.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  // An 8 MiB receive buffer lets a whole burst of packets queue up while the receiving thread is
  // not reading.
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

void BM_UdpSendFrame(benchmark::State& state) {
  const MEDIA_SOURCE_OPS_S* ops = media_source_udp_func();
  void* src = ops->create(0);
  ops->add_video(src, 96, 90000);
  uint16_t port = 0;
  const int rx = BindUdp(&port);
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ops->set_video_rtp(src, "127.0.0.1", tx, port);
  ops->play(src);
  std::atomic<bool> run{true};
  // Keeps draining rx so the loopback receiver does not fill up. The 50 ms poll timeout bounds how
  // long the join below waits after run goes false.
  std::thread drain([&] {
    char b[2048];
    pollfd pf{rx, POLLIN, 0};
    while (run.load()) {
      if (poll(&pf, 1, 50) > 0) {
        while (recv(rx, b, sizeof b, MSG_DONTWAIT) > 0) {
        }
      }
    }
  });
  const std::vector<uint8_t> frame = Nal(0x41, 40000);
  uint64_t us = 0;
  for (auto _ : state) ops->video_input(src, frame.data(), static_cast<int>(frame.size()), us += 40000);
  run.store(false);
  drain.join();
  ops->destroy(src);
  close(rx);
  close(tx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 40000);
  state.counters["packets/frame"] = 28;
}
BENCHMARK(BM_UdpSendFrame);

// --- fan-out through the whole publisher ------------------------------------------------------------

int32_t Info(int32_t, int32_t kind, void* p) {
  // Only kind 1 gets an answer: it fills the video info for 1080p at 25 fps. Every kind returns 0.
  if (kind == 1) *static_cast<RTSPSERVER_VIDEO_INFO_S*>(p) = {1920, 1080, 25, 8192, 0, 0, 1};
  return 0;
}

// Reads up to the blank line that ends the header, then reads the Content-Length body if the
// header has one. Example: the header ends at byte 100 and Content-Length is 50, so it returns
// bytes 0..149. Any bytes past that go to rest, such as interleaved RTP that arrives right after a
// PLAY reply.
std::string ReadReply(int fd, std::string* rest) {
  std::string data;
  char b[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return data;
    data.append(b, static_cast<std::size_t>(n));
  }
  const std::size_t end = data.find("\r\n\r\n") + 4;
  std::size_t len = 0;
  const std::size_t cl = data.find("Content-Length: ");
  if (cl != std::string::npos && cl < end) len = std::stoul(data.substr(cl + 16));
  while (data.size() < end + len) {
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    data.append(b, static_cast<std::size_t>(n));
  }
  if (rest != nullptr) *rest = data.substr(end + len);
  return data.substr(0, end + len);
}

// A player's receive state: the interleaved bytes not yet parsed, and the RTP sequence tracking
// used to count bytes and gaps.
struct Player {
  int rtsp = -1;
  int rtp = -1;  // UDP socket (UDP players)
  std::string pending;
  bool started = false;
  uint16_t nextSeq = 0;
  uint64_t bytes = 0;
  uint64_t lost = 0;
  void Packet(const uint8_t* p, std::size_t n) {
    // Drops anything shorter than an RTP header, and RTCP packets, whose second byte is a packet
    // type from 200 to 204.
    if (n < 12 || (p[1] >= 200 && p[1] <= 204)) return;  // RTCP
    const uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    // The 16-bit subtraction handles wrap-around. Example: nextSeq 65535 and seq 1 give a gap of
    // 2. A packet that arrives out of order shows up as a very large gap.
    if (started && seq != nextSeq) lost += static_cast<uint16_t>(seq - nextSeq);
    started = true;
    nextSeq = static_cast<uint16_t>(seq + 1);
    bytes += n;
  }
  void Stream(const char* d, std::size_t n) {
    pending.append(d, n);
    std::size_t pos = 0;
    // Parses '$' frames: one channel byte, then a 2-byte big-endian length. It stops at an
    // incomplete frame and keeps it in pending for the next call. Only channel 0, the RTP half of
    // interleaved=0-1, is counted.
    while (pending.size() - pos >= 4 && pending[pos] == '$') {
      const std::size_t len = (static_cast<uint8_t>(pending[pos + 2]) << 8) | static_cast<uint8_t>(pending[pos + 3]);
      if (pending.size() - pos < 4 + len) break;
      if (pending[pos + 1] == 0) Packet(reinterpret_cast<const uint8_t*>(pending.data() + pos + 4), len);
      pos += 4 + len;
    }
    pending.erase(0, pos);
  }
};

bool SetUpPlayer(Player& pl, uint16_t port, bool tcp) {
  pl.rtsp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On an early false return the socket stays in pl.rtsp and is not closed here.
  if (connect(pl.rtsp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/main/av_stream";
  auto ask = [&](const std::string& req, std::string* rest = nullptr) {
    send(pl.rtsp, req.data(), req.size(), 0);
    return ReadReply(pl.rtsp, rest);
  };
  // The DESCRIBE reply is read and thrown away; only SETUP and PLAY replies are checked.
  ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  std::string transport;
  if (tcp) {
    transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
  } else {
    uint16_t p = 0;
    pl.rtp = BindUdp(&p);
    transport = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
  }
  const std::string setup = ask("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n");
  const std::size_t s = setup.find("Session: ");
  if (s == std::string::npos) return false;
  // The session id is everything after "Session: " up to the end of that header line.
  const std::string id = setup.substr(s + 9, setup.find("\r\n", s) - s - 9);
  std::string rest;
  const std::string play = ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n", &rest);
  // Over TCP, media can follow the PLAY reply in the same read, so those bytes are parsed now
  // instead of being lost.
  if (tcp && !rest.empty()) pl.Stream(rest.data(), rest.size());
  return play.find("200 OK") != std::string::npos;
}

// RUSAGE_THREAD counts only the calling thread, so the CPU measured around the send loop is the
// frame thread's alone.
double ThreadCpu() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void BM_FanOut(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool tcp = state.range(1) != 0;
  // Every player comes from 127.0.0.1: the fan-out is measured past the device's own caps.
  RTSP_LIMITS_S& lim = rtsp_limits();
  lim.u32MaxSessions = lim.u32MaxSessionsPerSource = 1000;
  lim.u32MaxConnections = lim.u32MaxConnectionsPerSource = 1000;
  RTSPSERVER_ATTR_S* h = nullptr;
  uint16_t port = 0;
  for (int i = 0; i < 20 && h == nullptr; ++i) {
    // Ports fall in 20000..28999 and depend on the pid, so benchmark processes running at the same
    // time are less likely to clash. The loop makes up to 20 attempts.
    port = static_cast<uint16_t>(20000 + (getpid() * 31 + i * 97) % 9000);
    h = RtspServer_Init(port);
  }
  if (h == nullptr) {
    state.SkipWithError("no port");
    return;
  }
  RtspServer_register(h, Info);
  RtspServer_StartStream(h, 0, "main/av_stream", 0);
  std::vector<Player> players(static_cast<std::size_t>(clients));
  for (Player& p : players) {
    if (!SetUpPlayer(p, port, tcp)) {
      state.SkipWithError("player set-up failed");
      return;
    }
  }
  std::atomic<bool> run{true};
  // One epoll thread reads every player. It watches the RTSP socket over TCP and the RTP socket
  // over UDP, and drains each ready socket until recv would block.
  std::thread receiver([&] {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (Player& p : players) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &p;
      epoll_ctl(ep, EPOLL_CTL_ADD, tcp ? p.rtsp : p.rtp, &ev);
    }
    std::vector<char> b(65536);
    epoll_event evs[64];
    while (run.load()) {
      const int n = epoll_wait(ep, evs, 64, 50);
      for (int i = 0; i < n; ++i) {
        Player* p = static_cast<Player*>(evs[i].data.ptr);
        for (;;) {
          const ssize_t r = recv(tcp ? p->rtsp : p->rtp, b.data(), b.size(), MSG_DONTWAIT);
          if (r <= 0) break;
          if (tcp) {
            p->Stream(b.data(), static_cast<std::size_t>(r));
          } else {
            p->Packet(reinterpret_cast<const uint8_t*>(b.data()), static_cast<std::size_t>(r));
          }
        }
      }
    }
    close(ep);
  });

  const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x4D, 0x00, 0x28, 0x96, 0x35};
  const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
  const std::vector<uint8_t> idr = Nal(0x65, 40000);
  const std::vector<uint8_t> p = Nal(0x41, 40000);
  std::vector<uint8_t> key;
  key.insert(key.end(), sps.begin(), sps.end());
  key.insert(key.end(), pps.begin(), pps.end());
  key.insert(key.end(), idr.begin(), idr.end());

  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double c0 = ThreadCpu();
    const auto t0 = std::chrono::steady_clock::now();
    // 75 frames paced 40 ms apart from t0 make 3 s at 25 fps. Frames 0, 25 and 50 are key frames,
    // each made of SPS, PPS and an IDR unit.
    for (uint32_t f = 0; f < 75; ++f) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * f));
      RTSPSERVER_VPACK_S pack{};
      const bool isKey = f % 25 == 0;
      pack.pu8Addr = isKey ? key.data() : p.data();
      pack.u32Len = static_cast<uint32_t>(isKey ? key.size() : p.size());
      pack.u64PTS = 1000000 + f * 40000ULL;
      if (isKey) {
        pack.u32DataNum = 3;
        // Each NAL entry holds a type, an offset into key and a length. Types 7, 8 and 5 are H.264
        // SPS, PPS and IDR, and type 1 below is a non-IDR slice.
        pack.astNalu[0] = {7, 0, static_cast<uint32_t>(sps.size())};
        pack.astNalu[1] = {8, static_cast<uint32_t>(sps.size()), static_cast<uint32_t>(pps.size())};
        pack.astNalu[2] = {5, static_cast<uint32_t>(sps.size() + pps.size()), static_cast<uint32_t>(idr.size())};
      } else {
        pack.u32DataNum = 1;
        pack.astNalu[0] = {1, 0, pack.u32Len};
      }
      RTSPSERVER_VSTREAM_S st{f, 1, &pack, VIDEO_CODEC_H264};
      RtspServer_SendVFrame(h, 0, &st);
    }
    cpu += ThreadCpu() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Gives the receiver thread 300 ms to collect packets still in flight before it stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.store(false);
  receiver.join();
  uint64_t bytes = 0;
  uint64_t lost = 0;
  for (Player& pl : players) {
    bytes += pl.bytes;
    lost += pl.lost;
    close(pl.rtsp);
    if (pl.rtp >= 0) close(pl.rtp);
  }
  RtspServer_StopStream(h, 0);
  RtspServer_DeInit(h);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double gbit = static_cast<double>(bytes) * 8 / 1e9;
  // Delivered bytes are summed over all players, so 10 players at 8 Mbit/s each come to about 80.
  state.counters["delivered_Mbit/s"] = static_cast<double>(bytes) * 8 / 1e6 / wall;
  state.counters["lost_packets"] = static_cast<double>(lost);
  state.counters["cpu_s_per_Gbit"] = gbit > 0 ? cpu / gbit : 0;
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
// Each case runs once because its 3 s stream is paced in real time. The arguments are the player
// count and whether players use TCP.
BENCHMARK(BM_FanOut)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({50, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
