// MI_VENC of the virtual board: the attribute check and the set-up of the software encoders
// (libx264, libx265, MJPEG) for a channel's attributes.
extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/sim/mi_sim_venc_chn.h"

namespace misim::venc {
namespace {

struct PicSize {
  int w;
  int h;
};

PicSize PicOf(const MI_VENC_ChnAttr_t& a) {
  switch (a.stVeAttr.eType) {
    case E_MI_VENC_MODTYPE_H264E:
      return {static_cast<int>(a.stVeAttr.stAttrH264e.u32PicWidth), static_cast<int>(a.stVeAttr.stAttrH264e.u32PicHeight)};
    case E_MI_VENC_MODTYPE_H265E:
      return {static_cast<int>(a.stVeAttr.stAttrH265e.u32PicWidth), static_cast<int>(a.stVeAttr.stAttrH265e.u32PicHeight)};
    default:
      return {static_cast<int>(a.stVeAttr.stAttrJpeg.u32PicWidth), static_cast<int>(a.stVeAttr.stAttrJpeg.u32PicHeight)};
  }
}

bool RcModeFits(MI_U32 type, MI_U32 rc) {
  switch (type) {
    case E_MI_VENC_MODTYPE_H264E:
      return rc == E_MI_VENC_RC_MODE_H264CBR || rc == E_MI_VENC_RC_MODE_H264VBR || rc == E_MI_VENC_RC_MODE_H264FIXQP ||
             rc == E_MI_VENC_RC_MODE_H264AVBR;
    case E_MI_VENC_MODTYPE_H265E:
      return rc == E_MI_VENC_RC_MODE_H265CBR || rc == E_MI_VENC_RC_MODE_H265VBR || rc == E_MI_VENC_RC_MODE_H265FIXQP ||
             rc == E_MI_VENC_RC_MODE_H265AVBR;
    case E_MI_VENC_MODTYPE_JPEGE:
      return rc == E_MI_VENC_RC_MODE_MJPEGFIXQP;
    default:
      return false;
  }
}

// JPEG quality factor (1..100) to the MJPEG quantiser scale (2..31).
int QscaleOf(MI_U32 q) {
  const int v = 2 + static_cast<int>((100 - std::min<MI_U32>(q, 100)) * 29 / 100);
  return std::clamp(v, 2, 31);
}

// The rate buffer starts half full (the encoders' default is 90 %): the first GOP then spends
// about the rate instead of nearly twice it, and the GOP that replay repeats comes sooner.
constexpr const char* kHalfBuffer = "vbv-init=0.5:";

}  // namespace

MI_S32 CheckAttr(const MI_VENC_ChnAttr_t& a) {
  const MI_U32 t = a.stVeAttr.eType;
  if (t != E_MI_VENC_MODTYPE_H264E && t != E_MI_VENC_MODTYPE_H265E && t != E_MI_VENC_MODTYPE_JPEGE)
    return VencErr(MI_ERR_NOT_SUPPORT);
  if (!RcModeFits(t, a.stRcAttr.eRcMode)) return VencErr(MI_ERR_ILLEGAL_PARAM);
  const PicSize p = PicOf(a);
  const MI_U32 maxW = t == E_MI_VENC_MODTYPE_JPEGE ? a.stVeAttr.stAttrJpeg.u32MaxPicWidth : a.stVeAttr.stAttrH264e.u32MaxPicWidth;
  const MI_U32 maxH = t == E_MI_VENC_MODTYPE_JPEGE ? a.stVeAttr.stAttrJpeg.u32MaxPicHeight : a.stVeAttr.stAttrH264e.u32MaxPicHeight;
  if (p.w < 64 || p.h < 64 || p.w > 4096 || p.h > 2304 || (p.w & 1) || (p.h & 1)) return VencErr(MI_ERR_ILLEGAL_PARAM);
  if (static_cast<MI_U32>(p.w) > maxW || static_cast<MI_U32>(p.h) > maxH) return VencErr(MI_ERR_ILLEGAL_PARAM);
  // Frame rate, GOP and bit rate of the rate control.
  const MI_VENC_RcAttr_t& rc = a.stRcAttr;
  MI_U32 num = 0, den = 0;
  switch (rc.eRcMode) {
    case E_MI_VENC_RC_MODE_H264CBR:
    case E_MI_VENC_RC_MODE_H265CBR:
      num = rc.stAttrH264Cbr.u32SrcFrmRateNum;
      den = rc.stAttrH264Cbr.u32SrcFrmRateDen;
      if (rc.stAttrH264Cbr.u32BitRate < 8000 || rc.stAttrH264Cbr.u32Gop == 0) return VencErr(MI_ERR_ILLEGAL_PARAM);
      break;
    case E_MI_VENC_RC_MODE_H264VBR:
    case E_MI_VENC_RC_MODE_H265VBR:
    case E_MI_VENC_RC_MODE_H264AVBR:
    case E_MI_VENC_RC_MODE_H265AVBR:
      num = rc.stAttrH264Vbr.u32SrcFrmRateNum;
      den = rc.stAttrH264Vbr.u32SrcFrmRateDen;
      if (rc.stAttrH264Vbr.u32MaxBitRate < 8000 || rc.stAttrH264Vbr.u32Gop == 0) return VencErr(MI_ERR_ILLEGAL_PARAM);
      break;
    case E_MI_VENC_RC_MODE_H264FIXQP:
    case E_MI_VENC_RC_MODE_H265FIXQP:
      num = rc.stAttrH264FixQp.u32SrcFrmRateNum;
      den = rc.stAttrH264FixQp.u32SrcFrmRateDen;
      if (rc.stAttrH264FixQp.u32Gop == 0 || rc.stAttrH264FixQp.u32IQp > 51 || rc.stAttrH264FixQp.u32PQp > 51)
        return VencErr(MI_ERR_ILLEGAL_PARAM);
      break;
    case E_MI_VENC_RC_MODE_MJPEGFIXQP:
      num = rc.stAttrMjpegFixQp.u32SrcFrmRateNum;
      den = rc.stAttrMjpegFixQp.u32SrcFrmRateDen;
      if (rc.stAttrMjpegFixQp.u32Qfactor == 0 || rc.stAttrMjpegFixQp.u32Qfactor > 100) return VencErr(MI_ERR_ILLEGAL_PARAM);
      break;
    default:
      return VencErr(MI_ERR_ILLEGAL_PARAM);
  }
  if (num == 0 || den == 0 || num / den > 240) return VencErr(MI_ERR_ILLEGAL_PARAM);
  return MI_SUCCESS;
}

bool OpenCodec(VencChn& c, const MI_VENC_ChnAttr_t& a, const MI_VENC_ParamJpeg_t& jpeg) {
  c.CloseCodec();
  const MI_U32 t = a.stVeAttr.eType;
  const char* name = t == E_MI_VENC_MODTYPE_H264E ? "libx264" : t == E_MI_VENC_MODTYPE_H265E ? "libx265" : "mjpeg";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) return false;
  const PicSize p = PicOf(a);
  const MI_VENC_RcAttr_t& rc = a.stRcAttr;
  ctx->width = p.w;
  ctx->height = p.h;
  ctx->max_b_frames = 0;
  ctx->pix_fmt = t == E_MI_VENC_MODTYPE_JPEGE ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  // Several threads only for large pictures; small channels keep one.
  ctx->thread_count = (p.w * p.h >= 1280 * 720) ? 2 : 1;
  std::string x26xParams;
  MI_U32 fpsNum = 60, fpsDen = 1, gop = 60;
  switch (rc.eRcMode) {
    case E_MI_VENC_RC_MODE_H264CBR:
    case E_MI_VENC_RC_MODE_H265CBR: {
      const MI_VENC_AttrCbr_t& r = rc.stAttrH264Cbr;
      fpsNum = r.u32SrcFrmRateNum;
      fpsDen = r.u32SrcFrmRateDen;
      gop = r.u32Gop;
      const MI_U32 stat = std::max<MI_U32>(r.u32StatTime, 1);
      ctx->bit_rate = r.u32BitRate;
      ctx->rc_max_rate = r.u32BitRate;
      ctx->rc_min_rate = t == E_MI_VENC_MODTYPE_H264E ? 0 : r.u32BitRate;
      ctx->rc_buffer_size = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(r.u32BitRate) * stat, INT32_MAX));
      // The whole QP range, as the SoC's rate control has it (libavcodec's default stops at 31,
      // and a low rate then could not be met).
      ctx->qmax = 51;
      x26xParams += kHalfBuffer;
      if (t == E_MI_VENC_MODTYPE_H265E) x26xParams += "strict-cbr=1:";
      break;
    }
    case E_MI_VENC_RC_MODE_H264VBR:
    case E_MI_VENC_RC_MODE_H265VBR:
    case E_MI_VENC_RC_MODE_H264AVBR:
    case E_MI_VENC_RC_MODE_H265AVBR: {
      // Quality-driven with a ceiling: the QP range sets the quality, the maximum bit rate
      // caps it (the ceiling wins over the largest QP, as on the SoC).
      const MI_VENC_AttrVbr_t& r = rc.stAttrH264Vbr;
      fpsNum = r.u32SrcFrmRateNum;
      fpsDen = r.u32SrcFrmRateDen;
      gop = r.u32Gop;
      const MI_U32 stat = std::max<MI_U32>(r.u32StatTime, 1);
      const MI_U32 minQp = std::min<MI_U32>(r.u32MinQp, 51);
      const MI_U32 maxQp = std::clamp<MI_U32>(r.u32MaxQp, minQp, 51);
      ctx->rc_max_rate = r.u32MaxBitRate;
      ctx->rc_buffer_size = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(r.u32MaxBitRate) * stat, INT32_MAX));
      ctx->qmin = static_cast<int>(minQp);
      ctx->qmax = 51;
      x26xParams += kHalfBuffer;
      // The software encoder's rate factor sits a little above the SoC's largest QP (its
      // scale differs); the ceiling and the smallest QP are the SoC's.
      const double crf = std::clamp(static_cast<double>(maxQp) + 6.0, 18.0, 30.0);
      av_opt_set_double(ctx->priv_data, "crf", crf, 0);
      break;
    }
    case E_MI_VENC_RC_MODE_H264FIXQP:
    case E_MI_VENC_RC_MODE_H265FIXQP: {
      const MI_VENC_AttrFixQp_t& r = rc.stAttrH264FixQp;
      fpsNum = r.u32SrcFrmRateNum;
      fpsDen = r.u32SrcFrmRateDen;
      gop = r.u32Gop;
      if (t == E_MI_VENC_MODTYPE_H264E) {
        av_opt_set_int(ctx->priv_data, "qp", r.u32PQp, 0);
        // I pictures at their own QP: the encoder derives it from the I/P ratio.
        ctx->i_quant_factor = static_cast<float>(1.0 / std::pow(2.0, (static_cast<double>(r.u32PQp) - r.u32IQp) / 6.0));
      } else {
        char buf[96];
        std::snprintf(buf, sizeof buf, "qp=%u:ipratio=%.3f:", r.u32PQp,
                      std::pow(2.0, (static_cast<double>(r.u32PQp) - r.u32IQp) / 6.0));
        x26xParams += buf;
      }
      break;
    }
    case E_MI_VENC_RC_MODE_MJPEGFIXQP: {
      const MI_VENC_AttrMjpegFixQp_t& r = rc.stAttrMjpegFixQp;
      fpsNum = r.u32SrcFrmRateNum;
      fpsDen = r.u32SrcFrmRateDen;
      gop = 1;
      ctx->flags |= AV_CODEC_FLAG_QSCALE;
      ctx->global_quality = FF_QP2LAMBDA * QscaleOf(jpeg.u32Qfactor ? jpeg.u32Qfactor : r.u32Qfactor);
      ctx->color_range = AVCOL_RANGE_JPEG;
      break;
    }
    default:
      break;
  }
  // The rate one GOP must hold: a hardware encoder's rate control meets it over its statistics
  // time; the replayed GOP must meet it exactly, since it repeats for as long as the setting.
  c.codec = t;
  c.gopTarget = 0;
  if (fpsNum != 0) {
    const bool cbr = rc.eRcMode == E_MI_VENC_RC_MODE_H264CBR || rc.eRcMode == E_MI_VENC_RC_MODE_H265CBR;
    const bool vbr = rc.eRcMode == E_MI_VENC_RC_MODE_H264VBR || rc.eRcMode == E_MI_VENC_RC_MODE_H265VBR ||
                     rc.eRcMode == E_MI_VENC_RC_MODE_H264AVBR || rc.eRcMode == E_MI_VENC_RC_MODE_H265AVBR;
    const uint64_t bps = cbr ? rc.stAttrH264Cbr.u32BitRate : vbr ? rc.stAttrH264Vbr.u32MaxBitRate : 0;
    c.gopTarget = bps / 8 * gop * fpsDen / fpsNum;
    c.gopCeiling = vbr;
  }
  ctx->time_base = AVRational{static_cast<int>(fpsDen), static_cast<int>(fpsNum)};
  ctx->framerate = AVRational{static_cast<int>(fpsNum), static_cast<int>(fpsDen)};
  ctx->gop_size = static_cast<int>(gop);
  ctx->keyint_min = static_cast<int>(gop);
  if (t == E_MI_VENC_MODTYPE_H264E) {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    // Key frames only at the GOP distance, never at scene changes.
    av_opt_set(ctx->priv_data, "x264-params", (x26xParams + "scenecut=0:repeat-headers=1").c_str(), 0);
    if (rc.eRcMode == E_MI_VENC_RC_MODE_H264CBR) av_opt_set(ctx->priv_data, "nal-hrd", "cbr", 0);
  } else if (t == E_MI_VENC_MODTYPE_H265E) {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    char buf[400];
    // Fastest analysis the encoder offers on top of its fastest preset: the virtual board
    // must keep real time on a PC, picture quality comes second.
    std::snprintf(buf, sizeof buf,
                  "log-level=error:scenecut=0:open-gop=0:repeat-headers=1:keyint=%u:min-keyint=%u:frame-threads=%d:pools=%d:"
                  "rd=1:max-merge=1:early-skip=1:rskip=1:fast-intra=1:rdoq-level=0:psy-rd=0:psy-rdoq=0:sao=0:"
                  "aq-mode=0:ref=1:signhide=0:tu-intra-depth=1:tu-inter-depth=1",
                  gop, gop, p.w * p.h > 1280 * 720 ? 2 : 1, ctx->thread_count);
    x26xParams += buf;
    av_opt_set(ctx->priv_data, "x265-params", x26xParams.c_str(), 0);
    // A requested key frame is an IDR picture, as on the SoC.
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return false;
  }
  c.ctx = ctx;
  c.frame = av_frame_alloc();
  c.pkt = av_packet_alloc();
  c.frame->format = ctx->pix_fmt;
  c.frame->width = p.w;
  c.frame->height = p.h;
  if (av_frame_get_buffer(c.frame, 32) < 0) return false;
  c.nextPts = 0;
  return true;
}

}  // namespace misim::venc
