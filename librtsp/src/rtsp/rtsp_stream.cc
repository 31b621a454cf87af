// Library front end: what a stream tells about itself, its shared multicast group, and the
// fan-out of its units to the sessions that play it.
#include <arpa/inet.h>

#include <cstdio>
#include <new>

#include "common/rtsp_util.h"
#include "platform/video_unit.h"
#include "rtsp/rtsp_media_parts.h"

bool rtsp_media_multicast_group(const char* source, char* out, size_t size) {
  struct in_addr a = {};
  const bool parsed = inet_pton(AF_INET, source, &a) == 1;
  const uint32_t host = parsed ? ntohl(a.s_addr) : 0;
  std::snprintf(out, size, "224.100.%d.%d", static_cast<int>((host >> 8) & 0xFF), static_cast<int>(host & 0xFF));
  return parsed;
}

namespace rtspmedia {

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
  rtsp_media_multicast_group(source, mc->azAddress, sizeof mc->azAddress);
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
      const uint32_t codec = f->u32PayloadType == 96 ? VIDEO_CODEC_H264 : VIDEO_CODEC_H265;
      if (!VideoUnit_OpensKeyFrame(VideoUnit_Kind(codec, f->u32NalType))) continue;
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

}  // namespace rtspmedia
