#include "rtspserver.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <string>

#include "core/log.h"
#include "core/records.h"
#include "platform/video_unit.h"

RTSPSERVER_ATTR_S* g_pstRtspserverAttr = nullptr;

const uint8_t g_au8DefaultSps[20] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x4D, 0x00, 0x32, 0x96, 0x35,
                                     0x40, 0x40, 0x01, 0x83, 0x4D, 0xC0, 0x40, 0x40, 0x40, 0x80};
const uint8_t g_au8DefaultPps[8] = {0x00, 0x00, 0x00, 0x01, 0x68, 0xEE, 0x3C, 0x80};

namespace {

// Delivery into a slot and its removal never overlap: the frame entry points and
// start/stop hold the slot's lock. The parameter sets and the slot table scan of the
// callbacks (run on the RTSP worker) take the leaf lock g_tableMutex.
std::mutex g_slotMutex[RTSPSERVER_MAX_STREAM];
std::mutex g_tableMutex;
// The hand-over before the publisher record goes away: every frame entry point holds it shared
// for its whole call, and RtspServer_DeInit takes it exclusively to take the record out of
// service, so once that returns no frame thread is inside the record or can enter it again.
std::shared_mutex g_publisherMutex;

// The library calls back with its own copy of a half; the half's context word names the
// publisher's record, which identifies the slot.
RTSPSERVER_STREAM_S* FindByCallback(const void* ctx) {
  RTSPSERVER_ATTR_S* h = g_pstRtspserverAttr;
  if (h == nullptr || ctx == nullptr) return nullptr;
  for (RTSPSERVER_STREAM_S& s : h->astStream) {
    if (s.bInUse && s.pstCallback == ctx) return &s;
  }
  return nullptr;
}

RTSPSERVER_STREAM_S* FindVideo(RTSPSERVER_VIDEO_CB_S* self) {
  RTSPSERVER_STREAM_S* s = FindByCallback(self->pCtx);
  if (s == nullptr) MAIN_LOG("[%s]: findVideoStream failed\n");
  return s;
}

RTSPSERVER_STREAM_S* FindAudio(RTSPSERVER_AUDIO_CB_S* self, const char* msg = "[%s]: findAudioStream failed\n") {
  RTSPSERVER_STREAM_S* s = FindByCallback(self->pCtx);
  if (s == nullptr) MAIN_LOG_Write(g_bFileDebugOn.load(), msg, log_Time());
  return s;
}

int32_t StreamInfo(int32_t id, int32_t kind, void* info) {
  RTSPSERVER_ATTR_S* h = g_pstRtspserverAttr;
  if (h == nullptr || h->pfnRtspServerStreamInfoProc == nullptr) return -1;
  return h->pfnRtspServerStreamInfoProc(id, kind, info);
}

// --- what the two halves share ---
RTSPSERVER_STREAM_S* FindHalf(RTSPSERVER_VIDEO_CB_S* self) { return FindVideo(self); }
RTSPSERVER_STREAM_S* FindHalf(RTSPSERVER_AUDIO_CB_S* self) { return FindAudio(self); }

using SinkSlot = RTSPSERVER_SINK_S* RTSPSERVER_STREAM_S::*;

// The stream settings are read while the slot is known to be in use, under the table lock:
// a reconfiguration stops the stream (clearing the slot under this lock) before it rewrites
// the settings and starts it again afterwards, so the worker never reads them half written.
template <typename Cb, typename Info>
int HalfGetInfo(Cb* self, int32_t kind, Info* info) {
  std::lock_guard<std::mutex> lk(g_tableMutex);
  RTSPSERVER_STREAM_S* s = FindHalf(self);
  if (s == nullptr) return -1;
  return StreamInfo(s->s32StreamId, kind, info) == 0 ? 0 : -1;
}

template <typename Cb>
int HalfAddObserver(Cb* self, SinkSlot slot, const RTSPSERVER_SINK_S* sink) {
  std::lock_guard<std::mutex> lk(g_tableMutex);
  RTSPSERVER_STREAM_S* s = FindHalf(self);
  if (s == nullptr) return -1;
  if (s->*slot == nullptr) s->*slot = new (std::nothrow) RTSPSERVER_SINK_S;
  if (s->*slot == nullptr) return -1;
  *(s->*slot) = *sink;
  return 0;
}

// Called with g_tableMutex held.
int DropObserver(RTSPSERVER_STREAM_S* s, SinkSlot slot) {
  if (s == nullptr) return -1;
  delete (s->*slot);
  s->*slot = nullptr;
  return 0;
}

// --- audio half ---
int AudioGetInfo(RTSPSERVER_AUDIO_CB_S* self, RTSPSERVER_AUDIO_INFO_S* info) { return HalfGetInfo(self, 2, info); }
int AudioNop(RTSPSERVER_AUDIO_CB_S*) {
  return 0;
}
int AudioAddObserver(RTSPSERVER_AUDIO_CB_S* self, const RTSPSERVER_SINK_S* sink) {
  return HalfAddObserver(self, &RTSPSERVER_STREAM_S::pstAudioSink, sink);
}
int AudioRemoveObserver(RTSPSERVER_AUDIO_CB_S* self) {
  std::lock_guard<std::mutex> lk(g_tableMutex);
  return DropObserver(FindAudio(self, "[%s]: findAudioStreamId failed\n"), &RTSPSERVER_STREAM_S::pstAudioSink);
}

// --- video half ---
int VideoGetInfo(RTSPSERVER_VIDEO_CB_S* self, RTSPSERVER_VIDEO_INFO_S* info) { return HalfGetInfo(self, 1, info); }
int VideoNop(RTSPSERVER_VIDEO_CB_S*) {
  return 0;
}
int VideoAddObserver(RTSPSERVER_VIDEO_CB_S* self, const RTSPSERVER_SINK_S* sink) {
  return HalfAddObserver(self, &RTSPSERVER_STREAM_S::pstVideoSink, sink);
}
int VideoRemoveObserver(RTSPSERVER_VIDEO_CB_S* self) {
  std::lock_guard<std::mutex> lk(g_tableMutex);
  return DropObserver(FindVideo(self), &RTSPSERVER_STREAM_S::pstVideoSink);
}
int VideoRequestIdr(RTSPSERVER_VIDEO_CB_S* self) {
  std::lock_guard<std::mutex> lk(g_tableMutex);
  RTSPSERVER_STREAM_S* s = FindVideo(self);
  if (s == nullptr) return -1;
  if (s->s32StreamId == 0 || s->s32StreamId == 1) g_bRequestIDR[s->s32StreamId].store(1);
  return -1;  // callers ignore the result
}
int VideoGetParamSets(RTSPSERVER_VIDEO_CB_S* self, uint8_t* sps, uint32_t* spsLen, uint8_t* pps, uint32_t* ppsLen) {
  std::lock_guard<std::mutex> lk(g_tableMutex);
  RTSPSERVER_STREAM_S* s = FindVideo(self);
  if (s == nullptr) return -1;
  if (s->u32SpsLen != 0) {
    std::memcpy(sps, s->au8Sps, s->u32SpsLen);
    *spsLen = s->u32SpsLen;
  } else {
    std::memcpy(sps, g_au8DefaultSps, sizeof g_au8DefaultSps);
    *spsLen = sizeof g_au8DefaultSps;
  }
  if (s->u32PpsLen != 0) {
    std::memcpy(pps, s->au8Pps, s->u32PpsLen);
    *ppsLen = s->u32PpsLen;
  } else {
    std::memcpy(pps, g_au8DefaultPps, sizeof g_au8DefaultPps);
    *ppsLen = sizeof g_au8DefaultPps;
  }
  return 0;
}
int VideoGetVps(RTSPSERVER_VIDEO_CB_S* self, uint8_t* vps, uint32_t* vpsLen) {
  std::lock_guard<std::mutex> lk(g_tableMutex);
  RTSPSERVER_STREAM_S* s = FindVideo(self);
  if (s == nullptr) return -1;
  if (s->u32VpsLen == 0) return -1;
  std::memcpy(vps, s->au8Vps, s->u32VpsLen);
  *vpsLen = s->u32VpsLen;
  return 0;
}

// Stores a parameter set; sets that do not fit the 128-byte store are refused and the previous
// one is kept.
int32_t StoreSet(RTSPSERVER_STREAM_S* slot, uint8_t* dst, uint32_t* dstLen, const uint8_t* data, uint32_t len) {
  std::lock_guard<std::mutex> lk(g_tableMutex);
  if (slot == nullptr || !slot->bInUse || data == nullptr || len > 128) return -1;
  std::memcpy(dst, data, len);
  *dstLen = len;
  return 0;
}

bool Running(RTSPSERVER_ATTR_S* h) {
  return h != nullptr && h == g_pstRtspserverAttr && h->bInit;
}

}  // namespace

RTSPSERVER_ATTR_S* RtspServer_Init(uint32_t u32Port) {
  auto* h = new (std::nothrow) RTSPSERVER_ATTR_S;
  if (h == nullptr) {
    MAIN_LOG("[%s]: Rtspserver malloc err!\n");
    return nullptr;
  }
  std::memset(h, 0, sizeof *h);
  h->stConfig.u32Port = u32Port;
  h->stConfig.u32Backlog = RTSPSERVER_BACKLOG;
  if (RTSPSEVER_Create(&h->hServer, &h->stConfig) != 0) {
    MAIN_LOG("[%s]: Rtspserver RTSPSEVER_Create err!\n");
    delete h;
    return nullptr;
  }
  if (RTSPSEVER_Start(h->hServer) != 0) {
    MAIN_LOG("[%s]: Rtspserver RTSPSEVER_Start err!\n");
    RTSPSEVER_Destroy(h->hServer);
    delete h;
    return nullptr;
  }
  std::unique_lock<std::shared_mutex> pub(g_publisherMutex);
  std::lock_guard<std::mutex> lk(g_tableMutex);
  h->bInit = 1;
  g_pstRtspserverAttr = h;
  return h;
}

int32_t RtspServer_DeInit(RTSPSERVER_ATTR_S* h) {
  {
    // Waits for the frames in flight; later frames find the publisher gone.
    std::unique_lock<std::shared_mutex> pub(g_publisherMutex);
    if (h == nullptr || !h->bInit) return 0;
    std::lock_guard<std::mutex> lk(g_tableMutex);
    h->bInit = 0;
    if (g_pstRtspserverAttr == h) g_pstRtspserverAttr = nullptr;
  }
  if (RTSPSEVER_Stop(h->hServer) != 0) {
    MAIN_LOG("[%s]: Rtspserver RTSPSEVER_Stop err!\n");
    return -1;
  }
  for (int32_t i = 0; i < RTSPSERVER_MAX_STREAM; ++i) RtspServer_StopStream(h, i);
  if (RTSPSEVER_Destroy(h->hServer) != 0) {
    MAIN_LOG("[%s]: Rtspserver RTSPSEVER_Destroy err!\n");
    return -1;
  }
  delete h;
  return 0;
}

int32_t RtspServer_register(RTSPSERVER_ATTR_S* h, RTSPSERVER_STREAMINFO_PROC pfn) {
  if (h == nullptr) return -1;
  h->pfnRtspServerStreamInfoProc = pfn;
  return 0;
}

int32_t RtspServer_StartStream(RTSPSERVER_ATTR_S* h, int32_t s32StreamId, const char* azName, int32_t bAudio) {
  std::shared_lock<std::shared_mutex> pub(g_publisherMutex);
  if (!Running(h)) return -1;
  if (s32StreamId < 0 || s32StreamId >= RTSPSERVER_MAX_STREAM) {
    MAIN_LOG("[%s]: s32StreamId(%d) err!\n", s32StreamId);
    return -1;
  }
  std::lock_guard<std::mutex> slotLock(g_slotMutex[s32StreamId]);
  RTSPSERVER_STREAM_S& s = h->astStream[s32StreamId];
  if (s.bInUse) return 1;
  std::printf("RtspServer_StartStream StreamId %d,AudioSupport %d\n", s32StreamId, bAudio);
  auto* cb = new (std::nothrow) RTSPSERVER_STREAM_CB_S;
  if (cb == nullptr) return -1;
  *cb = RTSPSERVER_STREAM_CB_S{{bAudio, 0, AudioGetInfo, AudioNop, AudioNop, AudioAddObserver, AudioRemoveObserver, cb},
                               {1, 0, VideoGetInfo, VideoNop, VideoNop, VideoAddObserver, VideoRemoveObserver,
                                VideoRequestIdr, VideoGetParamSets, VideoGetVps, cb, 0}};
  char path[128];
  {
    std::lock_guard<std::mutex> lk(g_tableMutex);
    s.pstCallback = cb;
    s.s32StreamId = s32StreamId;
    char name[128];
    std::snprintf(name, sizeof name, "%s", azName != nullptr ? azName : "");
    std::memcpy(s.azName, name, sizeof name);
    const std::string full = std::string("live/") + name;
    std::snprintf(path, sizeof path, "%s", full.c_str());
    std::memcpy(s.azPath, path, sizeof path);
    s.bInUse = 1;
  }
  if (RTSPSEVER_AddMediaStream(h->hServer, cb, path) != 0) {
    MAIN_LOG("[%s]: Rtspserver RTSPSEVER_AddMediaStream err!\n");
    std::lock_guard<std::mutex> lk(g_tableMutex);
    delete s.pstVideoSink;
    delete s.pstAudioSink;
    delete cb;
    std::memset(&s, 0, sizeof s);
    return -1;
  }
  return 0;
}

int32_t RtspServer_StopStream(RTSPSERVER_ATTR_S* h, int32_t s32StreamId) {
  if (h == nullptr) return -1;
  if (s32StreamId < 0 || s32StreamId >= RTSPSERVER_MAX_STREAM) {
    MAIN_LOG("[%s]: s32StreamId(%d) err!\n", s32StreamId);
    return -1;
  }
  // Hand-over in two steps: under the slot's lock (no frame is inside the slot then) the slot
  // starts refusing frames; the stream and its sessions are removed without that lock, so
  // closing their sockets and joining a multicast task never holds up a frame thread.
  char path[128];
  {
    std::lock_guard<std::mutex> slotLock(g_slotMutex[s32StreamId]);
    RTSPSERVER_STREAM_S& s = h->astStream[s32StreamId];
    if (!s.bInUse || s.bStopping) return 1;
    s.bStopping = 1;
    std::memcpy(path, s.azPath, sizeof path);
  }
  const int removed = RTSPSEVER_RemoveMediaStream(h->hServer, path);
  std::lock_guard<std::mutex> slotLock(g_slotMutex[s32StreamId]);
  RTSPSERVER_STREAM_S& s = h->astStream[s32StreamId];
  if (removed != 0) {
    MAIN_LOG("[%s]: Rtspserver RTSPSEVER_Stop err!\n");
    s.bStopping = 0;
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_tableMutex);
  delete s.pstVideoSink;
  delete s.pstAudioSink;
  delete s.pstCallback;
  std::memset(&s, 0, sizeof s);
  return 0;
}

int32_t RtspServer_GetStreamInfo(RTSPSERVER_ATTR_S* h, int32_t s32StreamId, int32_t* count) {
  std::shared_lock<std::shared_mutex> pub(g_publisherMutex);
  if (!Running(h) || count == nullptr || s32StreamId < 0 || s32StreamId >= RTSPSERVER_MAX_STREAM) return -1;
  char path[128];
  {
    std::lock_guard<std::mutex> lk(g_tableMutex);
    if (!h->astStream[s32StreamId].bInUse) return 1;
    std::memcpy(path, h->astStream[s32StreamId].azPath, sizeof path);
  }
  if (RTSPSEVER_GetMediaStreamConnect(h->hServer, path, count) != 0) {
    MAIN_LOG("[%s]: Rtspserver GetMediaStreamConnect err!\n");
    return -1;
  }
  return 0;
}

int32_t RtspServer_SetSps(RTSPSERVER_STREAM_S* slot, const uint8_t* data, uint32_t len) {
  return StoreSet(slot, slot ? slot->au8Sps : nullptr, slot ? &slot->u32SpsLen : nullptr, data, len);
}
int32_t RtspServer_SetPps(RTSPSERVER_STREAM_S* slot, const uint8_t* data, uint32_t len) {
  return StoreSet(slot, slot ? slot->au8Pps : nullptr, slot ? &slot->u32PpsLen : nullptr, data, len);
}
int32_t RtspServer_SetVps(RTSPSERVER_STREAM_S* slot, const uint8_t* data, uint32_t len) {
  return StoreSet(slot, slot ? slot->au8Vps : nullptr, slot ? &slot->u32VpsLen : nullptr, data, len);
}

namespace {

// How a published unit reaches the packetizers: the unit type they see (1 a picture, 2 a key
// picture, other units their own type), whether it belongs to a key frame, and where a
// parameter set is kept. Only the types the publisher carries (VideoUnit_Published) are known.
struct UNIT_ROUTE_S {
  uint32_t u32NalType;
  uint8_t bKey;
  int32_t (*pfnKeep)(RTSPSERVER_STREAM_S*, const uint8_t*, uint32_t);
};

bool RouteUnit(uint32_t codec, uint32_t type, UNIT_ROUTE_S* r) {
  uint32_t published = 0;
  if (!VideoUnit_Published(codec, type, &published) || published != type) return false;
  const VIDEO_UNIT_KIND_E k = VideoUnit_Kind(codec, type);
  *r = UNIT_ROUTE_S{type, static_cast<uint8_t>(VideoUnit_IsKey(k) ? 1 : 0), nullptr};
  if (k == VIDEO_UNIT_PICTURE) r->u32NalType = 1;
  if (k == VIDEO_UNIT_KEY_PICTURE) r->u32NalType = 2;
  if (k == VIDEO_UNIT_VPS) r->pfnKeep = RtspServer_SetVps;
  if (k == VIDEO_UNIT_SPS) r->pfnKeep = RtspServer_SetSps;
  if (k == VIDEO_UNIT_PPS) r->pfnKeep = RtspServer_SetPps;
  return true;
}

}  // namespace

int32_t RtspServer_SendVFrame(RTSPSERVER_ATTR_S* h, int32_t id, const RTSPSERVER_VSTREAM_S* pstStream) {
  std::shared_lock<std::shared_mutex> pub(g_publisherMutex);
  if (!Running(h) || id < 0 || id >= RTSPSERVER_MAX_STREAM || pstStream == nullptr) return 0;
  std::lock_guard<std::mutex> slotLock(g_slotMutex[id]);
  RTSPSERVER_STREAM_S& s = h->astStream[id];
  if (!s.bInUse || s.bStopping) return 0;
  // A publisher without its binding has nothing to announce the stream with.
  if (h->pfnRtspServerStreamInfoProc == nullptr) {
    MAIN_LOG("[%s]: pfnRtspServerStreamInfoProc null!\n");
    return -1;
  }
  const uint32_t codec = pstStream->enCodec;
  if (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265) {
    MAIN_LOG("[%s]: Frame err!\n");
    return 0;
  }
  const bool h264 = codec == VIDEO_CODEC_H264;
  for (uint32_t p = 0; p < pstStream->u32PackCount; ++p) {
    const RTSPSERVER_VPACK_S& pack = pstStream->pstPack[p];
    const uint32_t count = pack.u32DataNum < RTSPSERVER_MAX_NALU ? pack.u32DataNum : RTSPSERVER_MAX_NALU;
    for (uint32_t n = 0; n < count; ++n) {
      const RTSPSERVER_NALU_S& d = pack.astNalu[n];
      // A descriptor reaching outside its pack is refused like an unknown type.
      if (d.u32Offset > pack.u32Len || d.u32Length > pack.u32Len - d.u32Offset) return -1;
      RTSPSERVER_FRAME_S f = {
          pack.pu8Addr + d.u32Offset, d.u32Length, pack.u64PTS, pstStream->u32Seq, 0, h264 ? 96u : 98u, 0};
      UNIT_ROUTE_S r{};
      if (!RouteUnit(codec, d.enType, &r)) return -1;
      f.u32NalType = r.u32NalType;
      f.bKey = r.bKey;
      if (r.pfnKeep != nullptr) r.pfnKeep(&s, f.pu8Data, f.u32Len);
      if (s.pstVideoSink != nullptr) s.pstVideoSink->pfnFrame(s.pstVideoSink->pCtx, &f);
    }
  }
  return 0;
}

int32_t RtspServer_SendAFrame(RTSPSERVER_ATTR_S* h, int32_t id, const RTSPSERVER_AFRAME_S* pstFrame) {
  std::shared_lock<std::shared_mutex> pub(g_publisherMutex);
  if (!Running(h) || id < 0 || id >= RTSPSERVER_MAX_STREAM || pstFrame == nullptr) return -1;
  std::lock_guard<std::mutex> slotLock(g_slotMutex[id]);
  RTSPSERVER_STREAM_S& s = h->astStream[id];
  if (!s.bInUse || s.bStopping) return -1;
  if (h->pfnRtspServerStreamInfoProc == nullptr) {
    MAIN_LOG("[%s]: pfnRtspServerStreamInfoProc null!\n");
    return -1;
  }
  RTSPSERVER_AUDIO_INFO_S ai = {};
  if (h->pfnRtspServerStreamInfoProc(id, 2, &ai) != 0) {
    MAIN_LOG("[%s]: getAudioStreamInfo err!\n");
    return -1;
  }
  static const uint32_t kPt[] = {0, 0, 8, 97, 101, 104, 105, 108};
  if (ai.enType < 1 || ai.enType > 7) return -1;
  RTSPSERVER_FRAME_S f = {
      pstFrame->apVirAddr[0], pstFrame->u32Len, pstFrame->u64TimeStamp, pstFrame->u32Seq, 0, kPt[ai.enType], 0};
  if (s.pstAudioSink != nullptr) s.pstAudioSink->pfnFrame(s.pstAudioSink->pCtx, &f);
  return 0;
}

int32_t RtspServer_SendAPCMFrame(RTSPSERVER_ATTR_S* h, int32_t id, uint32_t u32OutSampleRate,
                                 RTSPSERVER_AFRAME_S* pstFrame) {
  std::shared_lock<std::shared_mutex> pub(g_publisherMutex);
  if (!Running(h) || id < 0 || id >= RTSPSERVER_MAX_STREAM || pstFrame == nullptr || pstFrame->apVirAddr[0] == nullptr)
    return 0;
  std::lock_guard<std::mutex> slotLock(g_slotMutex[id]);
  RTSPSERVER_STREAM_S& s = h->astStream[id];
  if (!s.bInUse || s.bStopping) return 0;
  const uint32_t L = pstFrame->u32Len;
  const uint32_t M = pstFrame->enSoundmode == 1 ? 1 : 0;
  if (L < 8) return 0;
  uint8_t* buf = pstFrame->apVirAddr[0];
  // The output sample rate travels inside the unit, little-endian, after channel 0.
  buf[L / 2] = static_cast<uint8_t>(u32OutSampleRate);
  buf[L / 2 + 1] = static_cast<uint8_t>(u32OutSampleRate >> 8);
  buf[L / 2 + 2] = static_cast<uint8_t>(u32OutSampleRate >> 16);
  buf[L / 2 + 3] = static_cast<uint8_t>(u32OutSampleRate >> 24);
  RTSPSERVER_FRAME_S f = {buf, (L / 2) * (M + 2), pstFrame->u64TimeStamp, pstFrame->u32Seq, 0, 108, 0};
  if (s.pstAudioSink != nullptr) s.pstAudioSink->pfnFrame(s.pstAudioSink->pCtx, &f);
  return 0;
}

int32_t RtspServer_SendVSEICmdFrame(RTSPSERVER_ATTR_S* h, int32_t id, uint32_t enCodec, const uint8_t* pu8HdcpState) {
  std::shared_lock<std::shared_mutex> pub(g_publisherMutex);
  if (!Running(h) || id < 0 || id >= RTSPSERVER_MAX_STREAM || pu8HdcpState == nullptr) return 0;
  if (enCodec != VIDEO_CODEC_H264 && enCodec != VIDEO_CODEC_H265) {
    MAIN_LOG("[%s]: Frame err!\n");
    return 0;
  }
  // The log line is written before the slot is locked: nothing prints while delivery is held.
  {
    std::lock_guard<std::mutex> slotLock(g_slotMutex[id]);
    if (!h->astStream[id].bInUse || h->astStream[id].bStopping) return 0;
  }
  MAIN_LOG("[%s]: [%s,%d]hdcp_state %d\n", __func__, __LINE__, *pu8HdcpState);
  std::lock_guard<std::mutex> slotLock(g_slotMutex[id]);
  RTSPSERVER_STREAM_S& s = h->astStream[id];
  if (!s.bInUse || s.bStopping) return 0;
  const uint8_t state = static_cast<uint8_t>(*pu8HdcpState + 1);
  uint8_t unit[10];
  RTSPSERVER_FRAME_S f = {unit, 0, 0, 0, 0, 0, 0};
  if (enCodec == VIDEO_CODEC_H264) {
    const uint8_t u[9] = {0x00, 0x00, 0x00, 0x01, 0x06, 0xFF, 0xA5, 0x00, state};
    std::memcpy(unit, u, sizeof u);
    f.u32Len = sizeof u;
    f.u32NalType = 6;
    f.u32PayloadType = 96;
  } else {
    const uint8_t u[10] = {0x00, 0x00, 0x00, 0x01, 0x4E, 0x01, 0xFF, 0xA5, 0x00, state};
    std::memcpy(unit, u, sizeof u);
    f.u32Len = sizeof u;
    f.u32NalType = 39;
    f.u32PayloadType = 98;
  }
  if (s.pstVideoSink != nullptr) s.pstVideoSink->pfnFrame(s.pstVideoSink->pCtx, &f);
  return 0;
}
