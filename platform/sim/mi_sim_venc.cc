// MI_VENC of the virtual board: H.264 (libx264), H.265 (libx265) and JPEG (MJPEG) encoders
// through libavcodec, one encoder thread per channel.
//
// A hardware encoder keeps real time at any setting; a PC does not at 1080p60 H.265. In replay
// mode (the default on the virtual board) an H.264/H.265 channel encodes live only until it
// holds one whole GOP coded at its current setting (its first), then answers every further picture with the next picture of that GOP, stamped with
// the live capture time; a key-frame request or a channel reset goes back to the GOP's key
// frame. Any change of the channel's attributes or of the picture size records anew. Coded
// GOPs are kept per channel and setting, so a replug at a known timing replays at once.
// Live mode encodes every picture (for latency measurements: the picture's own time stamp is
// then the live one).
//
// Pictures reach a channel through its binding. A channel holds at most two pictures waiting
// for the encoder; a picture that finds the queue full is dropped and counted, so the chain
// stays in real time when the PC cannot keep up. Encoded pictures wait as streams (at most
// the SetMaxStreamCnt number) until the program reads and releases them.
#include <pthread.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "platform/mi_venc.h"
#include "platform/sim/mi_sim.h"
#include "platform/sim/mi_sim_internal.h"
#include "platform/sim/replay_cache.h"
#include "platform/video_unit.h"

namespace misim {
namespace {

constexpr MI_S32 VencErr(MI_U32 code) { return MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, code); }
constexpr MI_U32 kMaxChn = 16;
constexpr size_t kInputDepth = 2;

struct PackInfo {
  size_t off;
  size_t len;
  MI_U32 type;
};

struct EncodedStream {
  std::vector<uint8_t> data;
  std::vector<PackInfo> packs;
  uint64_t ptsUs = 0;
  uint32_t seq = 0;
  bool key = false;
};

// One coded GOP, key frame first, as replay hands it out again.
using CyclePtr = std::shared_ptr<const std::vector<EncodedStream>>;
enum class RecordState { kOff, kWarmUp, kRecording, kTooLong };

// A GOP longer than this (pictures or bytes) is not recorded: the channel stays live.
constexpr size_t kMaxCyclePictures = 600;
constexpr size_t kMaxCycleBytes = 24u << 20;
// Coded GOPs kept for later channels at the same setting (the least recently used goes first):
// enough for the settings a board is switched between (a GOP of 1080p60 at 20 Mbit/s is about
// 2.5 MiB), within a memory budget.
constexpr size_t kMaxCachedCycles = 32;
constexpr size_t kMaxCachedBytes = 48u << 20;

MI_U32 DevOf(const MI_VENC_ChnAttr_t& a) { return a.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE ? 1 : 0; }

struct VencChn {
  explicit VencChn(MI_U32 c) : chn(c) {}
  ~VencChn() {
    // A channel still alive at process exit: end its encoder thread first.
    if (worker.joinable()) {
      {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
      }
      inCv.notify_all();
      worker.join();
    }
    CloseCodec();
  }

  const MI_U32 chn;
  std::mutex m;
  std::condition_variable inCv;   // picture queued or stop
  std::condition_variable outCv;  // stream queued
  MI_VENC_ChnAttr_t attr{};
  MI_VENC_ParamJpeg_t jpeg{};
  bool attrDirty = true;
  bool idrRequest = false;
  bool recv = false;
  int32_t recvLeft = -1;  // pictures still to take; -1 without limit
  MI_U32 maxStreams = 3;
  std::deque<FramePtr> in;
  std::deque<EncodedStream> out;
  bool outstanding = false;  // a stream was read and not yet released
  bool replaying = false;    // the last stream came from a recorded GOP
  bool stop = false;
  int efd = -1;
  std::thread worker;
  uint32_t seq = 0;
  VencStats stats{};

  // Encoder state: touched only by the worker thread.
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  SwsContext* sws = nullptr;
  int64_t nextPts = 0;
  uint64_t ptsMap[64] = {};
  std::vector<uint8_t> paramSets;  // last VPS/SPS/PPS, each with its start code

  // Replay state: touched only by the worker thread.
  std::string cycleKey;        // setting and picture size the state below belongs to
  CyclePtr cycle;              // the coded GOP being replayed, or null while encoding live
  size_t cyclePos = 0;         // next picture of the cycle
  RecordState rec = RecordState::kOff;
  uint32_t keysSeen = 0;       // key frames since the recording began to wait (the first starts it)
  size_t recBytes = 0;
  std::vector<EncodedStream> recorded;
  // What one GOP carries at the channel's rate control (bytes the publisher sends): the set
  // rate over the GOP's duration; in VBR a ceiling, in CBR the aim. 0: no rate to hold.
  uint64_t gopTarget = 0;
  bool gopCeiling = false;
  MI_U32 codec = 0;
  uint32_t recordTries = 0;            // GOPs recorded for the current setting
  std::vector<EncodedStream> closest;  // the one nearest the rate so far
  uint64_t closestMiss = UINT64_MAX;

  void CloseCodec() {
    const bool open = ctx != nullptr;
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    sws_freeContext(sws);
    sws = nullptr;
    // A hardware encoder's buffers live in the SoC's media memory, not in the application's
    // heap. The software encoder just freed tens of megabytes of picture buffers, which the
    // allocator would keep in the arena of whichever thread freed them, so that every chain
    // restart (plug, settings change) could leave another arena full: hand the free pages back,
    // so the process's resident memory stays what the application holds.
    if (open) malloc_trim(0);
  }
};

std::mutex g_vencMutex;
std::map<MI_U32, std::shared_ptr<VencChn>> g_venc;
std::map<MI_U32, int> g_fetchFds;  // descriptors handed out by MI_VENC_GetFd

std::shared_ptr<VencChn> Find(MI_U32 chn) {
  std::lock_guard<std::mutex> lock(g_vencMutex);
  auto it = g_venc.find(chn);
  return it == g_venc.end() ? nullptr : it->second;
}

void DrainFd(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
  }
}

// --- replay cache and mode ------------------------------------------------------------------

std::mutex g_cacheMutex;
ReplayCache<std::vector<EncodedStream>> g_cycleCache(kMaxCachedCycles, kMaxCachedBytes);  // g_cacheMutex
std::atomic<int> g_mode{static_cast<int>(VencMode::kAuto)};

CyclePtr CacheFind(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  return g_cycleCache.Find(key);
}

void CacheStore(const std::string& key, CyclePtr cycle) {
  size_t bytes = 0;
  for (const EncodedStream& s : *cycle) bytes += s.data.size() + s.packs.size() * sizeof(PackInfo);
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cycleCache.Store(key, std::move(cycle), bytes);
}

// Replay unless live encoding was asked for. Outside a virtual board (unit tests, benchmarks)
// the automatic choice is live; in a device that boardsim started (ENCODER_ROOT is set),
// replay unless ".boardsim/venc_mode" under the board root says "live". Read whenever a
// channel meets a new setting.
bool ReplayWanted() {
  const auto mode = static_cast<VencMode>(g_mode.load());
  if (mode != VencMode::kAuto) return mode == VencMode::kReplay;
  const char* board = std::getenv("ENCODER_ROOT");
  if (board == nullptr || *board == '\0') return false;
  std::ifstream f(platform::BoardPath(kVencModeFile));
  std::string word;
  if (f >> word) return word != "live";
  return true;
}

// Everything that shapes the coded pictures of a channel.
std::string CycleKeyOf(MI_U32 chn, const MI_VENC_ChnAttr_t& a, const MI_VENC_ParamJpeg_t& jpeg, int w, int h) {
  std::string k(reinterpret_cast<const char*>(&chn), sizeof chn);
  k.append(reinterpret_cast<const char*>(&a), sizeof a);
  k.append(reinterpret_cast<const char*>(&jpeg), sizeof jpeg);
  k.append(reinterpret_cast<const char*>(&w), sizeof w);
  k.append(reinterpret_cast<const char*>(&h), sizeof h);
  return k;
}

// --- codec set-up -------------------------------------------------------------------------------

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

// JPEG quality factor (1..100) to the MJPEG quantiser scale (2..31).
int QscaleOf(MI_U32 q) {
  const int v = 2 + static_cast<int>((100 - std::min<MI_U32>(q, 100)) * 29 / 100);
  return std::clamp(v, 2, 31);
}

// The rate buffer starts half full (the encoders' default is 90 %): the first GOP then spends
// about the rate instead of nearly twice it, and the GOP that replay repeats comes sooner.
constexpr const char* kHalfBuffer = "vbv-init=0.5:";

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

// --- cutting a coded picture into packs --------------------------------------------------------

// The unit table's codec code of an encoder type.
uint32_t UnitCodec(MI_U32 codec) { return codec == E_MI_VENC_MODTYPE_H265E ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264; }

MI_U32 NalType(MI_U32 codec, const uint8_t* nal) { return VideoUnit_Type(UnitCodec(codec), nal); }

bool IsParamSet(MI_U32 codec, MI_U32 t) { return VideoUnit_IsParamSet(VideoUnit_Kind(UnitCodec(codec), t)); }

// Informational units the SoC does not emit (encoder banners, delimiters).
bool IsDropped(MI_U32 codec, MI_U32 t) { return VideoUnit_IsInformational(VideoUnit_Kind(UnitCodec(codec), t)); }

void AppendNal(EncodedStream& s, const uint8_t* nal, size_t len, MI_U32 type) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  const size_t off = s.data.size();
  s.data.insert(s.data.end(), kStart, kStart + 4);
  s.data.insert(s.data.end(), nal, nal + len);
  s.packs.push_back({off, len + 4, type});
}

void CutPacket(VencChn& c, MI_U32 codec, const uint8_t* d, size_t n, EncodedStream& s) {
  // Start codes.
  std::vector<std::pair<size_t, size_t>> nals;  // payload offset, length
  size_t i = 0;
  size_t cur = SIZE_MAX;
  while (i + 3 <= n) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (cur != SIZE_MAX) {
        size_t end = i;
        while (end > cur && d[end - 1] == 0) --end;  // trailing zero of a 4-byte start code
        nals.emplace_back(cur, end - cur);
      }
      cur = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (cur != SIZE_MAX && cur < n) nals.emplace_back(cur, n - cur);
  bool sawParams = false;
  std::vector<uint8_t> params;
  EncodedStream body;
  for (const auto& [off, len] : nals) {
    if (len == 0) continue;
    const MI_U32 t = NalType(codec, d + off);
    if (IsDropped(codec, t)) continue;
    if (IsParamSet(codec, t)) {
      sawParams = true;
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      params.insert(params.end(), kStart, kStart + 4);
      params.insert(params.end(), d + off, d + off + len);
      AppendNal(s, d + off, len, t);
    } else {
      AppendNal(body, d + off, len, t);
    }
  }
  if (sawParams) {
    c.paramSets = params;
  } else if (s.key && !c.paramSets.empty()) {
    // Every key frame goes out behind its parameter sets.
    const uint8_t* p = c.paramSets.data();
    const size_t pn = c.paramSets.size();
    size_t k = 0;
    while (k + 4 <= pn) {
      size_t next = k + 4;
      while (next + 4 <= pn && !(p[next] == 0 && p[next + 1] == 0 && p[next + 2] == 0 && p[next + 3] == 1)) ++next;
      if (next + 4 > pn) next = pn;
      AppendNal(s, p + k + 4, next - k - 4, NalType(codec, p + k + 4));
      k = next;
    }
  }
  for (const PackInfo& pk : body.packs) {
    const size_t off = s.data.size();
    s.data.insert(s.data.end(), body.data.begin() + static_cast<ptrdiff_t>(pk.off),
                  body.data.begin() + static_cast<ptrdiff_t>(pk.off + pk.len));
    s.packs.push_back({off, pk.len, pk.type});
  }
}

// --- encoder thread -----------------------------------------------------------------------------

void Publish(VencChn& c, EncodedStream&& s, bool replayed = false) {
  std::lock_guard<std::mutex> lock(c.m);
  c.replaying = replayed;
  if (c.out.size() >= c.maxStreams) {
    ++c.stats.u64DroppedOutput;
    return;
  }
  s.seq = c.seq++;
  c.out.push_back(std::move(s));
  ++c.stats.u64Encoded;
  const uint64_t one = 1;
  if (write(c.efd, &one, sizeof one) < 0) {
    // The counter cannot overflow with a handful of streams; nothing to do.
  }
  c.outCv.notify_all();
}

// Publishes one picture of the replay cycle, stamped with the live capture time.
void PublishFromCycle(VencChn& c, uint64_t ptsUs) {
  const EncodedStream& src = (*c.cycle)[c.cyclePos];
  c.cyclePos = (c.cyclePos + 1) % c.cycle->size();
  EncodedStream s;
  s.data = src.data;
  s.packs = src.packs;
  s.key = src.key;
  s.ptsUs = ptsUs;
  Publish(c, std::move(s), true);
}

// Bytes of a coded GOP that the publisher sends (filler units are not sent).
uint64_t SentBytes(MI_U32 codec, const std::vector<EncodedStream>& gop) {
  const MI_U32 filler = codec == E_MI_VENC_MODTYPE_H265E ? 38 : 12;
  uint64_t n = 0;
  for (const EncodedStream& p : gop) {
    for (const PackInfo& k : p.packs) {
      if (k.type != filler) n += k.len;
    }
  }
  return n;
}

// Whether the GOP just recorded holds the channel's rate: within 3 % of the CBR rate, at most
// 3 % above the VBR ceiling. The encoders' rate buffer needs a GOP or two to settle after the
// start (their first GOP may spend much more or less than the rate); a hardware encoder evens
// that out over its first seconds, a replayed GOP would repeat it for good. A GOP that misses
// is kept if it is the nearest yet; after kMaxRecordTries GOPs the nearest is taken (the
// recorded GOP is then emptied): a CBR encoder that cannot spend the rate on simple pictures
// sends less, as on the SoC, whose filler units are not sent.
constexpr uint32_t kMaxRecordTries = 5;
bool GopHoldsRate(VencChn& c) {
  if (c.gopTarget == 0 || c.recorded.empty()) return true;
  const uint64_t bytes = SentBytes(c.codec, c.recorded);
  const uint64_t over = bytes > c.gopTarget ? bytes - c.gopTarget : 0;
  const uint64_t miss = c.gopCeiling ? over : std::max(over, c.gopTarget - std::min(bytes, c.gopTarget));
  if (miss * 100 <= c.gopTarget * 3) return true;
  if (miss < c.closestMiss) {
    c.closestMiss = miss;
    c.closest = std::move(c.recorded);
    c.recorded.clear();
  }
  if (++c.recordTries < kMaxRecordTries) return false;
  c.recorded.clear();
  return true;
}

// A live-coded picture on its way out: while a replay recording runs it is kept, and the key
// frame that closes the recorded GOP is replaced by the GOP's own first picture, so the
// pictures that follow (replayed ones) refer to what the decoder has.
void Emit(VencChn& c, EncodedStream&& s) {
  switch (c.rec) {
    case RecordState::kWarmUp:
      if (s.key && ++c.keysSeen >= 1) {
        c.rec = RecordState::kRecording;
        c.recorded.clear();
        c.recBytes = 0;
      }
      break;
    case RecordState::kRecording:
      if (s.key && !GopHoldsRate(c)) {
        // This GOP missed the rate (the encoder's buffer was still settling after the start):
        // the key frame begins the next one.
        c.recorded.clear();
        c.recBytes = 0;
        break;
      }
      if (s.key) {
        if (c.recorded.empty()) c.recorded.swap(c.closest);  // none held it: the nearest
        c.closest.clear();
        c.closestMiss = UINT64_MAX;
        auto cycle = std::make_shared<std::vector<EncodedStream>>(std::move(c.recorded));
        c.recorded.clear();
        c.rec = RecordState::kOff;
        CacheStore(c.cycleKey, cycle);
        c.cycle = std::move(cycle);
        c.cyclePos = 0;
        c.CloseCodec();  // replay needs no encoder
        PublishFromCycle(c, s.ptsUs);
        return;
      }
      break;
    default:
      break;
  }
  if (c.rec == RecordState::kRecording) {
    c.recBytes += s.data.size();
    if (c.recorded.size() >= kMaxCyclePictures || c.recBytes > kMaxCycleBytes) {
      c.rec = RecordState::kTooLong;
      c.recorded.clear();
      c.recorded.shrink_to_fit();
    } else {
      EncodedStream copy;
      copy.data = s.data;
      copy.packs = s.packs;
      copy.key = s.key;
      c.recorded.push_back(std::move(copy));
    }
  }
  Publish(c, std::move(s));
}

void EncodeOne(VencChn& c, const FramePtr& f, const MI_VENC_ChnAttr_t& a, bool forceIdr) {
  const MI_U32 codec = a.stVeAttr.eType;
  AVFrame* fr = c.frame;
  if (av_frame_make_writable(fr) < 0) return;
  if (f->w == fr->width && f->h == fr->height) {
    const int cw = (f->w + 1) / 2;
    for (int y = 0; y < f->h; ++y) std::memcpy(fr->data[0] + static_cast<ptrdiff_t>(y) * fr->linesize[0], f->Y() + static_cast<ptrdiff_t>(y) * f->w, f->w);
    for (int y = 0; y < (f->h + 1) / 2; ++y) {
      std::memcpy(fr->data[1] + static_cast<ptrdiff_t>(y) * fr->linesize[1], f->U() + static_cast<ptrdiff_t>(y) * cw, cw);
      std::memcpy(fr->data[2] + static_cast<ptrdiff_t>(y) * fr->linesize[2], f->V() + static_cast<ptrdiff_t>(y) * cw, cw);
    }
  } else {
    // The scaler port and the encoder picture disagree (a size change in flight): fit it.
    c.sws = sws_getCachedContext(c.sws, f->w, f->h, AV_PIX_FMT_YUV420P, fr->width, fr->height, AV_PIX_FMT_YUV420P,
                                 SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (c.sws == nullptr) return;
    const uint8_t* sp[3] = {f->Y(), f->U(), f->V()};
    const int ss[3] = {f->w, (f->w + 1) / 2, (f->w + 1) / 2};
    sws_scale(c.sws, sp, ss, 0, f->h, fr->data, fr->linesize);
  }
  fr->pts = c.nextPts++;
  fr->pict_type = forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (codec == E_MI_VENC_MODTYPE_JPEGE) fr->quality = c.ctx->global_quality;
  c.ptsMap[fr->pts & 63] = f->captureUs;
  if (avcodec_send_frame(c.ctx, fr) < 0) return;
  for (;;) {
    const int r = avcodec_receive_packet(c.ctx, c.pkt);
    if (r < 0) break;
    EncodedStream s;
    s.ptsUs = c.ptsMap[c.pkt->pts & 63];
    s.key = (c.pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (codec == E_MI_VENC_MODTYPE_JPEGE) {
      s.data.assign(c.pkt->data, c.pkt->data + c.pkt->size);
      s.packs.push_back({0, static_cast<size_t>(c.pkt->size), E_MI_VENC_JPEGE_PACK_ECS});
      s.key = true;
    } else {
      CutPacket(c, codec, c.pkt->data, static_cast<size_t>(c.pkt->size), s);
    }
    av_packet_unref(c.pkt);
    if (!s.packs.empty()) Emit(c, std::move(s));
    if (c.ctx == nullptr) break;  // the recording closed: the encoder is gone
  }
}

void WorkerLoop(VencChn* c) {
  char name[16];
  std::snprintf(name, sizeof name, "venc_enc%u", c->chn);
  pthread_setname_np(pthread_self(), name);
  RaiseUnitThreadPriority();
  for (;;) {
    FramePtr f;
    MI_VENC_ChnAttr_t attr{};
    MI_VENC_ParamJpeg_t jpeg{};
    bool reopen = false;
    bool dirty = false;
    bool idr = false;
    {
      std::unique_lock<std::mutex> lock(c->m);
      c->inCv.wait(lock, [&] { return c->stop || !c->in.empty(); });
      if (c->stop) return;
      f = c->in.front();
      c->in.pop_front();
      if (c->out.size() >= c->maxStreams) {
        // No slot for the result: drop before spending the encoding time.
        ++c->stats.u64DroppedOutput;
        continue;
      }
      dirty = c->attrDirty;
      reopen = dirty || c->ctx == nullptr;
      c->attrDirty = false;
      idr = c->idrRequest;
      c->idrRequest = false;
      attr = c->attr;
      jpeg = c->jpeg;
    }
    if (attr.stVeAttr.eType != E_MI_VENC_MODTYPE_JPEGE) {
      const std::string key = CycleKeyOf(c->chn, attr, jpeg, f->w, f->h);
      if (key != c->cycleKey) {
        // A new setting or picture size: replay what is known for it, or record it.
        const bool replay = ReplayWanted();
        c->cycleKey = key;
        c->cycle = replay ? CacheFind(key) : nullptr;
        c->cyclePos = 0;
        c->recorded.clear();
        c->closest.clear();
        c->closestMiss = UINT64_MAX;
        c->recordTries = 0;
        c->keysSeen = 0;
        c->rec = replay && !c->cycle ? RecordState::kWarmUp : RecordState::kOff;
        if (c->cycle) c->CloseCodec();
        else if (replay) reopen = true;
      }
      if (c->cycle) {
        // A reset or a key-frame request starts again at the key frame.
        if (dirty || idr) c->cyclePos = 0;
        PublishFromCycle(*c, f->captureUs);
        continue;
      }
      if (reopen && c->rec == RecordState::kRecording) c->rec = RecordState::kWarmUp;
      if (reopen && c->rec == RecordState::kWarmUp) c->keysSeen = 0;
      // A key frame in the middle would cut the recorded GOP short; the GOP's own one follows.
      if (c->rec == RecordState::kRecording) idr = false;
    }
    if (reopen && !OpenCodec(*c, attr, jpeg)) {
      std::fprintf(stderr, "venc%u: encoder open failed\n", c->chn);
      c->CloseCodec();
      continue;
    }
    EncodeOne(*c, f, attr, idr && !reopen);
  }
}

void StopWorker(VencChn& c) {
  {
    std::lock_guard<std::mutex> lock(c.m);
    c.stop = true;
  }
  c.inCv.notify_all();
  if (c.worker.joinable()) c.worker.join();
}

}  // namespace

bool VencWants(MI_U32 dev, MI_U32 chn, bool countDrops) {
  std::shared_ptr<VencChn> c = Find(chn);
  if (!c) return false;
  std::lock_guard<std::mutex> lock(c->m);
  if (DevOf(c->attr) != dev || !c->recv || c->recvLeft == 0) return false;
  if (c->in.size() >= kInputDepth) {
    if (countDrops) ++c->stats.u64DroppedInput;
    return false;
  }
  return true;
}

void VencInput(MI_U32 dev, MI_U32 chn, const FramePtr& frame) {
  std::shared_ptr<VencChn> c = Find(chn);
  if (!c) return;
  {
    std::lock_guard<std::mutex> lock(c->m);
    if (DevOf(c->attr) != dev || !c->recv || c->recvLeft == 0) return;
    if (c->in.size() >= kInputDepth) {
      ++c->stats.u64DroppedInput;
      return;
    }
    c->in.push_back(frame);
    ++c->stats.u64Received;
    if (c->recvLeft > 0) --c->recvLeft;
  }
  c->inCv.notify_one();
}

void SetVencMode(VencMode mode) { g_mode.store(static_cast<int>(mode)); }

void ClearVencReplayCache() {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cycleCache.Clear();
}

bool VencReplaying(uint32_t chn) {
  std::shared_ptr<VencChn> c = Find(chn);
  if (!c) return false;
  std::lock_guard<std::mutex> lock(c->m);
  return c->replaying;
}

int VencDupFd(MI_U32 chn) {
  std::shared_ptr<VencChn> c = Find(chn);
  if (!c) return -1;
  return fcntl(c->efd, F_DUPFD_CLOEXEC, 0);
}

bool GetVencStats(uint32_t chn, VencStats* stats) {
  std::shared_ptr<VencChn> c = Find(chn);
  if (!c || stats == nullptr) return false;
  std::lock_guard<std::mutex> lock(c->m);
  *stats = c->stats;
  return true;
}

}  // namespace misim

using namespace misim;

MI_S32 MI_VENC_CreateChn(MI_VENC_CHN VeChn, const MI_VENC_ChnAttr_t* pstAttr) {
  CountCall();
  if (VeChn >= kMaxChn) return VencErr(MI_ERR_ILLEGAL_CHNID);
  if (pstAttr == nullptr) return VencErr(MI_ERR_NULL_PTR);
  if (!SysReady()) return VencErr(MI_ERR_SYS_NOTREADY);
  const MI_S32 chk = CheckAttr(*pstAttr);
  if (chk != MI_SUCCESS) return chk;
  static const bool s_quiet = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)s_quiet;
  std::lock_guard<std::mutex> lock(g_vencMutex);
  if (g_venc.count(VeChn)) return VencErr(MI_ERR_EXIST);
  auto c = std::make_shared<VencChn>(VeChn);
  c->attr = *pstAttr;
  c->efd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->efd < 0) return VencErr(MI_ERR_NOMEM);
  c->jpeg.u32Qfactor = pstAttr->stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE ? pstAttr->stRcAttr.stAttrMjpegFixQp.u32Qfactor : 0;
  c->jpeg.u32McuPerEcs = 0;
  VencChn* raw = c.get();
  c->worker = std::thread(WorkerLoop, raw);
  g_venc[VeChn] = c;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_DestroyChn(MI_VENC_CHN VeChn) {
  CountCall();
  std::shared_ptr<VencChn> c;
  {
    std::lock_guard<std::mutex> lock(g_vencMutex);
    auto it = g_venc.find(VeChn);
    if (it == g_venc.end()) return VencErr(MI_ERR_UNEXIST);
    c = it->second;
    {
      std::lock_guard<std::mutex> clock(c->m);
      if (c->recv) return VencErr(MI_ERR_BUSY);  // stop receiving first
    }
    g_venc.erase(it);
  }
  DropBindsOf(E_MI_MODULE_ID_VENC, DevOf(c->attr), VeChn);
  StopWorker(*c);
  close(c->efd);
  c->efd = -1;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_ResetChn(MI_VENC_CHN VeChn) {
  CountCall();
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::lock_guard<std::mutex> lock(c->m);
  if (c->recv) return VencErr(MI_ERR_BUSY);
  c->in.clear();
  if (!c->outstanding) c->out.clear();
  else if (c->out.size() > 1) c->out.erase(c->out.begin() + 1, c->out.end());
  DrainFd(c->efd);
  c->attrDirty = true;  // restart with a key frame
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetChnAttr(MI_VENC_CHN VeChn, MI_VENC_ChnAttr_t* pstAttr) {
  CountCall();
  if (pstAttr == nullptr) return VencErr(MI_ERR_NULL_PTR);
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::lock_guard<std::mutex> lock(c->m);
  *pstAttr = c->attr;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetChnAttr(MI_VENC_CHN VeChn, const MI_VENC_ChnAttr_t* pstAttr) {
  CountCall();
  if (pstAttr == nullptr) return VencErr(MI_ERR_NULL_PTR);
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  const MI_S32 chk = CheckAttr(*pstAttr);
  if (chk != MI_SUCCESS) return chk;
  std::lock_guard<std::mutex> lock(c->m);
  // The codec of a channel is fixed at creation.
  if (pstAttr->stVeAttr.eType != c->attr.stVeAttr.eType) return VencErr(MI_ERR_NOT_SUPPORT);
  c->attr = *pstAttr;
  c->attrDirty = true;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetChnDevid(MI_VENC_CHN VeChn, MI_U32* pu32Devid) {
  CountCall();
  if (pu32Devid == nullptr) return VencErr(MI_ERR_NULL_PTR);
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::lock_guard<std::mutex> lock(c->m);
  *pu32Devid = DevOf(c->attr);
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetJpegParam(MI_VENC_CHN VeChn, MI_VENC_ParamJpeg_t* pstJpegParam) {
  CountCall();
  if (pstJpegParam == nullptr) return VencErr(MI_ERR_NULL_PTR);
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::lock_guard<std::mutex> lock(c->m);
  if (c->attr.stVeAttr.eType != E_MI_VENC_MODTYPE_JPEGE) return VencErr(MI_ERR_NOT_SUPPORT);
  *pstJpegParam = c->jpeg;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetJpegParam(MI_VENC_CHN VeChn, const MI_VENC_ParamJpeg_t* pstJpegParam) {
  CountCall();
  if (pstJpegParam == nullptr) return VencErr(MI_ERR_NULL_PTR);
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  if (pstJpegParam->u32Qfactor == 0 || pstJpegParam->u32Qfactor > 100) return VencErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lock(c->m);
  if (c->attr.stVeAttr.eType != E_MI_VENC_MODTYPE_JPEGE) return VencErr(MI_ERR_NOT_SUPPORT);
  c->jpeg = *pstJpegParam;
  c->attrDirty = true;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetMaxStreamCnt(MI_VENC_CHN VeChn, MI_U32 u32MaxStrmCnt) {
  CountCall();
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  if (u32MaxStrmCnt == 0 || u32MaxStrmCnt > 32) return VencErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lock(c->m);
  c->maxStreams = u32MaxStrmCnt;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_StartRecvPic(MI_VENC_CHN VeChn) {
  CountCall();
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::lock_guard<std::mutex> lock(c->m);
  c->recv = true;
  c->recvLeft = -1;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_StartRecvPicEx(MI_VENC_CHN VeChn, const MI_VENC_RecvPicParam_t* pstRecvParam) {
  CountCall();
  if (pstRecvParam == nullptr) return VencErr(MI_ERR_NULL_PTR);
  if (pstRecvParam->s32RecvPicNum <= 0) return VencErr(MI_ERR_ILLEGAL_PARAM);
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::lock_guard<std::mutex> lock(c->m);
  c->recv = true;
  c->recvLeft = pstRecvParam->s32RecvPicNum;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_StopRecvPic(MI_VENC_CHN VeChn) {
  CountCall();
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::lock_guard<std::mutex> lock(c->m);
  c->recv = false;
  c->recvLeft = -1;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_RequestIdr(MI_VENC_CHN VeChn, MI_BOOL /*bInstant*/) {
  CountCall();
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::lock_guard<std::mutex> lock(c->m);
  c->idrRequest = true;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetFd(MI_VENC_CHN VeChn) {
  CountCall();
  std::lock_guard<std::mutex> lock(g_vencMutex);
  auto it = g_venc.find(VeChn);
  if (it == g_venc.end()) return -1;
  auto old = g_fetchFds.find(VeChn);
  if (old != g_fetchFds.end()) return old->second;
  const int fd = fcntl(it->second->efd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  g_fetchFds[VeChn] = fd;
  return fd;
}

MI_S32 MI_VENC_CloseFd(MI_VENC_CHN VeChn) {
  CountCall();
  std::lock_guard<std::mutex> lock(g_vencMutex);
  auto it = g_fetchFds.find(VeChn);
  if (it == g_fetchFds.end()) return -1;
  close(it->second);
  g_fetchFds.erase(it);
  return MI_SUCCESS;
}

MI_S32 MI_VENC_Query(MI_VENC_CHN VeChn, MI_VENC_ChnStat_t* pstStat) {
  CountCall();
  if (pstStat == nullptr) return VencErr(MI_ERR_NULL_PTR);
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::lock_guard<std::mutex> lock(c->m);
  *pstStat = MI_VENC_ChnStat_t{};
  // While a stream is out, the next one is not counted until the release.
  const size_t first = c->outstanding ? 1 : 0;
  pstStat->u32LeftPics = static_cast<MI_U32>(c->in.size());
  pstStat->u32LeftStreamFrames = static_cast<MI_U32>(c->out.size() - std::min(first, c->out.size()));
  for (size_t i = first; i < c->out.size(); ++i) pstStat->u32LeftStreamBytes += static_cast<MI_U32>(c->out[i].data.size());
  pstStat->u32CurPacks = c->out.size() > first ? static_cast<MI_U32>(c->out[first].packs.size()) : 0;
  pstStat->u32LeftRecvPics = c->recvLeft < 0 ? 0 : static_cast<MI_U32>(c->recvLeft);
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream, MI_S32 s32MilliSec) {
  CountCall();
  if (pstStream == nullptr || pstStream->pstPack == nullptr) return VencErr(MI_ERR_NULL_PTR);
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::unique_lock<std::mutex> lock(c->m);
  if (c->outstanding) return VencErr(MI_ERR_NOT_PERM);  // the last stream is not released
  if (c->out.empty()) {
    if (s32MilliSec == 0) return VencErr(MI_ERR_BUF_EMPTY);
    auto ready = [&] { return !c->out.empty() || c->stop; };
    if (s32MilliSec < 0) {
      c->outCv.wait(lock, ready);
    } else if (!c->outCv.wait_for(lock, std::chrono::milliseconds(s32MilliSec), ready)) {
      return VencErr(MI_ERR_BUF_EMPTY);
    }
    if (c->out.empty()) return VencErr(MI_ERR_BUF_EMPTY);
  }
  EncodedStream& s = c->out.front();
  if (pstStream->u32PackCount < s.packs.size()) return VencErr(MI_ERR_ILLEGAL_PARAM);
  for (size_t i = 0; i < s.packs.size(); ++i) {
    MI_VENC_Pack_t& p = pstStream->pstPack[i];
    p = MI_VENC_Pack_t{};
    p.pu8Addr = s.data.data() + s.packs[i].off;
    p.phyAddr = reinterpret_cast<uintptr_t>(p.pu8Addr);
    p.u32Len = static_cast<MI_U32>(s.packs[i].len);
    p.u64PTS = s.ptsUs;
    p.bFrameEnd = i + 1 == s.packs.size();
    p.stDataType.enH264EType = s.packs[i].type;
    p.u32Offset = 0;
  }
  pstStream->u32PackCount = static_cast<MI_U32>(s.packs.size());
  pstStream->u32Seq = s.seq;
  pstStream->hMiSys = s.seq;
  pstStream->bKeyFrame = s.key ? 1 : 0;
  pstStream->u32PicBytes = static_cast<MI_U32>(s.data.size());
  c->outstanding = true;
  uint64_t v;
  if (read(c->efd, &v, sizeof v) < 0) {
    // Already drained by a reset: nothing waits on the descriptor.
  }
  return MI_SUCCESS;
}

MI_S32 MI_VENC_ReleaseStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream) {
  CountCall();
  if (pstStream == nullptr) return VencErr(MI_ERR_NULL_PTR);
  std::shared_ptr<VencChn> c = Find(VeChn);
  if (!c) return VencErr(MI_ERR_UNEXIST);
  std::lock_guard<std::mutex> lock(c->m);
  if (!c->outstanding || c->out.empty() || c->out.front().seq != pstStream->u32Seq) return VencErr(MI_ERR_ILLEGAL_PARAM);
  c->out.pop_front();
  c->outstanding = false;
  return MI_SUCCESS;
}
