// MI_VENC of the virtual board: a channel's encoder thread. It takes the pictures queued for the
// channel, encodes them live or replays a recorded GOP (see mi_sim_venc.cc), and queues the
// coded streams for MI_VENC_GetStream.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/mi_sim_venc_chn.h"

namespace misim::venc {
namespace {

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
  uint64_t n = 0;
  for (const EncodedStream& p : gop) {
    for (const PackInfo& k : p.packs) {
      if (!IsFiller(codec, k.type)) n += k.len;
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

}  // namespace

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

}  // namespace misim::venc
