/*
 * Bridges encoder output to the publisher: MAIN_RtspServer_RegisterSink installs a frame sink
 * whose video entry converts each encoder stream into publisher packs and sends it on the given
 * channel. Conversion copies addresses, lengths and timestamps, not payload, so encoder buffers
 * must stay valid until the send returns.
 */
#include "main_rtspserver_sink.h"

#include "main_rtspserver.h"
#include "media/frame_sink.h"

namespace {

constexpr uint32_t kMaxPacks = 16;

int32_t SendVFrame(void* pPublisher, int32_t s32Chn, const MI_VENC_Stream_t* pstStream) {
  RTSPSERVER_VPACK_S packs[kMaxPacks];
  RTSPSERVER_VSTREAM_S st{};
  // A stream with no packs or a null field is not sent and counts as success.
  if (MAIN_RtspServer_ConvertStream(pstStream, packs, kMaxPacks, &st) == 0) return 0;
  return RtspServer_SendVFrame(static_cast<RTSPSERVER_ATTR_S*>(pPublisher), s32Chn, &st);
}

}  // namespace

uint32_t MAIN_RtspServer_ConvertStream(const MI_VENC_Stream_t* in, RTSPSERVER_VPACK_S* packs, uint32_t maxPacks,
                                       RTSPSERVER_VSTREAM_S* out) {
  if (in == nullptr || packs == nullptr || out == nullptr || in->pstPack == nullptr) return 0;
  // Packs beyond maxPacks are dropped: 20 encoder packs with a limit of 16 yield 16.
  const uint32_t n = in->u32PackCount < maxPacks ? in->u32PackCount : maxPacks;
  for (uint32_t i = 0; i < n; ++i) {
    const MI_VENC_Pack_t& p = in->pstPack[i];
    RTSPSERVER_VPACK_S& d = packs[i];
    d = RTSPSERVER_VPACK_S{};
    d.pu8Addr = p.pu8Addr;
    d.u32Len = p.u32Len;
    d.u64PTS = p.u64PTS;
    d.u32DataNum = 1;
    // The H.264 and H.265 type fields share one word.
    d.astNalu[0] = RTSPSERVER_NALU_S{p.stDataType.enH264EType, p.u32Offset,
                                     p.u32Offset <= p.u32Len ? p.u32Len - p.u32Offset : 0};
  }
  *out = RTSPSERVER_VSTREAM_S{in->u32Seq, n, packs};
  // out refers to packs, so packs must outlive any use of out.
  return n;
}

int32_t MAIN_RtspServer_RegisterSink(MAIN_RTSP_SERVER_S* pstServer) {
  // The sink is only installed once the publisher is initialised and exists.
  if (pstServer == nullptr || pstServer->bInit == 0 || pstServer->pstServer == nullptr) return -1;
  MEDIA_FRAME_SINK_S sink{};
  sink.pfnSendVFrame = SendVFrame;
  sink.pfnSendAPCMFrame = MAIN_RtspServer_SinkSendAPCMFrame;
  sink.pfnGetAudioCodec = MAIN_RtspServer_SinkGetAudioCodec;
  sink.pPublisher = pstServer->pstServer;
  // AAC frames go from the AAC thread to the publisher directly (MAIN_Media_Aenc_GetAENCStreamProc).
  MEDIA_SetFrameSink(&sink);
  return 0;
}
