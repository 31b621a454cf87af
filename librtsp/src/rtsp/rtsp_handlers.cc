// Library front end: the request handlers the RTSP engine calls (DESCRIBE, SETUP, PLAY, PAUSE,
// TEARDOWN, connection closed, keep-alive).
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/rtsp_util.h"
#include "rtsp/rtsp_limits.h"
#include "rtsp/rtsp_media_parts.h"

namespace rtspmedia {
namespace {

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
  if (!HasSource()) return rtsp_server_reply(req, 503);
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


}  // namespace

const RTSP_HANDLER_S kRtspHandler = {OnDescribe, OnSetup, OnPlay, OnPause, OnTeardown, OnClose, OnKeepAlive};

}  // namespace rtspmedia
