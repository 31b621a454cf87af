// Parts of the library front end shared by its files (rtsp_media.cc: server instances and the
// worker; rtsp_handlers.cc: the request handlers; rtsp_session_pool.cc: the session pool and
// the ending of sessions; rtsp_stream.cc: stream information, the multicast group and the
// fan-out; rtsp_sdp.cc: the session description). Not for use outside librtsp/src/rtsp.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtp/media_source.h"
#include "rtp/rtp_socket.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_server.h"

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

namespace rtspmedia {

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

// --- server instances (rtsp_media.cc) -----------------------------------------------------------

// The instance whose address `ptr` is, null when there is none.
RTSP_SERVER_S* FindServer(void* ptr);
// The registered source check (see RTSPSEVER_SetSourceCheck): false while it says no signal.
bool HasSource();

// --- stream information, multicast group and fan-out (rtsp_stream.cc) -------------------------

int GetVideoStreamInfo(RTSP_MEDIA_STREAM_S* s, RTSPSERVER_VIDEO_INFO_S* info);
int GetAudioStreamInfo(RTSP_MEDIA_STREAM_S* s, RTSPSERVER_AUDIO_INFO_S* info);
bool HasAudio(const RTSP_MEDIA_STREAM_S* s);
bool HasVideo(const RTSP_MEDIA_STREAM_S* s);
void MulticastDestroy(RTSP_MEDIA_STREAM_S* m, Leftovers* out);
RTSP_MULTICAST_S* MulticastPrepare(const char* source, int* code);
int MulticastInstall(RTSP_MEDIA_STREAM_S* m, RTSP_MULTICAST_S* mc, Leftovers* out);
int rtspVideoStream(void* ctx, const RTSPSERVER_FRAME_S* f);
int rtspAudioStream(void* ctx, const RTSPSERVER_FRAME_S* f);
int rtspVideoError(void*, int);
int rtspAudioError(void*, int);

// --- the session pool (rtsp_session_pool.cc) ---------------------------------------------------

void MakeSessionId(RTSP_SESSION_S* s);
bool PoolTake(RTSP_SERVER_S* server, const std::string& peer);
void PoolGive(RTSP_SERVER_S* server, const std::string& peer);
void SetPlaying(RTSP_SESSION_S* s, bool playing);
void EndSession(RTSP_MEDIA_STREAM_S* m, RTSP_SESSION_S* s, Leftovers* out);
bool PoolAdmit(RTSP_SERVER_S* server, const std::string& peer, Leftovers* out);
void ReapSessions(RTSP_SERVER_S* server);
bool Ipv4(const std::string& text, in_addr* out);

// --- the request handlers (rtsp_handlers.cc) -----------------------------------------------------

extern const RTSP_HANDLER_S kRtspHandler;

}  // namespace rtspmedia
