// The virtual board's encoder channel as the parts of its MI_VENC share it: the channel record,
// the coded pictures and GOPs, and what each part offers the others. The parts: the SDK API
// and the channel table (mi_sim_venc.cc), the replay cache and mode (mi_sim_venc_replay.cc),
// the codec set-up (mi_sim_venc_codec.cc), the cutting of a coded picture into packs
// (mi_sim_venc_cut.cc) and the encoder thread (mi_sim_venc_encoder.cc).
#pragma once

#include <malloc.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mi_venc.h"
#include "platform/sim/mi_sim.h"
#include "platform/sim/mi_sim_internal.h"

namespace misim::venc {

inline constexpr MI_S32 VencErr(MI_U32 code) { return MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, code); }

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
inline constexpr size_t kMaxCyclePictures = 600;
inline constexpr size_t kMaxCycleBytes = 24u << 20;

inline MI_U32 DevOf(const MI_VENC_ChnAttr_t& a) { return a.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE ? 1 : 0; }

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

// --- replay cache and mode (mi_sim_venc_replay.cc) -------------------------------------------

// The coded GOP kept for a setting, or null.
CyclePtr CacheFind(const std::string& key);
void CacheStore(const std::string& key, CyclePtr cycle);
// Replay unless live encoding was asked for (read whenever a channel meets a new setting).
bool ReplayWanted();
// Everything that shapes the coded pictures of a channel.
std::string CycleKeyOf(MI_U32 chn, const MI_VENC_ChnAttr_t& a, const MI_VENC_ParamJpeg_t& jpeg, int w, int h);

// --- codec set-up (mi_sim_venc_codec.cc) -------------------------------------------------------

// MI_SUCCESS when the SoC would take the attributes, else its error code.
MI_S32 CheckAttr(const MI_VENC_ChnAttr_t& a);
// Opens the channel's software encoder for the attributes (closing the previous one).
bool OpenCodec(VencChn& c, const MI_VENC_ChnAttr_t& a, const MI_VENC_ParamJpeg_t& jpeg);

// --- cutting a coded picture into packs (mi_sim_venc_cut.cc) -----------------------------------

// Cuts one coded H.264/H.265 picture into one pack per unit, as the SoC delivers it.
void CutPacket(VencChn& c, MI_U32 codec, const uint8_t* d, size_t n, EncodedStream& s);
// A filler-data unit of the codec (not sent by the publisher).
bool IsFiller(MI_U32 codec, MI_U32 type);

// --- encoder thread (mi_sim_venc_encoder.cc) ---------------------------------------------------

void WorkerLoop(VencChn* c);
void StopWorker(VencChn& c);

}  // namespace misim::venc
