/*
 * Converts the media pipeline's frames into the publisher's records and hands them to the RTSP
 * server in g_stRtspServer. MAIN_Media_RegisterPublisher installs these callbacks as the frame
 * sink. Each send callback first reads the server's init flag and handle atomically. It returns 0
 * without sending when either is unset, so frames arriving before start-up or after shutdown are
 * dropped instead of reported as errors. Video goes through Media_ToPublisherStream, which fills a
 * per-thread pack array; audio is copied field by field into one frame record.
 */
#include "media/media_publisher.h"

#include <atomic>
#include <vector>

#include "core/records.h"
#include "librtsp/src/main_rtspserver.h"
#include "media/audio.h"
#include "media/media.h"
#include "platform/video_unit.h"

namespace {

// The record is written by start-up and shutdown while frames flow: read it whole. The
// publisher itself refuses frames once it has been taken out of service.
RTSPSERVER_ATTR_S* Publisher() {
  if (std::atomic_ref<int32_t>(g_stRtspServer.bInit).load() == 0) return nullptr;
  return std::atomic_ref<RTSPSERVER_ATTR_S*>(g_stRtspServer.pstServer).load();
}

int32_t SendVFrame(void*, const MEDIA_VIDEO_FRAME_S* pstFrame) {
  RTSPSERVER_ATTR_S* h = Publisher();
  if (h == nullptr || pstFrame == nullptr || pstFrame->pstStream == nullptr) return 0;
  // There is one array per sending thread, grown to the largest pack count seen and never shrunk.
  // out.pstPack points into it until the send returns.
  thread_local std::vector<RTSPSERVER_VPACK_S> packs;
  if (packs.size() < pstFrame->pstStream->u32PackCount) packs.resize(pstFrame->pstStream->u32PackCount);
  RTSPSERVER_VSTREAM_S out{};
  if (Media_ToPublisherStream(pstFrame, packs.data(), packs.size(), &out) < 0) return -1;
  return RtspServer_SendVFrame(h, pstFrame->s32Chn, &out);
}

MAIN_RTSP_STREAM_S* StreamOf(int32_t s32Chn) {
  // Channel 0 is the main stream and 1 the sub stream; any other channel makes start and stop
  // return -1.
  return s32Chn == 0 ? &g_stRtspMainStream : s32Chn == 1 ? &g_stRtspSubStream : nullptr;
}

// Without a running publisher there is nothing to publish or withdraw.
int32_t StartStream(void*, int32_t s32Chn) {
  MAIN_RTSP_STREAM_S* st = StreamOf(s32Chn);
  if (st == nullptr) return -1;
  return MAIN_Word(g_stRtspServer.bInit).load() != 0 ? MAIN_RtspServer_StartStream(&g_stRtspServer, st) : 0;
}

int32_t StopStream(void*, int32_t s32Chn) {
  MAIN_RTSP_STREAM_S* st = StreamOf(s32Chn);
  if (st == nullptr) return -1;
  return MAIN_Word(g_stRtspServer.bInit).load() != 0 ? MAIN_RtspServer_StopStream(&g_stRtspServer, st) : 0;
}

int32_t SendAFrame(void*, int32_t s32Stream, const MI_AUDIO_Frame_t* pstFrame) {
  RTSPSERVER_ATTR_S* h = Publisher();
  if (h == nullptr || pstFrame == nullptr) return 0;
  RTSPSERVER_AFRAME_S f{};
  f.apVirAddr[0] = static_cast<uint8_t*>(pstFrame->apVirAddr[0]);
  f.u32Len = pstFrame->u32Len;
  f.u64TimeStamp = pstFrame->u64TimeStamp;
  f.u32Seq = pstFrame->u32Seq;
  f.enSoundmode = static_cast<int32_t>(pstFrame->eSoundmode);
  return RtspServer_SendAFrame(h, s32Stream, &f);
}

int32_t SendHdcpNotice(void*, int32_t s32Chn, uint32_t enCodec, uint8_t u8HdcpState) {
  RTSPSERVER_ATTR_S* h = Publisher();
  if (h == nullptr) return 0;
  return RtspServer_SendVSEICmdFrame(h, s32Chn, enCodec, &u8HdcpState);
}

int32_t SendAPCMFrame(void*, int32_t s32Stream, int32_t s32SampleRate, const MEDIA_AUDIO_FRAME_S* pstFrame) {
  RTSPSERVER_ATTR_S* h = Publisher();
  if (h == nullptr || pstFrame == nullptr || pstFrame->pu8Data == nullptr) return 0;
  // The publisher takes channel 0 in the first half of the unit and channel 1 from byte
  // u32Len on: the queue's planes lie u32PlaneBytes apart.
  RTSPSERVER_AFRAME_S f{};
  f.apVirAddr[0] = pstFrame->pu8Data;
  f.apVirAddr[1] = pstFrame->pu8Data + pstFrame->u32PlaneBytes;
  f.u32Len = pstFrame->u32PlaneBytes;
  f.u64TimeStamp = pstFrame->u64TimeStamp;
  f.u32Seq = pstFrame->u32Seq;
  f.enSoundmode = static_cast<int32_t>(pstFrame->u32SoundMode);
  return RtspServer_SendAPCMFrame(h, s32Stream, static_cast<uint32_t>(s32SampleRate), &f);
}

// Audio codec code of a published stream (5 PCM, 4 AAC), as the running capture produces it.
int32_t GetAudioCodec(void*, int32_t s32Stream) { return MAIN_Audio_GetStreamCodec(s32Stream); }

}  // namespace

int32_t Media_ToPublisherStream(const MEDIA_VIDEO_FRAME_S* pstFrame, RTSPSERVER_VPACK_S* pstPacks, size_t maxPacks,
                                RTSPSERVER_VSTREAM_S* pstOut) {
  if (pstFrame == nullptr || pstOut == nullptr) return -1;
  const MI_VENC_Stream_t* pstStream = pstFrame->pstStream;
  const uint32_t codec = pstFrame->enCodec;
  if (pstStream == nullptr || (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265) ||
      (pstStream->u32PackCount > 0 && pstStream->pstPack == nullptr))
    return -1;
  size_t n = 0;
  // Stops once maxPacks slots are filled; later encoder packs are dropped, and the count returned
  // is the number of slots filled.
  for (MI_U32 i = 0; i < pstStream->u32PackCount && n < maxPacks; ++i) {
    const MI_VENC_Pack_t& p = pstStream->pstPack[i];
    // Skips a pack with no data, or one whose offset is at or past its length, without using a
    // slot.
    if (p.pu8Addr == nullptr || p.u32Offset >= p.u32Len) continue;
    uint32_t type = 0;
    // VideoUnit_Published decides from the codec and the encoder's unit type whether the pack is
    // sent and under which publisher type. A rejected pack also uses no slot.
    if (!VideoUnit_Published(codec, p.stDataType.enH264EType, &type)) continue;
    RTSPSERVER_VPACK_S& q = pstPacks[n++];
    q = RTSPSERVER_VPACK_S{};
    q.pu8Addr = p.pu8Addr + p.u32Offset;
    // Only the bytes after the offset are counted, so a 12-byte pack at offset 2 gives 10.
    q.u32Len = p.u32Len - p.u32Offset;
    q.u64PTS = p.u64PTS;
    q.u32DataNum = 1;
    q.astNalu[0] = RTSPSERVER_NALU_S{type, 0, q.u32Len};
  }
  pstOut->u32Seq = pstStream->u32Seq;
  pstOut->enCodec = codec;
  pstOut->u32PackCount = static_cast<uint32_t>(n);
  pstOut->pstPack = pstPacks;
  return static_cast<int32_t>(n);
}

const MAIN_RTSP_MEDIA_OPS_S* MAIN_Media_PublisherOps() {
  static const MAIN_RTSP_MEDIA_OPS_S kOps{
      [] { return g_s32StopSend.load() != 0 ? 1 : 0; },
      [] { MEDIA_SetFrameSink(nullptr); },
  };
  return &kOps;
}

int32_t MAIN_Media_RegisterPublisher() {
  MEDIA_FRAME_SINK_S sink{};
  sink.pfnSendVFrame = SendVFrame;
  sink.pfnSendAFrame = SendAFrame;
  sink.pfnSendAPCMFrame = SendAPCMFrame;
  sink.pfnSendHdcpNotice = SendHdcpNotice;
  sink.pfnStartStream = StartStream;
  sink.pfnStopStream = StopStream;
  sink.pfnGetAudioCodec = GetAudioCodec;
  // The sink carries the server record as its context, though every callback here ignores it and
  // reads g_stRtspServer directly.
  sink.pPublisher = &g_stRtspServer;
  MEDIA_SetFrameSink(&sink);
  return 0;
}
