#include "rtsp/rtsp_media.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <vector>
#include <thread>

#include "common/rtsp_util.h"
#include "core/liveness.h"
#include "rtp/rtp_socket.h"
#include "rtsp/rtsp_limits.h"
#include "rtsp/rtsp_server.h"
#include "socket/aio_socket.h"

struct RTSP_SERVER_S {
  int32_t bUsed = 1;
  // The session pool: sessions of every stream and transport, in all and per peer address.
  std::mutex poolMu;
  uint32_t u32Sessions = 0;
  std::map<std::string, uint32_t> poolPerSource;
  rtsp_server_t* engine = nullptr;
  RTSPSERVER_CONFIG_S config{};
  std::list<RTSP_MEDIA_STREAM_S*> streams;
  std::mutex listMu;
  std::atomic<int32_t> bRunning{0};
  std::thread worker;
};

namespace {

std::mutex g_serverListMutex;
std::list<RTSP_SERVER_S*> g_stRTSPServerList;
std::atomic<int (*)()> g_pfnHasSource{nullptr};

// ---------------------------------------------------------------------------------------------
// Stream information through the callback record.
// ---------------------------------------------------------------------------------------------

int GetVideoStreamInfo(RTSP_MEDIA_STREAM_S* s, RTSPSERVER_VIDEO_INFO_S* info) {
  *info = RTSPSERVER_VIDEO_INFO_S{};
  if (s->stCb.stVideo.pfnGetInfo == nullptr || s->stCb.stVideo.pfnGetInfo(&s->stCb.stVideo, info) != 0) {
    std::printf("getVideoStreamInfo err!\n");
    return -1;
  }
  if (info->enType == 1) {
    info->enType = 96;
  } else if (info->enType == 2) {
    info->enType = 98;
  } else {
    return -1;
  }
  return 0;
}

int GetAudioStreamInfo(RTSP_MEDIA_STREAM_S* s, RTSPSERVER_AUDIO_INFO_S* info) {
  *info = RTSPSERVER_AUDIO_INFO_S{};
  if (s->stCb.stAudio.pfnGetInfo == nullptr || s->stCb.stAudio.pfnGetInfo(&s->stCb.stAudio, info) != 0) {
    std::printf("getAudioStreamInfo err!\n");
    return -1;
  }
  static const uint32_t kPt[] = {0, 0, 8, 97, 101, 104, 105, 108};
  if (info->enType < 1 || info->enType > 7) return -1;
  info->enType = kPt[info->enType];
  return 0;
}

bool HasAudio(const RTSP_MEDIA_STREAM_S* s) {
  return s->stCb.stAudio.bAudio != 0;
}
bool HasVideo(const RTSP_MEDIA_STREAM_S* s) {
  return s->stCb.stVideo.bVideo != 0;
}

// Path of an "rtsp://host[:port]/path" URI (or of a bare "/path"); false when unparsable.
bool UriPath(const char* uri, std::string* path) {
  std::string_view u(uri);
  const std::size_t scheme = u.find("://");
  if (scheme != std::string_view::npos) {
    const std::string_view name = u.substr(0, scheme);
    if (!rtsputil::EqualNoCase(name, "rtsp") && !rtsputil::EqualNoCase(name, "rtspu")) return false;
    u.remove_prefix(scheme + 3);
    const std::size_t slash = u.find('/');
    const std::string_view host = u.substr(0, slash);
    if (host.empty()) return false;
    u = slash == std::string_view::npos ? std::string_view{} : u.substr(slash);
  } else if (u.empty() || u.front() != '/') {
    return false;
  }
  const std::size_t q = u.find('?');
  path->assign(u.substr(0, q));
  return true;
}

RTSP_SERVER_S* FindServer(void* ptr) {
  std::lock_guard<std::mutex> lk(g_serverListMutex);
  for (RTSP_SERVER_S* s : g_stRTSPServerList) {
    if (s == ptr) return s;
  }
  return nullptr;
}

// First stream whose path occurs in the URI path; the server's list lock is held.
RTSP_MEDIA_STREAM_S* FindStreamLocked(RTSP_SERVER_S* server, const std::string& path) {
  for (RTSP_MEDIA_STREAM_S* m : server->streams) {
    if (!m->path.empty() && path.find(m->path) != std::string::npos) return m;
  }
  return nullptr;
}

// Whole-id match, and only for the peer that made the session: its TCP connection, or over
// RTSP-over-UDP its source address and port. Anyone else is told the session does not exist.
RTSP_SESSION_S* FindSession(RTSP_MEDIA_STREAM_S* m, const char* id, const RTSP_REQUEST_S* req) {
  if (id == nullptr) return nullptr;
  const std::string owner = rtsp_request_owner(req);
  for (RTSP_SESSION_S* s : m->sessions) {
    if (std::strcmp(s->azSessionId, id) != 0) continue;
    if (s->owner != owner) return nullptr;
    s->lastActiveMs.store(rtsputil::MonoMillis());  // any request on the session keeps it
    return s;
  }
  return nullptr;
}

// Resolves request URI, server and stream; replies on failure. On success the server's list
// lock and the stream's lock are held by the caller's guards.
struct Located {
  RTSP_SERVER_S* server = nullptr;
  RTSP_MEDIA_STREAM_S* stream = nullptr;
  std::unique_lock<std::mutex> listLock;
  std::unique_lock<std::mutex> streamLock;
};

bool Locate(void* ptr, RTSP_REQUEST_S* req, const char* uri, Located* out, bool describe) {
  std::string path;
  if (!UriPath(uri, &path)) {
    if (describe) std::printf("%d 400 Bad Request\n", __LINE__);
    rtsp_server_reply(req, 400);
    return false;
  }
  out->server = FindServer(ptr);
  if (out->server == nullptr) {
    if (describe) std::printf("%d 500 Internal Server Error\n", __LINE__);
    rtsp_server_reply(req, 500);
    return false;
  }
  out->listLock = std::unique_lock<std::mutex>(out->server->listMu);
  out->stream = FindStreamLocked(out->server, path);
  if (out->stream == nullptr) {
    if (describe) std::printf("%d 404 File Not Found, Or In Incorrect Format\n", __LINE__);
    out->listLock.unlock();
    rtsp_server_reply(req, 404);
    return false;
  }
  out->streamLock = std::unique_lock<std::mutex>(out->stream->mu);
  return true;
}

// ---------------------------------------------------------------------------------------------
// What ended sessions leave behind
// ---------------------------------------------------------------------------------------------

// Sockets, media sources and multicast groups taken out of a stream under its lock and closed
// once the lock is released: closing a group joins its receive task, and nothing that can
// block runs under a lock that frame threads take. Declared before the locks of a handler, so
// that it is destroyed after them.
struct Leftovers {
  std::vector<int> sockets;
  std::vector<std::pair<const MEDIA_SOURCE_OPS_S*, void*>> sources;
  std::vector<RTSP_MULTICAST_S*> groups;
  std::string log;  // console lines of the handler, printed once its locks are released
  Leftovers() = default;
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    for (auto& [ops, src] : sources) ops->destroy(src);
    for (RTSP_MULTICAST_S* mc : groups) {
      if (mc->pstSource != nullptr) media_source_udp_func()->destroy(mc->pstSource);
      rtp_socket_close(mc->s32Socket[0]);
      rtp_socket_close(mc->s32Socket[1]);
      delete mc;
    }
    for (int fd : sockets) rtp_socket_close(fd);
    if (!log.empty()) std::fputs(log.c_str(), stdout);
  }
  void Print(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    log += line;
  }
};

// ---------------------------------------------------------------------------------------------
// Multicast group of a stream
// ---------------------------------------------------------------------------------------------

void MulticastDestroy(RTSP_MEDIA_STREAM_S* m, Leftovers* out) {
  RTSP_MULTICAST_S* mc = m->pstMulticast;
  if (mc == nullptr) return;
  mc->bActive = 0;
  m->pstMulticast = nullptr;
  out->groups.push_back(mc);
}

// A group made ready outside the stream's lock: its port pair and its source with the receive
// task. Null (and 453) when no port pair can be had, null (and 500) when the source cannot.
RTSP_MULTICAST_S* MulticastPrepare(const char* source, int* code) {
  auto* mc = new (std::nothrow) RTSP_MULTICAST_S;
  if (mc == nullptr) {
    *code = 500;
    return nullptr;
  }
  struct in_addr a = {};
  uint32_t host = 0;
  if (inet_pton(AF_INET, source, &a) == 1) host = ntohl(a.s_addr);
  std::snprintf(mc->azAddress, sizeof mc->azAddress, "224.100.%d.%d", static_cast<int>((host >> 8) & 0xFF),
                static_cast<int>(host & 0xFF));
  if (rtp_socket_create(nullptr, mc->s32Socket, mc->u16Port) != 0) {
    delete mc;
    *code = 453;
    return nullptr;
  }
  mc->pstSource = media_source_udp_func()->create(1);
  if (mc->pstSource == nullptr) {
    rtp_socket_close(mc->s32Socket[0]);
    rtp_socket_close(mc->s32Socket[1]);
    delete mc;
    *code = 500;
    return nullptr;
  }
  return mc;
}

// Installs a prepared group as the stream's group; the stream's lock is held. 0, or the
// status code to answer (the group then goes to `out`).
int MulticastInstall(RTSP_MEDIA_STREAM_S* m, RTSP_MULTICAST_S* mc, Leftovers* out) {
  const MEDIA_SOURCE_OPS_S* ops = media_source_udp_func();
  m->pstMulticast = mc;
  if (HasVideo(m)) {
    ops->add_video(mc->pstSource, m->s32VideoPt, 90000);
    ops->set_video_rtp(mc->pstSource, mc->azAddress, mc->s32Socket[0], mc->u16Port[0]);
  }
  if (HasAudio(m)) {
    RTSPSERVER_AUDIO_INFO_S ai;
    if (GetAudioStreamInfo(m, &ai) != 0) {
      MulticastDestroy(m, out);
      return 500;
    }
    ops->add_audio(mc->pstSource, m->s32AudioPt, ai.u32SampleRate);
    ops->set_audio_rtp(mc->pstSource, mc->azAddress, mc->s32Socket[1], mc->u16Port[1]);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------

void MakeSessionId(RTSP_SESSION_S* s) {
  // Fifteen random decimal digits: unique while the session lives and not guessable by other
  // clients, so that nobody can pause or end a session that is not theirs.
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = rtsputil::MonoMicros() ^ reinterpret_cast<uintptr_t>(s);
  }
  r = 100000000000000ULL + r % 900000000000000ULL;
  std::snprintf(s->azSessionId, sizeof s->azSessionId, "%llu", static_cast<unsigned long long>(r));
}

// Takes a place in the session pool for a peer: false when the pool or the peer's share of it
// is full.
bool PoolTake(RTSP_SERVER_S* server, const std::string& peer) {
  const RTSP_LIMITS_S& lim = rtsp_limits();
  std::lock_guard<std::mutex> lk(server->poolMu);
  uint32_t& fromPeer = server->poolPerSource[peer];
  if (server->u32Sessions >= lim.u32MaxSessions || fromPeer >= lim.u32MaxSessionsPerSource) {
    if (fromPeer == 0) server->poolPerSource.erase(peer);
    return false;
  }
  ++fromPeer;
  ++server->u32Sessions;
  return true;
}

void PoolGive(RTSP_SERVER_S* server, const std::string& peer) {
  std::lock_guard<std::mutex> lk(server->poolMu);
  if (server->u32Sessions > 0) --server->u32Sessions;
  const auto it = server->poolPerSource.find(peer);
  if (it != server->poolPerSource.end() && --it->second == 0) server->poolPerSource.erase(it);
}

// Moves a session into or out of the playing state, keeping its connection's count of playing
// sessions (a connection with one is never closed to make room).
void SetPlaying(RTSP_SESSION_S* s, bool playing) {
  const bool was = s->enState == 2;
  if (playing) {
    s->enState = 2;
    s->bPlayed = 1;
  } else if (was) {
    s->enState = 1;
  }
  if (s->conn != nullptr && was != playing) s->conn->playing.fetch_add(playing ? 1 : -1);
}

// Ends a session as TEARDOWN does; the stream's lock is held. What must be closed goes to `out`.
void EndSession(RTSP_MEDIA_STREAM_S* m, RTSP_SESSION_S* s, Leftovers* out) {
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->enMode == 2) {
      RTSP_MULTICAST_S* mc = m->pstMulticast;
      if (mc != nullptr && s->pstSource == mc->pstSource) {
        if (s->enState == 2 && mc->s32Players > 0) --mc->s32Players;
        if (mc->s32Sessions > 0) --mc->s32Sessions;
        if (mc->s32Players < 1) {
          mc->bActive = 0;
          media_source_udp_func()->pause(mc->pstSource);
        }
        if (mc->s32Sessions < 1) MulticastDestroy(m, out);
      }
    } else if (s->pstSource != nullptr) {
      s->pstOps->pause(s->pstSource);
      for (RTSP_TRACK_S& t : s->astTrack) {
        if (s->enTransport == 1 && t.bSetup) {
          out->sockets.push_back(t.s32RtpSock);
          out->sockets.push_back(t.s32RtcpSock);
          t.s32RtpSock = t.s32RtcpSock = -1;
        }
      }
      out->sources.emplace_back(s->pstOps, s->pstSource);
    }
    SetPlaying(s, false);
    s->pstSource = nullptr;
  }
  m->sessions.remove(s);
  if (s->conn != nullptr) s->conn->sessions.fetch_sub(1);
  if (s->bPooled && m->pstServer != nullptr) PoolGive(m->pstServer, s->peer);
  delete s;
}

// A session a newcomer may take the place of: not playing, and either never played or its
// peer silent for the unplayed time-out.
bool Evictable(const RTSP_SESSION_S* s, uint64_t now) {
  if (!s->bPooled || s->enState == 2) return false;
  if (!s->bPlayed) return true;
  const uint64_t last = s->lastActiveMs.load();
  return now >= last && now - last >= rtsp_limits().u32UnplayedTimeoutMs;
}

// Takes a place in the session pool for a new session of `peer`. When the peer's share is
// full, the peer's own oldest evictable session is ended to make room; when the whole pool is
// full, the oldest evictable session of anyone. False (answer 453) when nothing may go. The
// server's list lock must not be held; what the ended session leaves goes to `out`.
bool PoolAdmit(RTSP_SERVER_S* server, const std::string& peer, Leftovers* out) {
  const RTSP_LIMITS_S& lim = rtsp_limits();
  std::lock_guard<std::mutex> lk(server->listMu);
  for (int round = 0; round < 3; ++round) {
    if (PoolTake(server, peer)) return true;
    bool ownShare = false;
    {
      std::lock_guard<std::mutex> pl(server->poolMu);
      const auto it = server->poolPerSource.find(peer);
      ownShare = it != server->poolPerSource.end() && it->second >= lim.u32MaxSessionsPerSource;
    }
    const uint64_t now = rtsputil::MonoMillis();
    RTSP_MEDIA_STREAM_S* where = nullptr;
    RTSP_SESSION_S* victim = nullptr;
    for (RTSP_MEDIA_STREAM_S* m : server->streams) {
      std::lock_guard<std::mutex> sl(m->mu);
      for (RTSP_SESSION_S* s : m->sessions) {
        if ((ownShare && s->peer != peer) || !Evictable(s, now)) continue;
        if (victim == nullptr || s->u64CreatedMs < victim->u64CreatedMs) {
          victim = s;
          where = m;
        }
      }
    }
    if (victim == nullptr) return false;
    // Only this worker changes session lists, and the list lock keeps the stream: the victim
    // is still there.
    std::lock_guard<std::mutex> sl(where->mu);
    out->Print("rtsp session %s of %s ended: room for %s\n", victim->azSessionId, victim->peer.c_str(),
               peer.c_str());
    EndSession(where, victim, out);
  }
  return false;
}

// Whole path segment naming a track: 1 video, 2 audio, 0 none ("track10" is no track).
int TrackOf(const char* uri) {
  std::string path;
  if (!UriPath(uri, &path)) return 0;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last == "track1") return 1;
  if (last == "track2") return 2;
  return 0;
}

bool Ipv4(const std::string& text, in_addr* out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

// A unicast destination is the requesting peer itself, never a broadcast or multicast address.
bool DestinationAllowed(const RTSP_TRANSPORT_S& t, const RTSP_REQUEST_S* req) {
  in_addr peer = {};
  if (!Ipv4(req->peer, &peer)) return false;
  const uint32_t p = ntohl(peer.s_addr);
  if (p == 0 || p == 0xFFFFFFFFu || (p >> 28) == 0xE) return false;
  if (t.destination.empty()) return true;
  in_addr dest = {};
  return Ipv4(t.destination, &dest) && dest.s_addr == peer.s_addr;
}

// ---------------------------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------------------------

int OnDescribe(void* ptr, RTSP_REQUEST_S* req, const char* uri) {
  Located loc;
  if (!Locate(ptr, req, uri, &loc, true)) return -1;
  loc.listLock.unlock();
  // No signal: a player is told at once instead of waiting for media that does not come.
  int (*const hasSource)() = g_pfnHasSource.load();
  if (hasSource != nullptr && hasSource() == 0) return rtsp_server_reply(req, 503);
  std::string sdp;
  int32_t vpt = 0;
  int32_t apt = 0;
  if (!rtsp_media_build_sdp(loc.stream, uri, &sdp, &vpt, &apt)) {
    rtsp_server_reply(req, 500);
    return -1;
  }
  loc.stream->s32VideoPt = vpt;
  loc.stream->s32AudioPt = apt;
  return rtsp_server_reply_describe(req, sdp);
}

int OnSetup(void* ptr, RTSP_REQUEST_S* req, const char* uri, const char* sessionId, const RTSP_TRANSPORT_S* tr,
            std::size_t num) {
  if (num < 1) return rtsp_server_reply(req, 461);
  const RTSP_TRANSPORT_S& t = tr[0];
  const int32_t wantMode = t.multicast ? 2 : 1;
  const int32_t wantTransport = t.transport == 2 ? 2 : 1;
  if (t.transport == 3 || (t.transport == 2 && (req->tcp == nullptr || t.multicast))) return rtsp_server_reply(req, 461);
  if (wantMode == 1) {
    // Unicast media goes to the peer that asks for it and nowhere else.
    if (!DestinationAllowed(t, req)) return rtsp_server_reply(req, 461);
    if (wantTransport == 1 && (t.client_port[0] < 1 || t.client_port[0] > 65535 || t.client_port[1] < 1 ||
                               t.client_port[1] > 65535 || t.client_port[1] < t.client_port[0]))
      return rtsp_server_reply(req, 461);
  }
  const int track = TrackOf(uri);

  // A new session takes its place in the pool first (ending one that does not play when the
  // pool is full), before its port pair is made; the place goes back unless a session takes it.
  struct PoolPlace {
    RTSP_SERVER_S* server = nullptr;
    std::string peer;
    ~PoolPlace() {
      if (server != nullptr) PoolGive(server, peer);
    }
  } place;
  if (sessionId == nullptr) {
    RTSP_SERVER_S* server = FindServer(ptr);
    if (server != nullptr) {
      Leftovers ended;
      if (!PoolAdmit(server, req->peer, &ended)) {
        ended.Print("rtsp: session refused for %s, sessions at their limit\n", req->peer.c_str());
        return rtsp_server_reply(req, 453);
      }
      place.server = server;
      place.peer = req->peer;
    }
  }

  // Port pairs and a new multicast group are made before any lock is taken.
  Leftovers left;
  int socks[2] = {-1, -1};
  uint16_t ports[2] = {0, 0};
  if (wantMode == 1 && wantTransport == 1 && track != 0) {
    if (rtp_socket_create(nullptr, socks, ports) != 0) {
      std::printf("rtsp: no RTP port pair free\n");
      return rtsp_server_reply(req, 453);
    }
    left.sockets = {socks[0], socks[1]};  // until a track takes them
    // Media of this pair goes to the peer only (see DestinationAllowed): the RTP socket is
    // fixed on it. The RTCP socket stays open to the peer's reports from any of its ports.
    rtp_socket_connect(socks[0], req->peer.c_str(), static_cast<uint16_t>(t.client_port[0]));
  }
  RTSP_MULTICAST_S* group = nullptr;
  if (wantMode == 2 && sessionId == nullptr) {
    int code = 0;
    group = MulticastPrepare(t.source.empty() ? req->local.c_str() : t.source.c_str(), &code);
    if (group == nullptr) return rtsp_server_reply(req, code);
    left.groups.push_back(group);  // until the stream takes it
  }

  Located loc;
  if (!Locate(ptr, req, uri, &loc, false)) return -1;
  loc.listLock.unlock();
  RTSP_MEDIA_STREAM_S* m = loc.stream;

  RTSP_SESSION_S* s = nullptr;
  if (sessionId != nullptr) {
    s = FindSession(m, sessionId, req);
    if (s == nullptr) return rtsp_server_reply(req, 454);
    // A session keeps the transport it was set up with.
    if (s->enMode != wantMode || (wantMode == 1 && s->enTransport != wantTransport)) return rtsp_server_reply(req, 461);
  } else {
    if (place.server != loc.server) return rtsp_server_reply(req, 500);
    s = new (std::nothrow) RTSP_SESSION_S;
    if (s == nullptr) {
      left.Print("alloc memory for rtsp session failed\n");
      return rtsp_server_reply(req, 500);
    }
    place.server = nullptr;  // the session holds the place now
    s->bPooled = 1;
    s->u64CreatedMs = rtsputil::MonoMillis();
    s->peer = req->peer;
    s->owner = rtsp_request_owner(req);
    s->conn = req->conn;
    if (s->conn != nullptr) s->conn->sessions.fetch_add(1);
    s->lastActiveMs.store(rtsputil::MonoMillis());
    MakeSessionId(s);
    s->enState = 0;
    s->pstStream = m;
    s->s32Socket = req->socket;
    s->enMode = wantMode;
    s->enTransport = wantTransport;
    std::snprintf(s->azDestination, sizeof s->azDestination, "%s", req->peer.c_str());
    std::snprintf(s->azSource, sizeof s->azSource, "%s", t.source.empty() ? req->local.c_str() : t.source.c_str());
    m->sessions.push_back(s);
    if (wantMode == 2) {
      if (m->pstMulticast == nullptr) {
        left.groups.clear();
        const int code = MulticastInstall(m, group, &left);
        if (code != 0) {
          EndSession(m, s, &left);
          return rtsp_server_reply(req, code);
        }
      }
      s->pstOps = media_source_udp_func();
      s->pstSource = m->pstMulticast->pstSource;
      ++m->pstMulticast->s32Sessions;
    } else {
      s->pstOps = wantTransport == 2 ? media_source_tcp_func() : media_source_udp_func();
      s->pstSource = s->pstOps->create(0);
      if (s->pstSource == nullptr) {
        EndSession(m, s, &left);
        return rtsp_server_reply(req, 500);
      }
    }
  }

  auto fail = [&](int code) {
    EndSession(m, s, &left);
    return rtsp_server_reply(req, code);
  };

  // Track from the last segment of the URI.
  int tk;
  if (HasVideo(m) && track == 1) {
    tk = 0;
  } else if (HasAudio(m) && track == 2) {
    tk = 1;
  } else {
    left.Print("rtsp urlpath:%.128s err\n", uri);  // a URI may be long: the log line is not
    return fail(461);
  }
  uint32_t audioRate = 0;
  if (tk == 1) {
    RTSPSERVER_AUDIO_INFO_S ai;
    if (GetAudioStreamInfo(m, &ai) != 0) return fail(500);
    audioRate = ai.u32SampleRate;
  }
  if (s->enMode == 1) {
    // A stream that nobody described has payload type 0 and gets no video encoder.
    if (tk == 0) {
      s->pstOps->add_video(s->pstSource, m->s32VideoPt, 90000);
    } else {
      s->pstOps->add_audio(s->pstSource, m->s32AudioPt, audioRate);
    }
  }

  std::string transport;
  char text[1024];
  int failCode = 0;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    RTSP_TRACK_S& trk = s->astTrack[tk];
    if (s->enMode == 2) {
      if (t.transport != 1 || m->pstMulticast == nullptr) {
        failCode = t.transport != 1 ? 461 : 500;
      }
    }
    if (failCode != 0) {
    } else if (s->enMode == 2) {
      RTSP_MULTICAST_S* mc = m->pstMulticast;
      s->u32Ttl = 255;
      trk.bSetup = 1;
      trk.s32RtpSock = mc->s32Socket[tk];
      trk.u16ServerRtp = mc->u16Port[tk];
      std::snprintf(text, sizeof text, "RTP/AVP;multicast;destination=%s;source=%s;port=%d-%d;ttl=%d", mc->azAddress,
                    s->azSource, mc->u16Port[tk], 0, 255);
    } else if (s->enTransport == 1) {
      // The new pair belongs to the track now; a pair it had before is closed.
      left.sockets.clear();
      if (trk.bSetup) left.sockets = {trk.s32RtpSock, trk.s32RtcpSock};
      trk.bSetup = 1;
      trk.s32RtpSock = socks[0];
      trk.s32RtcpSock = socks[1];
      trk.u16ServerRtp = ports[0];
      trk.u16ServerRtcp = ports[1];
      trk.u16ClientRtp = static_cast<uint16_t>(t.client_port[0]);
      trk.u16ClientRtcp = static_cast<uint16_t>(t.client_port[1]);
      trk.ssrc = t.ssrc;
      if (tk == 0) {
        s->pstOps->set_video_rtp(s->pstSource, s->azDestination, socks[0], trk.u16ClientRtp);
        s->pstOps->set_video_rtcp(s->pstSource, s->azDestination, socks[1], trk.u16ClientRtcp);
      } else {
        s->pstOps->set_audio_rtp(s->pstSource, s->azDestination, socks[0], trk.u16ClientRtp);
        s->pstOps->set_audio_rtcp(s->pstSource, s->azDestination, socks[1], trk.u16ClientRtcp);
      }
      std::snprintf(text, sizeof text, "RTP/AVP;unicast;destination=%s;source=%s;client_port=%d-%d;server_port=%d-%d",
                    s->azDestination, s->azSource, trk.u16ClientRtp, trk.u16ClientRtcp, trk.u16ServerRtp,
                    trk.u16ServerRtcp);
    } else {
      const int rtp = t.interleaved[0] >= 0 ? t.interleaved[0] : tk * 2;
      const int rtcp = t.interleaved[0] >= 0 ? t.interleaved[1] : tk * 2 + 1;
      trk.bSetup = 1;
      trk.s32RtpSock = req->socket;
      trk.s32RtpChannel = rtp;
      trk.s32RtcpChannel = rtcp;
      trk.ssrc = t.ssrc;
      if (tk == 0) {
        s->pstOps->set_video_interleaved(s->pstSource, req->tcp, rtp, rtcp);
      } else {
        s->pstOps->set_audio_interleaved(s->pstSource, req->tcp, rtp, rtcp);
      }
      std::snprintf(text, sizeof text, "RTP/AVP/TCP;unicast;destination=%s;source=%s;interleaved=%d-%d",
                    s->azDestination, s->azSource, rtp, rtcp);
    }
    if (failCode == 0) {
      if (s->enState == 0) s->enState = 1;
      transport = text;
    }
  }
  if (failCode != 0) return fail(failCode);
  char session[64];
  std::snprintf(session, sizeof session, "%s;timeout=%u", s->azSessionId, rtsp_limits().u32SessionTimeoutS);
  return rtsp_server_reply_setup(req, session, transport);
}

int OnPlay(void* ptr, RTSP_REQUEST_S* req, const char* uri, const char* sessionId, const char*, const char*) {
  Leftovers left;
  Located loc;
  if (!Locate(ptr, req, uri, &loc, false)) return -1;
  loc.listLock.unlock();
  RTSP_MEDIA_STREAM_S* m = loc.stream;
  RTSP_SESSION_S* s = FindSession(m, sessionId, req);
  if (s == nullptr) return rtsp_server_reply(req, 454);
  if (s->enState != 1 && s->enState != 2) return rtsp_server_reply(req, 455);
  // Each track names its own next sequence number and the RTP time of "now" on its own clock:
  // the last unit's media time moved on by the monotonic time since it came.
  uint64_t nowUs[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const uint64_t wall = m->au64LastMonoUs[k].load();
    if (wall == 0) continue;
    const uint64_t w = rtsputil::MonoMicros();
    nowUs[k] = m->au64LastPtsUs[k].load() + (w > wall ? w - wall : 0);
  }
  uint16_t seq[2] = {0, 0};
  uint32_t ts[2] = {0, 0};
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->enMode == 2) {
      RTSP_MULTICAST_S* mc = m->pstMulticast;
      if (mc == nullptr) {
        left.Print("pstMediaStream->pstMulticast %p\n", static_cast<void*>(mc));
        return rtsp_server_reply(req, 454);
      }
      // A session counts once however often it is played.
      if (s->enState != 2) ++mc->s32Players;
      mc->bActive = 1;
      media_source_udp_func()->play(mc->pstSource);
      // The group is shared and already running: its video encoder's numbers stand for every
      // track, as the device's receivers expect them.
      media_source_udp_func()->get_rtp_info(mc->pstSource, 0, 0, &seq[0], &ts[0]);
      seq[1] = seq[0];
      ts[1] = ts[0];
    } else {
      s->pstOps->play(s->pstSource);
      for (int k = 0; k < 2; ++k) s->pstOps->get_rtp_info(s->pstSource, k, nowUs[k], &seq[k], &ts[k]);
    }
    if (m->stCb.stVideo.pfnRequestIdr != nullptr) m->stCb.stVideo.pfnRequestIdr(&m->stCb.stVideo);
    SetPlaying(s, true);
    s->bWaitKey = 1;
  }
  std::string info;
  char entry[1200];
  if (HasVideo(m) && s->astTrack[0].bSetup) {
    std::snprintf(entry, sizeof entry, "url=%s/track1;seq=%d;rtptime=%u", uri, seq[0], ts[0]);
    info += entry;
  }
  if (HasAudio(m) && s->astTrack[1].bSetup) {
    std::snprintf(entry, sizeof entry, "url=%s/track2;seq=%d;rtptime=%u", uri, seq[1], ts[1]);
    if (!info.empty()) info += ",";
    info += entry;
  }
  return rtsp_server_reply_play(req, info);
}

int OnPause(void* ptr, RTSP_REQUEST_S* req, const char* uri, const char* sessionId, const char*) {
  Leftovers left;
  Located loc;
  if (!Locate(ptr, req, uri, &loc, false)) return -1;
  loc.listLock.unlock();
  RTSP_MEDIA_STREAM_S* m = loc.stream;
  RTSP_SESSION_S* s = FindSession(m, sessionId, req);
  if (s == nullptr) return rtsp_server_reply(req, 454);
  if (s->enState != 1 && s->enState != 2) return rtsp_server_reply(req, 455);
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->enMode != 2) {
      s->pstOps->pause(s->pstSource);
    } else if (s->enState == 2 && m->pstMulticast != nullptr) {
      // A paused multicast session no longer counts as a player of the group.
      RTSP_MULTICAST_S* mc = m->pstMulticast;
      if (mc->s32Players > 0) --mc->s32Players;
      if (mc->s32Players < 1) {
        mc->bActive = 0;
        media_source_udp_func()->pause(mc->pstSource);
      }
    }
    SetPlaying(s, false);
    s->bWaitKey = 0;
  }
  return rtsp_server_reply(req, 200);
}

int OnTeardown(void* ptr, RTSP_REQUEST_S* req, const char* uri, const char* sessionId) {
  Leftovers left;
  Located loc;
  if (!Locate(ptr, req, uri, &loc, false)) return -1;
  loc.listLock.unlock();
  RTSP_MEDIA_STREAM_S* m = loc.stream;
  RTSP_SESSION_S* s = FindSession(m, sessionId, req);
  if (s == nullptr) return rtsp_server_reply(req, 454);
  if (s->enState != 1 && s->enState != 2) return rtsp_server_reply(req, 455);
  EndSession(m, s, &left);
  return rtsp_server_reply(req, 200);
}

void OnClose(void* ptr, const char* owner) {
  RTSP_SERVER_S* server = FindServer(ptr);
  if (server == nullptr || owner == nullptr) return;
  Leftovers left;
  std::lock_guard<std::mutex> lk(server->listMu);
  for (RTSP_MEDIA_STREAM_S* m : server->streams) {
    std::lock_guard<std::mutex> sl(m->mu);
    for (auto it = m->sessions.begin(); it != m->sessions.end();) {
      RTSP_SESSION_S* s = *it++;
      if (s->owner == owner) EndSession(m, s, &left);
    }
  }
}

int OnKeepAlive(void* ptr, RTSP_REQUEST_S* req, const char* sessionId) {
  RTSP_SERVER_S* server = FindServer(ptr);
  if (server == nullptr) return 0;
  std::lock_guard<std::mutex> lk(server->listMu);
  for (RTSP_MEDIA_STREAM_S* m : server->streams) {
    std::lock_guard<std::mutex> sl(m->mu);
    if (FindSession(m, sessionId, req) != nullptr) return 1;
  }
  return 0;
}

// Reads what a player sent to a session's RTCP ports (receiver reports) without waiting: a
// report from the session's own peer keeps the session. At most a few datagrams per pass.
void DrainRtcp(RTSP_SESSION_S* s, uint64_t now) {
  if (s->enMode != 1 || s->enTransport != 1) return;
  in_addr peer = {};
  if (!Ipv4(s->azDestination, &peer)) return;
  uint8_t buf[1500];
  for (const RTSP_TRACK_S& t : s->astTrack) {
    if (!t.bSetup || t.s32RtcpSock < 0) continue;
    for (int i = 0; i < 8; ++i) {
      sockaddr_in from = {};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(t.s32RtcpSock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      if (n >= 8 && from.sin_family == AF_INET && from.sin_addr.s_addr == peer.s_addr && (buf[0] & 0xC0) == 0x80)
        s->lastActiveMs.store(now);
    }
  }
}

// Ends sessions whose time-out passed without a request on them or an RTCP report from their
// peer.
void ReapSessions(RTSP_SERVER_S* server) {
  const uint64_t now = rtsputil::MonoMillis();
  const uint64_t timeoutMs = static_cast<uint64_t>(rtsp_limits().u32SessionTimeoutS) * 1000u;
  std::vector<std::string> ended;
  {
    Leftovers left;
    std::lock_guard<std::mutex> lk(server->listMu);
    for (RTSP_MEDIA_STREAM_S* m : server->streams) {
      std::lock_guard<std::mutex> sl(m->mu);
      for (auto it = m->sessions.begin(); it != m->sessions.end();) {
        RTSP_SESSION_S* s = *it++;
        DrainRtcp(s, now);
        // A session set up and never played holds a place for nobody: it lives only briefly,
        // whatever its transport.
        if (!s->bPlayed && s->enState != 2 && now - s->u64CreatedMs > rtsp_limits().u32UnplayedTimeoutMs) {
          ended.emplace_back(std::string(s->azSessionId) + " never played, ended");
          EndSession(m, s, &left);
          continue;
        }
        // Media interleaved on the RTSP connection, and a multicast group joined through one,
        // live as long as that connection (it ends them when it closes, and TCP keep-alive
        // ends a connection whose peer vanished): not every player refreshes such sessions.
        if (s->conn != nullptr && (s->enTransport == 2 || s->enMode == 2)) continue;
        const uint64_t last = s->lastActiveMs.load();
        if (now > last && now - last > timeoutMs) {
          ended.emplace_back(std::string(s->azSessionId) + " timed out");
          EndSession(m, s, &left);
        }
      }
    }
  }
  for (const std::string& line : ended) std::printf("rtsp session %s\n", line.c_str());
}

const RTSP_HANDLER_S kHandler = {OnDescribe, OnSetup, OnPlay, OnPause, OnTeardown, OnClose, OnKeepAlive};

// ---------------------------------------------------------------------------------------------
// Fan-out of units to the sessions of a stream
// ---------------------------------------------------------------------------------------------

// Hands one unit of a track (0 video, 1 audio) to the stream's multicast group and to every
// playing unicast session; a new player's video starts at a parameter set, so its decoder
// starts at a key frame.
int FanOut(void* ctx, const RTSPSERVER_FRAME_S* f, int track) {
  auto* m = static_cast<RTSP_MEDIA_STREAM_S*>(ctx);
  const bool video = track == 0;
  std::lock_guard<std::mutex> lk(m->mu);
  m->au64LastPtsUs[track].store(f->u64Pts);
  m->au64LastMonoUs[track].store(rtsputil::MonoMicros());
  const int len = static_cast<int>(f->u32Len);
  if (m->pstMulticast != nullptr && m->pstMulticast->bActive) {
    const auto* udp = media_source_udp_func();
    (video ? udp->video_input : udp->audio_input)(m->pstMulticast->pstSource, f->pu8Data, len, f->u64Pts);
  }
  for (RTSP_SESSION_S* s : m->sessions) {
    if (s->enState != 2 || s->enMode == 2) continue;
    if (video && s->bWaitKey) {
      const bool start = f->u32PayloadType == 96 ? f->u32NalType == 7 : (f->u32NalType == 32 || f->u32NalType == 33);
      if (!start) continue;
      s->bWaitKey = 0;
    }
    (video ? s->pstOps->video_input : s->pstOps->audio_input)(s->pstSource, f->pu8Data, len, f->u64Pts);
  }
  return 0;
}

int rtspVideoStream(void* ctx, const RTSPSERVER_FRAME_S* f) { return FanOut(ctx, f, 0); }
int rtspAudioStream(void* ctx, const RTSPSERVER_FRAME_S* f) { return FanOut(ctx, f, 1); }

int rtspVideoError(void*, int) {
  return 0;
}
int rtspAudioError(void*, int) {
  return 0;
}

// The RTSP worker: serves the sockets, and at least every reap interval ends what expired
// (sessions past their time-out, overdue requests, idle connections) and prints the counted
// per-packet failures. It never waits longer than the reap interval.
void WorkerLoop(RTSP_SERVER_S* s) {
  pthread_setname_np(pthread_self(), "pool_worker");
  // Seen by the watchdog: a worker stuck for 5 s (ten passes) restarts the device.
  const MAIN_LivenessScope live("pool_worker", 5000);
  uint64_t nextReap = 0;
  while (s->bRunning.load()) {
    live.CheckIn();
    const uint32_t interval = rtsp_limits().u32ReapIntervalMs;
    aio_socket_process(static_cast<int>(interval));
    const uint64_t now = rtsputil::MonoMillis();
    if (now < nextReap) continue;
    nextReap = now + interval;
    ReapSessions(s);
    rtsp_server_reap(s->engine);
    rtsp_log_flush();
  }
}

RTSP_SERVER_S* Server(RTSPSERVER_HANDLE h) {
  return FindServer(h);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session description
// ---------------------------------------------------------------------------------------------

void RTSPSEVER_SetSourceCheck(int (*pfnHasSource)()) { g_pfnHasSource.store(pfnHasSource); }

int rtsp_media_aac_config(uint32_t rate, uint32_t channels) {
  struct Row {
    uint32_t rate;
    int mono;
    int stereo;
  };
  static const Row kRows[] = {{16000, 1408, 1410}, {22050, 1388, 1390}, {24000, 1308, 1310},
                              {32000, 1288, 1290}, {44100, 1208, 1210}, {48000, 1188, 1190}};
  for (const Row& r : kRows) {
    if (r.rate == rate) return channels == 2 ? r.stereo : r.mono;
  }
  return channels == 2 ? 1590 : 1588;
}

bool rtsp_media_build_sdp(RTSP_MEDIA_STREAM_S* m, const char* uri, std::string* sdp, int32_t* videoPt,
                          int32_t* audioPt) {
  RTSPSERVER_VIDEO_INFO_S vi;
  if (GetVideoStreamInfo(m, &vi) != 0) return false;
  uint8_t sps[128];
  uint8_t pps[128];
  uint32_t spsLen = 0;
  uint32_t ppsLen = 0;
  if (m->stCb.stVideo.pfnGetParamSets == nullptr ||
      m->stCb.stVideo.pfnGetParamSets(&m->stCb.stVideo, sps, &spsLen, pps, &ppsLen) != 0)
    return false;
  if (spsLen > sizeof sps) spsLen = sizeof sps;
  if (ppsLen > sizeof pps) ppsLen = sizeof pps;
  const char* name = vi.enType == 96 ? "H264" : vi.enType == 98 ? "H265" : nullptr;
  if (name == nullptr) return false;
  const std::size_t spsStart = rtsputil::StartCodeLen(sps, spsLen);
  const std::size_t ppsStart = rtsputil::StartCodeLen(pps, ppsLen);
  const std::string spsText = rtsputil::Base64Encode(sps + spsStart, spsLen - spsStart);
  const std::string ppsText = rtsputil::Base64Encode(pps + ppsStart, ppsLen - ppsStart);
  uint8_t pl[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (spsStart + 1 + i < spsLen) pl[i] = sps[spsStart + 1 + i];
  }
  const int pt = static_cast<int>(vi.enType);
  char line[256];
  std::string video;
  // The stream's bit rate is kept in kbit/s, the unit of "b=AS" (players size their buffers by
  // it); the audio getter's rate is in bit/s.
  std::snprintf(line, sizeof line, "m=video 0 RTP/AVP %d\r\nc=IN IP4 0.0.0.0\r\nb=AS:%u\r\na=recvonly\r\n", pt,
                vi.u32BitRate);
  video += line;
  std::snprintf(line, sizeof line, "a=control:track%d\r\na=framerate:%u\r\na=rtpmap:%d %s/90000\r\n", 1,
                vi.u32FrameRate, pt, name);
  video += line;
  std::snprintf(line, sizeof line,
                "a=fmtp:%d profile-level-id=%02X%02X%02X; packetization-mode=1; sprop-parameter-sets=", pt, pl[0],
                pl[1], pl[2]);
  video += line;
  video += spsText + "," + ppsText + "\r\n";

  std::string audio;
  int32_t announced = 0;
  if (HasAudio(m)) {
    RTSPSERVER_AUDIO_INFO_S ai;
    if (GetAudioStreamInfo(m, &ai) != 0) return false;
    const char* aname = nullptr;
    switch (ai.enType) {
      case 0:
        aname = "PCMU";
        announced = 0;
        break;
      case 8:
        aname = "PCMA";
        announced = 8;
        break;
      case 22:
        aname = "L16";
        announced = 22;
        break;
      case 108:
        aname = "WAV";
        announced = 108;
        break;
      case 97:
        aname = "G726-32";
        announced = 23;
        break;
      case 105:
        aname = "MPEG4-GENERIC";
        announced = 97;
        break;
      default:
        return false;
    }
    std::snprintf(line, sizeof line,
                  "m=audio 0 RTP/AVP %d\r\nb=AS:%u\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=control:track%d\r\n"
                  "a=rtpmap:%d %s/%u/%u\r\n",
                  announced, ai.u32BitRate >> 10, 2, announced, aname, ai.u32SampleRate, ai.u32Channels);
    audio += line;
    if (announced == 97) {
      std::snprintf(line, sizeof line,
                    "a=fmtp:%d streamtype=%d;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
                    "indexdeltalength=3;config=%d\r\n",
                    97, 5, rtsp_media_aac_config(ai.u32SampleRate, ai.u32Channels));
      audio += line;
    }
  }
  const unsigned long long id = rtsputil::NtpNow();
  const unsigned long long version = rtsputil::NtpNow();
  char head[256];
  std::snprintf(head, sizeof head, "v=0\no=- %llu %llu IN IP4 %s\ns=", id, version, "0.0.0.0");
  *sdp = head;
  *sdp += uri;
  *sdp += "\nc=IN IP4 0.0.0.0\nt=0 0\na=rtcp-unicast: reflection\n";
  *sdp += video;
  *sdp += audio;
  *videoPt = pt;
  *audioPt = announced;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Server instances
// ---------------------------------------------------------------------------------------------

int RTSPSEVER_Create(RTSPSERVER_HANDLE* phServer, const RTSPSERVER_CONFIG_S* config) {
  std::printf("librtsp:%s %s\n", __DATE__, __TIME__);
  if (phServer == nullptr || config == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lk(g_serverListMutex);
    for (RTSP_SERVER_S* s : g_stRTSPServerList) {
      if (s->config.u32Port == config->u32Port) {
        std::printf("is Create!\n");
        return -1;
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  aio_socket_init(1);
  auto* s = new (std::nothrow) RTSP_SERVER_S;
  if (s == nullptr) return -1;
  s->config = *config;
  s->engine = rtsp_server_create(nullptr, static_cast<uint16_t>(config->u32Port), static_cast<int>(config->u32Backlog),
                                 &kHandler, s);
  if (s->engine == nullptr) {
    std::printf("rtsp_server_create err!\n");
    delete s;
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_serverListMutex);
  g_stRTSPServerList.push_back(s);
  *phServer = s;
  return 0;
}

RTSPSERVER_HANDLE RTSPSEVER_CreateDetached() {
  auto* s = new (std::nothrow) RTSP_SERVER_S;
  if (s == nullptr) return nullptr;
  s->config.u32Port = 0;
  s->engine = rtsp_server_create_detached(&kHandler, s);
  std::lock_guard<std::mutex> lk(g_serverListMutex);
  g_stRTSPServerList.push_back(s);
  return s;
}

rtsp_server_s* RTSPSEVER_Engine(RTSPSERVER_HANDLE h) {
  RTSP_SERVER_S* s = Server(h);
  return s != nullptr ? s->engine : nullptr;
}

void RTSPSEVER_Reap(RTSPSERVER_HANDLE h) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr) return;
  ReapSessions(s);
  rtsp_server_reap(s->engine);
}

int RTSPSEVER_Start(RTSPSERVER_HANDLE h) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr) return -1;
  if (s->bRunning.exchange(1) == 1) return 0;
  s->worker = std::thread(WorkerLoop, s);
  return 0;
}

int RTSPSEVER_Stop(RTSPSERVER_HANDLE h) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr) return -1;
  s->bRunning.store(0);
  if (s->worker.joinable()) s->worker.join();
  return 0;
}

int RTSPSEVER_Destroy(RTSPSERVER_HANDLE h) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr) return -1;
  RTSPSEVER_Stop(h);
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lk(s->listMu);
    for (RTSP_MEDIA_STREAM_S* m : s->streams) paths.push_back(m->path);
  }
  for (const std::string& p : paths) RTSPSEVER_RemoveMediaStream(h, p.c_str());
  rtsp_server_destroy(s->engine);
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(g_serverListMutex);
    g_stRTSPServerList.remove(s);
    last = g_stRTSPServerList.empty();
  }
  if (last) aio_socket_clean();
  delete s;
  return 0;
}

int RTSPSEVER_AddMediaStream(RTSPSERVER_HANDLE h, const RTSPSERVER_STREAM_CB_S* cb, const char* path) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr || cb == nullptr || path == nullptr || path[0] == '\0') return -1;
  if (cb->stAudio.bAudio && (cb->stAudio.pfnGetInfo == nullptr || cb->stAudio.pfnAddObserver == nullptr ||
                             cb->stAudio.pfnRemoveObserver == nullptr)) {
    std::printf("Audio stream para err!\n");
    return -1;
  }
  if (cb->stVideo.pfnGetInfo == nullptr || cb->stVideo.pfnAddObserver == nullptr ||
      cb->stVideo.pfnRemoveObserver == nullptr || cb->stVideo.pfnGetParamSets == nullptr) {
    std::printf("Video stream para err!\n");
    return -1;
  }
  std::lock_guard<std::mutex> lk(s->listMu);
  for (RTSP_MEDIA_STREAM_S* m : s->streams) {
    if (m->path == path) return 0;
  }
  auto* m = new (std::nothrow) RTSP_MEDIA_STREAM_S;
  if (m == nullptr) {
    std::printf("alloc memory for rtsp stream failed\n");
    return -1;
  }
  m->path = path;
  m->stCb = *cb;
  m->pstServer = s;
  m->stVideoSink = RTSPSERVER_SINK_S{rtspVideoStream, rtspVideoError, m};
  m->stAudioSink = RTSPSERVER_SINK_S{rtspAudioStream, rtspAudioError, m};
  if (m->stCb.stVideo.pfnAddObserver(&m->stCb.stVideo, &m->stVideoSink) != 0) {
    std::printf("Video stream addObserver err!\n");
    delete m;
    return -1;
  }
  if (HasAudio(m) && m->stCb.stAudio.pfnAddObserver(&m->stCb.stAudio, &m->stAudioSink) != 0) {
    std::printf("Audio stream addObserver err!\n");
    m->stCb.stVideo.pfnRemoveObserver(&m->stCb.stVideo);
    delete m;
    return -1;
  }
  s->streams.push_back(m);
  return 0;
}

int RTSPSEVER_RemoveMediaStream(RTSPSERVER_HANDLE h, const char* path) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr || path == nullptr) return 0;
  Leftovers left;
  std::lock_guard<std::mutex> lk(s->listMu);
  for (auto it = s->streams.begin(); it != s->streams.end(); ++it) {
    RTSP_MEDIA_STREAM_S* m = *it;
    if (m->path != path) continue;
    {
      std::lock_guard<std::mutex> sl(m->mu);
      m->stCb.stVideo.pfnRemoveObserver(&m->stCb.stVideo);
      if (HasAudio(m)) m->stCb.stAudio.pfnRemoveObserver(&m->stCb.stAudio);
      while (!m->sessions.empty()) EndSession(m, m->sessions.front(), &left);
      MulticastDestroy(m, &left);
    }
    s->streams.erase(it);
    delete m;
    return 0;
  }
  return 0;
}

int RTSPSEVER_GetMediaStreamConnect(RTSPSERVER_HANDLE h, const char* path, int32_t* count) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr || path == nullptr || count == nullptr) return -1;
  std::lock_guard<std::mutex> lk(s->listMu);
  for (RTSP_MEDIA_STREAM_S* m : s->streams) {
    if (m->path != path) continue;
    std::lock_guard<std::mutex> sl(m->mu);
    *count = static_cast<int32_t>(m->sessions.size());
    return 0;
  }
  return -1;
}
