// Library front end: the RTSP server instances, their media streams and the worker that
// serves them (see rtsp_media.h).
#include "rtsp/rtsp_media.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <list>
#include <new>

#include "common/rtsp_util.h"
#include "core/liveness.h"
#include "rtsp/rtsp_limits.h"
#include "rtsp/rtsp_media_parts.h"
#include "socket/aio_socket.h"

using namespace rtspmedia;

namespace {

// Guards g_stRTSPServerList; held only for a search, insert or remove.
std::mutex g_serverListMutex;
// Every live instance; handles from callers are checked against it, so an unknown or destroyed
// handle makes the public calls return an error.
std::list<RTSP_SERVER_S*> g_stRTSPServerList;
// Atomic so the check can be set from any thread while request handlers read it.
std::atomic<int (*)()> g_pfnHasSource{nullptr};

// The RTSP worker: serves the sockets, and at least every reap interval ends what expired
// (sessions past their time-out, overdue requests, idle connections) and prints the counted
// per-packet failures. It never waits longer than the reap interval.
void WorkerLoop(RTSP_SERVER_S* s) {
  pthread_setname_np(pthread_self(), "pool_worker");
  // Seen by the watchdog: a worker stuck for 5 s (ten passes) restarts the device.
  const MAIN_LivenessScope live("pool_worker", 5000);
  // Zero makes the first pass reap at once.
  uint64_t nextReap = 0;
  while (s->bRunning.load()) {
    live.CheckIn();
    // Read each pass, so a change to the limits applies from the next wait on.
    const uint32_t interval = rtsp_limits().u32ReapIntervalMs;
    aio_socket_process(static_cast<int>(interval));
    const uint64_t now = rtsputil::MonoMillis();
    // Socket events can end the wait early; reaping runs only once the interval has passed since
    // the last reap.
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

namespace rtspmedia {

RTSP_SERVER_S* FindServer(void* ptr) {
  std::lock_guard<std::mutex> lk(g_serverListMutex);
  for (RTSP_SERVER_S* s : g_stRTSPServerList) {
    if (s == ptr) return s;
  }
  return nullptr;
}

// With no check registered the source always counts as present.
bool HasSource() {
  int (*const check)() = g_pfnHasSource.load();
  return check == nullptr || check() != 0;
}

}  // namespace rtspmedia

void RTSPSEVER_SetSourceCheck(int (*pfnHasSource)()) { g_pfnHasSource.store(pfnHasSource); }

// ---------------------------------------------------------------------------------------------
// Server instances
// ---------------------------------------------------------------------------------------------

int RTSPSEVER_Create(RTSPSERVER_HANDLE* phServer, const RTSPSERVER_CONFIG_S* config) {
  std::printf("librtsp:%s %s\n", __DATE__, __TIME__);
  // Null arguments return -1 before anything is set up.
  if (phServer == nullptr || config == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lk(g_serverListMutex);
    for (RTSP_SERVER_S* s : g_stRTSPServerList) {
      // A second server on the same port is refused with -1.
      if (s->config.u32Port == config->u32Port) {
        std::printf("is Create!\n");
        return -1;
      }
    }
  }
  // Writes to a socket the peer closed then fail with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  aio_socket_init(1);
  auto* s = new (std::nothrow) RTSP_SERVER_S;
  if (s == nullptr) return -1;
  s->config = *config;
  // The instance is the handler context, so engine callbacks reach its streams.
  s->engine = rtsp_server_create(nullptr, static_cast<uint16_t>(config->u32Port), static_cast<int>(config->u32Backlog),
                                 &kRtspHandler, s);
  if (s->engine == nullptr) {
    std::printf("rtsp_server_create err!\n");
    delete s;
    return -1;
  }
  // Registered only after the engine exists, so FindServer never returns a half-built instance.
  std::lock_guard<std::mutex> lk(g_serverListMutex);
  g_stRTSPServerList.push_back(s);
  *phServer = s;
  return 0;
}

RTSPSERVER_HANDLE RTSPSEVER_CreateDetached() {
  auto* s = new (std::nothrow) RTSP_SERVER_S;
  if (s == nullptr) return nullptr;
  // Port 0 is recorded as the instance's port for the duplicate check in RTSPSEVER_Create.
  s->config.u32Port = 0;
  s->engine = rtsp_server_create_detached(&kRtspHandler, s);
  std::lock_guard<std::mutex> lk(g_serverListMutex);
  g_stRTSPServerList.push_back(s);
  return s;
}

rtsp_server_s* RTSPSEVER_Engine(RTSPSERVER_HANDLE h) {
  RTSP_SERVER_S* s = Server(h);
  return s != nullptr ? s->engine : nullptr;
}

// The worker's reap pass without the log flush.
void RTSPSEVER_Reap(RTSPSERVER_HANDLE h) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr) return;
  ReapSessions(s);
  rtsp_server_reap(s->engine);
}

int RTSPSEVER_Start(RTSPSERVER_HANDLE h) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr) return -1;
  // A second Start sees 1 and returns 0 without a second worker.
  if (s->bRunning.exchange(1) == 1) return 0;
  s->worker = std::thread(WorkerLoop, s);
  return 0;
}

int RTSPSEVER_Stop(RTSPSERVER_HANDLE h) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr) return -1;
  // The worker sees the cleared flag after its current wait, at most one reap interval later.
  s->bRunning.store(0);
  if (s->worker.joinable()) s->worker.join();
  return 0;
}

int RTSPSEVER_Destroy(RTSPSERVER_HANDLE h) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr) return -1;
  // The worker is stopped first, so it no longer serves the engine while streams and engine are
  // torn down.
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
  // The last instance gone, the socket layer set up by each Create is cleaned.
  if (last) aio_socket_clean();
  delete s;
  return 0;
}

int RTSPSEVER_AddMediaStream(RTSPSERVER_HANDLE h, const RTSPSERVER_STREAM_CB_S* cb, const char* path) {
  RTSP_SERVER_S* s = Server(h);
  if (s == nullptr || cb == nullptr || path == nullptr || path[0] == '\0') return -1;
  // Audio callbacks are needed only when bAudio is set; the video ones always.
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
    // A path already present returns 0 and keeps its first callbacks.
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
  // The sinks carry the stream as context, so it must stay alive until its observers are removed.
  m->stVideoSink = RTSPSERVER_SINK_S{rtspVideoStream, rtspVideoError, m};
  m->stAudioSink = RTSPSERVER_SINK_S{rtspAudioStream, rtspAudioError, m};
  if (m->stCb.stVideo.pfnAddObserver(&m->stCb.stVideo, &m->stVideoSink) != 0) {
    std::printf("Video stream addObserver err!\n");
    delete m;
    return -1;
  }
  if (HasAudio(m) && m->stCb.stAudio.pfnAddObserver(&m->stCb.stAudio, &m->stAudioSink) != 0) {
    std::printf("Audio stream addObserver err!\n");
    // The video observer already added is removed again, so a failed add leaves nothing
    // registered.
    m->stCb.stVideo.pfnRemoveObserver(&m->stCb.stVideo);
    delete m;
    return -1;
  }
  s->streams.push_back(m);
  return 0;
}

int RTSPSEVER_RemoveMediaStream(RTSPSERVER_HANDLE h, const char* path) {
  RTSP_SERVER_S* s = Server(h);
  // An unknown handle or path also returns 0.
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

// The count is the stream's session list size, read under its lock; -1 when the path is not found.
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
