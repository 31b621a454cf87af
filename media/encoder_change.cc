// Stream setting changes on a running device: checked, applied to the encoder channel and the
// published stream, and put back when the encoder refuses them.
#include "media/encoder_change.h"

#include <atomic>

#include "config/config.h"
#include "core/log.h"
#include "librtsp/src/main_rtspserver.h"
#include "media/media.h"
#include "media/media_signal.h"

namespace {

struct Stream {
  int32_t chn;
  STREAM_ATTR_S& cfg;
  MEDIA_VENC_ATTR_S& venc;
  int32_t& audioCodec;
  MAIN_RTSP_STREAM_S* rtsp;
  int32_t vencChn;
  int32_t vpePort;
  bool sub() const { return chn == MEDIA_ENC_SUB; }
};

Stream StreamOf(int32_t chn) {
  MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  if (chn == MEDIA_ENC_SUB) {
    return {MEDIA_ENC_SUB, g_stConfigAttr.stSubAttr, m.stSubVencAttr, m.stSubAudioAttr.enAudioCodec, &g_stRtspSubStream,
            m.s32SubVencChn, m.s32SubVpePort};
  }
  return {MEDIA_ENC_MAIN, g_stConfigAttr.stMainAttr, m.stMainVencAttr, m.stMainAudioAttr.enAudioCodec, &g_stRtspMainStream,
          m.s32MainVencChn, m.s32MainVpePort};
}

// Everything a change may write, to put back when the encoder refuses it. Taken word by word:
// the signal path stores sizes and rates while the copy is taken.
struct Kept {
  STREAM_ATTR_S cfg;
  MEDIA_VENC_ATTR_S venc;
  int32_t audioCodec;
  int32_t audio;
  static Kept Take(const Stream& s) {
    Kept k;
    MAIN_CopyWords(k.cfg, s.cfg);
    MAIN_CopyWords(k.venc, s.venc);
    k.audioCodec = MAIN_Load(s.audioCodec);
    k.audio = MAIN_Word(s.rtsp->bAudio).load();
    return k;
  }
  // Whole words: the publisher reads sizes, rates and codecs while the streams run.
  void Restore(const Stream& s) const {
    MAIN_StoreWords(s.cfg, cfg);
    MAIN_StoreWords(s.venc, venc);
    MAIN_Store(s.audioCodec, audioCodec);
    MAIN_Word(s.rtsp->bAudio).store(audio);
  }
};

// The published stream stops and starts through the frame sink.
const MEDIA_ENC_STREAM_OPS_S kPublisherOps = {MEDIA_StopStream, MEDIA_StartStream};
std::atomic<const MEDIA_ENC_STREAM_OPS_S*> s_streamOps{&kPublisherOps};

bool Capturing() { return MAIN_Word(g_stMainServerAttr.bViCapStart).load() == 1; }

// Brings one encoder channel in line with the run-time record. Without a captured signal the
// chain is built from the record at the next lock, so only the stream is restarted. Returns
// 0, or -1 when a step that leaves the stream unusable failed.
int32_t UpdateChannel(const Stream& s, bool recreate, bool restart) {
  MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  MEDIA_VENC_ATTR_S& attr = s.venc;
  const MEDIA_ENC_STREAM_OPS_S& stream = *s_streamOps.load();
  int32_t ret = 0;
  if (recreate || restart) {
    ret = stream.pfnStop(s.chn);
    if (ret != 0) {
      MAIN_LOG("[%s]: MAIN_RtspServer_StopStream failed with %#x!\n", ret);
      if (s.sub()) return -1;
    }
  }
  int32_t failed = 0;
  const bool capturing = Capturing();
  if (s.sub()) {
    // Sub picture: the stored size unless it does not fit the captured picture (the rule of
    // the chain's build at a new signal).
    const STREAM_ATTR_S& cfg = s.cfg;
    bool clamped = false;
    const MEDIA_SIZE_S size =
        capturing ? MAIN_Media_SubSize(MEDIA_SIZE_S{m.stViAttr.u32Width, m.stViAttr.u32Height}, cfg.u32Width,
                                       cfg.u32Height, &clamped)
                  : MEDIA_SIZE_S{cfg.u32Width, cfg.u32Height};
    MAIN_Store(attr.u32Width, size.u32Width);
    MAIN_Store(attr.u32Height, size.u32Height);
    MAIN_LOG(clamped ? "[%s]: 2,stSubVencAttr.u32Height=%d\n" : "[%s]: 1,stSubVencAttr.u32Height=%d\n",
             static_cast<int>(attr.u32Height));
  }
  if (capturing) {
    if (recreate) {
      HI_Media_Venc_Stop(s.vencChn);
      HI_Media_Venc_DestroyChn(s.vencChn);
      if ((ret = HI_Media_Venc_CreateChn(s.vencChn, &attr)) != 0) {
        MAIN_LOG("[%s]: HI_Media_Venc_CreateChn failed with %#x!\n", ret);
        failed = -1;
      } else if ((ret = HI_Media_Venc_Start(s.vencChn)) != 0) {
        MAIN_LOG("[%s]: HI_Media_Venc_Start failed with %#x!\n", ret);
        failed = -1;
      } else {
        // A new encoder channel is bound to its scaler port again.
        HI_Media_Venc_BindVpss(s.vencChn, m.s32VencVpeChn, s.vpePort);
      }
    } else if ((ret = HI_Media_Venc_SetAttr(s.vencChn, &attr)) != 0) {
      MAIN_LOG("[%s]: HI_Media_Venc_SetAttr failed with %#x!\n", ret);
      failed = -1;
    }
    ret = 0;
    if (!s.sub()) {
      const bool interlaced = m.stViAttr.enScanMode == 1;
      if (recreate) {
        MAIN_LOG(interlaced ? "[%s]: 1,MEDIA_VI_SCAN_INTERLACED\n" : "[%s]: 2,MEDIA_VI_SCAN_PROGRESSIVE\n");
      } else {
        MAIN_LOG(interlaced ? "[%s]: 3,MEDIA_VI_SCAN_INTERLACED\n" : "[%s]: 4,MEDIA_VI_SCAN_PROGRESSIVE\n");
      }
      ret = interlaced ? HI_Media_Vpss_SetChannelRes(m.s32VpeChn, s.vencChn, attr.u32Width, attr.u32Height)
                       : HI_Media_Vpss_SetChannelRes(m.s32VpeChn, s.vencChn, m.stViAttr.u32Width, m.stViAttr.u32Height);
    } else {
      ret = HI_Media_Vpss_SetChannelRes(m.s32VpeChn, s.vencChn, attr.u32Width, MAIN_Media_SubPortHeight(attr.u32Height));
    }
    if (ret != 0) MAIN_LOG("[%s]: HI_Media_Vpss_SetChannelRes failed with %#x!\n", ret);
  }
  ret = stream.pfnStart(s.chn);
  if (ret != 0) {
    MAIN_LOG("[%s]: MAIN_RtspServer_StartStream failed with %#x!\n", ret);
    failed = -1;
  }
  return failed;
}

uint32_t FieldValue(const STREAM_ATTR_S& a, MEDIA_ENC_FIELD_E f) {
  switch (f) {
    case MEDIA_FIELD_ENCTYPE: return a.u32Enctype;
    case MEDIA_FIELD_FPS: return a.u32Fps;
    case MEDIA_FIELD_RATECONTROL: return a.u32Ratecontrol;
    case MEDIA_FIELD_BITRATE: return a.u32Videobitrate;
    case MEDIA_FIELD_WIDTH: return a.u32Width;
    case MEDIA_FIELD_HEIGHT: return a.u32Height;
    case MEDIA_FIELD_AUDIOINPUT: return a.u32Audioinput;
    case MEDIA_FIELD_AUDIOCODEC: return a.u32Audiocodec;
    case MEDIA_FIELD_AUDIOFREQ: return a.u32Audiofreq;
    case MEDIA_FIELD_AUDIOBITRATE: return a.u32Audiobitrate;
    case MEDIA_FIELD_AUDIOENABLE: return a.u32Audioenable;
    case MEDIA_FIELD_NONE: break;
  }
  return 0;
}

}  // namespace

void MEDIA_EncSetStreamOps(const MEDIA_ENC_STREAM_OPS_S* ops) {
  s_streamOps.store(ops != nullptr ? ops : &kPublisherOps);
}

STREAM_ATTR_S MEDIA_EncSetting(int32_t chn) {
  STREAM_ATTR_S a;
  MAIN_CopyWords(a, StreamOf(chn).cfg);
  return a;
}

int32_t MEDIA_EncSetAudioInput(uint32_t input) {
  if (!MEDIA_EncValueAllowed(false, MEDIA_FIELD_AUDIOINPUT, input)) {
    MAIN_LOG("[%s]: audio input %u refused\n", input);
    return -1;
  }
  uint32_t& field = g_stConfigAttr.stMainAttr.u32Audioinput;
  if (MAIN_Load(field) == input) return 0;
  MAIN_Store(field, input);
  return 1;
}

MEDIA_ENC_FIELD_E MEDIA_EncCheck(int32_t chn, const STREAM_ATTR_S& want) {
  const STREAM_ATTR_S cur = MEDIA_EncSetting(chn);
  for (int32_t i = MEDIA_FIELD_ENCTYPE; i <= MEDIA_FIELD_AUDIOENABLE; ++i) {
    const auto f = static_cast<MEDIA_ENC_FIELD_E>(i);
    const uint32_t v = FieldValue(want, f);
    if (v != FieldValue(cur, f) && !MEDIA_EncValueAllowed(chn == MEDIA_ENC_SUB, f, v)) return f;
  }
  return MEDIA_FIELD_NONE;
}

int32_t MEDIA_EncChange(int32_t chn, const STREAM_ATTR_S& want, MEDIA_ENC_FIELD_E* penField) {
  const Stream s = StreamOf(chn);
  const MEDIA_ENC_FIELD_E bad = MEDIA_EncCheck(chn, want);
  if (penField != nullptr) *penField = bad;
  if (bad != MEDIA_FIELD_NONE) {
    MAIN_LOG("[%s]: %s stream: %s %u refused\n", s.sub() ? "sub" : "main", MEDIA_EncFieldName(bad),
             FieldValue(want, bad));
    return MEDIA_ENC_REFUSED;
  }
  const Kept before = Kept::Take(s);
  const STREAM_ATTR_S& cur = before.cfg;

  const int32_t codec = want.u32Enctype != 0 ? MEDIA_VENC_H265 : MEDIA_VENC_H264;
  const bool recreate = codec != before.venc.enType;
  bool restart = false;
  const int32_t audio = want.u32Audioenable != 0 ? 1 : 0;
  if (audio != before.audio) {
    MAIN_Word(s.rtsp->bAudio).store(audio);
    restart = true;
  }
  if (want.u32Audiocodec != cur.u32Audiocodec) {
    MAIN_Store(s.audioCodec, want.u32Audiocodec != 0 ? MEDIA_AUDIO_AAC : MEDIA_AUDIO_PCM);
    // The main stream announces its audio anew; the sub stream's publisher takes it as it comes.
    if (!s.sub()) restart = true;
  }
  if (s.sub() && (want.u32Width != cur.u32Width || want.u32Height != cur.u32Height ||
                want.u32Width != before.venc.u32Width || want.u32Height != before.venc.u32Height)) {
    restart = true;
  }
  // Fields the encoder does not take (rate-control choice, audio input, audio rates) are only
  // stored; the encoder is left alone when nothing it uses changes (a repeated setting costs
  // no picture).
  const bool encoderSame = !recreate && !restart && before.venc.u32BitRate == want.u32Videobitrate &&
                           want.u32Fps == cur.u32Fps && before.venc.enRcMode == MEDIA_RC_VBR;
  if (encoderSame) {
    MAIN_StoreWords(s.cfg, want);
    if (MAIN_CONFIG_Update() != 0) MAIN_LOG("[%s]: MAIN_CONFIG_Update failed!\n");
    return MEDIA_ENC_OK;
  }
  MAIN_Store(s.venc.enType, codec);
  MAIN_Store(s.venc.enRcMode, static_cast<int32_t>(MEDIA_RC_VBR));
  MAIN_Store(s.venc.u32BitRate, want.u32Videobitrate);
  if (want.u32Fps != cur.u32Fps) MAIN_Store(s.venc.u32FrameRate, want.u32Fps);
  MAIN_StoreWords(s.cfg, want);

  if (UpdateChannel(s, recreate, restart) != 0) {
    before.Restore(s);
    UpdateChannel(s, recreate, restart);
    return MEDIA_ENC_FAILED;
  }
  if (MAIN_CONFIG_Update() != 0) MAIN_LOG("[%s]: MAIN_CONFIG_Update failed!\n");
  return MEDIA_ENC_OK;
}
