// Library front end: the session pool (its caps, and the making of room for a newcomer), the
// ending of sessions, and the reaping of sessions that expired.
#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "common/rtsp_util.h"
#include "rtsp/rtsp_limits.h"
#include "rtsp/rtsp_media_parts.h"

namespace rtspmedia {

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


bool Ipv4(const std::string& text, in_addr* out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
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

}  // namespace rtspmedia
