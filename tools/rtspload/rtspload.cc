// rtspload: many light RTSP players in one process, for the streaming benchmark.
//
//   rtspload --url rtsp://127.0.0.1:8554/live/main/av_stream --clients 200 [--tcp] [--seconds 5]
//            [--from ADDR[,ADDR...]]
//
// Each player sets up the video track (unicast UDP with its own port pair, or interleaved on its
// RTSP connection), plays, and then only counts: RTP packets, RTP bytes and the packets missing
// from its sequence numbers. Nothing is decoded. Prints "playing N" once all are set up and a
// second of settling has passed (the counters start there), then
// after the counting time one line:
//   "clients=N ready=N packets=P bytes=B lost=L seconds=S pictures=F"
// (pictures: changes of the RTP time stamp, one per video picture)
// Talks only to the address in the URL; its RTP ports are on the local end of that connection.
// --from spreads the players' connections over local addresses (round robin): a server caps the
// connections one address may hold.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Player {
  int ctl = -1;  // RTSP connection (also carries RTP when interleaved)
  int rtp = -1;
  int rtcp = -1;
  bool ready = false;
  bool started = false;
  uint16_t next = 0;
  uint64_t packets = 0;  // counted since the measurement began
  uint64_t bytes = 0;
  uint64_t lost = 0;
  uint64_t pictures = 0;  // RTP time stamp changes: one per picture
  uint32_t lastTs = 0;
  bool haveTs = false;
  std::string in;  // interleaved bytes not yet parsed
  std::string why;  // the step that failed
  bool aligned = true;  // p.in starts at a frame
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A UDP socket on the local address `local` (the control connection's own) at the given port
// (0: any free one), its port in *port.
int UdpOn(in_addr local, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int size = 1 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr = local;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

std::function<void()> g_idle;

// One request and its reply (headers and body); false on any failure or a non-200 status.
bool Ask(int fd, const std::string& req, std::string* reply, std::string* extra) {
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string buf;
  char b[4096];
  const double deadline = Now() + 10;
  for (;;) {
    if (Now() > deadline) return false;
    // Interleaved packets may come ahead of the PLAY reply: pass over them.
    while (buf.size() >= 4 && buf[0] == '$') {
      const std::size_t len = static_cast<uint8_t>(buf[2]) << 8 | static_cast<uint8_t>(buf[3]);
      if (buf.size() < 4 + len) break;
      buf.erase(0, 4 + len);
    }
    const std::size_t end = buf[0] == '$' ? std::string::npos : buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t body = 0;
      const std::size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) body = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + body) {
        *reply = buf.substr(0, end + 4 + body);
        if (extra != nullptr) *extra = buf.substr(end + 4 + body);
        return reply->compare(0, 15, "RTSP/1.0 200 OK") == 0;
      }
    }
    // While waiting, the players already playing go on reading: a server may hold its replies
    // back until the stream it sends to them drains.
    pollfd pf{fd, POLLIN, 0};
    while (poll(&pf, 1, 20) == 0) {
      if (g_idle) g_idle();
      if (Now() > deadline) return false;
    }
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, static_cast<std::size_t>(n));
  }
}

std::string Header(const std::string& reply, const char* name) {
  const std::string key = std::string("\r\n") + name + ": ";
  const std::size_t p = reply.find(key);
  if (p == std::string::npos) return "";
  const std::size_t e = reply.find("\r\n", p + key.size());
  return reply.substr(p + key.size(), e - p - key.size());
}

bool SetUp(Player& p, const std::string& url, const std::string& host, uint16_t port, bool tcp,
           const std::string& from) {
  p.ctl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p.ctl < 0) return false;
  if (!from.empty()) {
    sockaddr_in l{};
    l.sin_family = AF_INET;
    p.why = "bind " + from;
    if (inet_pton(AF_INET, from.c_str(), &l.sin_addr) != 1 ||
        bind(p.ctl, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0)
      return false;
  }
  timeval tv{10, 0};
  setsockopt(p.ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Room for seconds of interleaved media while the other players set up.
  int size = 4 << 20;
  if (tcp) setsockopt(p.ctl, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  p.why = "connect";
  if (connect(p.ctl, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  std::string reply;
  p.why = "DESCRIBE";
  if (!Ask(p.ctl, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", &reply, nullptr))
    return false;
  // The track's control URL from the session description (the first media is the video).
  std::string control = url + "/track1";
  const std::size_t m = reply.find("m=video");
  const std::size_t c = m == std::string::npos ? std::string::npos : reply.find("a=control:", m);
  if (c != std::string::npos) {
    const std::string v = reply.substr(c + 10, reply.find("\r\n", c) - c - 10);
    control = v.rfind("rtsp://", 0) == 0 ? v : url + "/" + v;
  }
  std::string transport;
  if (tcp) {
    transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
  } else {
    // An even RTP port and the next one for RTCP, as players pick them (servers refuse a
    // port range that runs backwards).
    sockaddr_in self{};
    socklen_t selfLen = sizeof self;
    if (getsockname(p.ctl, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) return false;
    uint16_t rp = 0, cp = 0;
    for (int tries = 0; tries < 100 && p.rtcp < 0; ++tries) {
      if (p.rtp >= 0) close(p.rtp);
      rp = 0;
      p.rtp = UdpOn(self.sin_addr, &rp);
      if (p.rtp < 0 || (rp & 1) != 0 || rp == 65535) continue;
      cp = static_cast<uint16_t>(rp + 1);
      p.rtcp = UdpOn(self.sin_addr, &cp);
    }
    if (p.rtp < 0 || p.rtcp < 0) return false;
    transport = "RTP/AVP;unicast;client_port=" + std::to_string(rp) + "-" + std::to_string(cp);
  }
  p.why = "SETUP";
  if (!Ask(p.ctl, "SETUP " + control + " RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n", &reply,
           nullptr))
    return false;
  std::string session = Header(reply, "Session");
  session = session.substr(0, session.find(';'));
  p.why = "PLAY";
  if (!Ask(p.ctl, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\nRange: npt=0-\r\n\r\n", &reply,
           &p.in))
    return false;
  p.ready = true;
  return true;
}

void Count(Player& p, const uint8_t* pkt, std::size_t n) {
  if (n < 12 || (pkt[0] >> 6) != 2) return;
  const uint16_t seq = static_cast<uint16_t>(pkt[2] << 8 | pkt[3]);
  if (p.started) {
    const uint16_t gap = static_cast<uint16_t>(seq - p.next);
    if (gap != 0 && gap < 0x8000) p.lost += gap;  // later packets missing in between
  }
  if (!p.started || static_cast<uint16_t>(seq - p.next) < 0x8000) p.next = static_cast<uint16_t>(seq + 1);
  p.started = true;
  ++p.packets;
  p.bytes += n;
  const uint32_t ts = static_cast<uint32_t>(pkt[4]) << 24 | static_cast<uint32_t>(pkt[5]) << 16 |
                      static_cast<uint32_t>(pkt[6]) << 8 | pkt[7];
  if (!p.haveTs || ts != p.lastTs) ++p.pictures;
  p.lastTs = ts;
  p.haveTs = true;
}

void Interleaved(Player& p) {
  std::size_t i = 0;
  while (p.in.size() - i >= 4) {
    if (p.in.compare(i, 5, "RTSP/") == 0) {
      // An RTSP message (none expected while playing): skip to its end.
      const std::size_t e = p.in.find("\r\n\r\n", i);
      if (e == std::string::npos) break;
      i = e + 4;
      continue;
    }
    if (!p.aligned) {
      // After bytes were passed over: the next "$" whose frame is followed by another one.
      const std::size_t len = static_cast<uint8_t>(p.in[i + 2]) << 8 | static_cast<uint8_t>(p.in[i + 3]);
      const bool frame = p.in[i] == '$' && static_cast<uint8_t>(p.in[i + 1]) <= 3 && len <= 1600;
      if (frame && p.in.size() - i < 4 + len + 1) break;
      if (!frame || p.in[i + 4 + len] != '$') {
        ++i;
        continue;
      }
      p.aligned = true;
    }
    if (p.in[i] != '$') {
      p.aligned = false;
      continue;
    }
    const std::size_t len = static_cast<uint8_t>(p.in[i + 2]) << 8 | static_cast<uint8_t>(p.in[i + 3]);
    if (p.in.size() - i < 4 + len) break;
    if (p.in[i + 1] == 0) Count(p, reinterpret_cast<const uint8_t*>(p.in.data() + i + 4), len);
    i += 4 + len;
  }
  p.in.erase(0, i);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  int clients = 1;
  bool tcp = false;
  double seconds = 5;
  std::vector<std::string> from;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--tcp") {
      tcp = true;
    } else if (i + 1 < argc) {
      const std::string v = argv[++i];
      if (k == "--url") url = v;
      if (k == "--clients") clients = std::atoi(v.c_str());
      if (k == "--seconds") seconds = std::atof(v.c_str());
      if (k == "--from") {
        for (std::size_t b = 0; b <= v.size();) {
          const std::size_t e = std::min(v.find(',', b), v.size());
          if (e > b) from.push_back(v.substr(b, e - b));
          b = e + 1;
        }
      }
    }
  }
  // rtsp://HOST:PORT/...
  if (url.rfind("rtsp://", 0) != 0 || clients < 1 || clients > 2000 || seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "usage: rtspload --url rtsp://HOST:PORT/PATH --clients N [--tcp] [--seconds S] [--from A[,B...]]\n");
    return 2;
  }
  const std::size_t hs = 7, colon = url.find(':', hs), slash = url.find('/', hs);
  const std::string host = url.substr(hs, (colon < slash ? colon : slash) - hs);
  const uint16_t port = colon < slash ? static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1)) : 554;

  std::vector<Player> players(static_cast<std::size_t>(clients));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  int ready = 0;
  // Players already playing keep reading while the next ones set up: a server may hold the
  // whole stream back for one connection that is not read.
  g_idle = [&players, tcp] {
    char b[65536];
    for (Player& q : players) {
      if (!q.ready) continue;
      const int fd = tcp ? q.ctl : q.rtp;
      bool read = false;
      while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) read = true;
      if (read) {
        q.in.clear();
        q.aligned = !tcp;
        q.started = false;
      }
    }
  };
  for (std::size_t i = 0; i < players.size(); ++i) {
    Player& p = players[i];
    if (!SetUp(p, url, host, port, tcp, from.empty() ? std::string() : from[i % from.size()])) {
      std::fprintf(stderr, "rtspload: player %zu could not set up: %s\n", i, p.why.c_str());
      continue;
    }
    ++ready;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (tcp) {
      epoll_ctl(ep, EPOLL_CTL_ADD, p.ctl, &ev);
      Interleaved(p);
    } else {
      epoll_ctl(ep, EPOLL_CTL_ADD, p.rtp, &ev);
    }
  }
  std::vector<uint8_t> buf(256 * 1024);
  epoll_event evs[256];
  auto receive = [&](double until) {
    while (Now() < until) {
      const int n = epoll_wait(ep, evs, 256, 100);
      for (int k = 0; k < n; ++k) {
        Player& p = players[evs[k].data.u64];
        if (tcp) {
          const ssize_t r = recv(p.ctl, buf.data(), buf.size(), MSG_DONTWAIT);
          if (r > 0) {
            p.in.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(r));
            Interleaved(p);
          } else if (r == 0) {
            epoll_ctl(ep, EPOLL_CTL_DEL, p.ctl, nullptr);
          }
        } else {
          for (int burst = 0; burst < 64; ++burst) {
            const ssize_t r = recv(p.rtp, buf.data(), 2048, MSG_DONTWAIT);
            if (r <= 0) break;
            Count(p, buf.data(), static_cast<std::size_t>(r));
          }
        }
      }
    }
  };
  // One second to settle (what queued up while the others set up, the joins themselves), then
  // the counters start from zero; the sequence tracking goes on across.
  receive(Now() + 1.0);
  for (Player& p : players) p.packets = p.bytes = p.lost = p.pictures = 0;
  // The benchmark starts its CPU clock of the server here.
  std::printf("playing %d\n", ready);
  std::fflush(stdout);
  receive(Now() + seconds);
  uint64_t packets = 0, bytes = 0, lost = 0, pictures = 0;
  for (Player& p : players) {
    pictures += p.pictures;
    packets += p.packets;
    bytes += p.bytes;
    lost += p.lost;
    if (p.ctl >= 0) close(p.ctl);
    if (p.rtp >= 0) close(p.rtp);
    if (p.rtcp >= 0) close(p.rtcp);
  }
  close(ep);
  std::printf("clients=%d ready=%d packets=%llu bytes=%llu lost=%llu seconds=%.2f pictures=%llu\n", clients, ready,
              static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(lost), seconds, static_cast<unsigned long long>(pictures));
  return ready == clients ? 0 : 1;
}
