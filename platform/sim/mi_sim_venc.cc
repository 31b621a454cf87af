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
//
// This file holds the SDK API and the channel table; the other parts are named in
// mi_sim_venc_chn.h.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <map>
#include <memory>
#include <mutex>

#include "platform/mi_venc.h"
#include "platform/sim/mi_sim.h"
#include "platform/sim/mi_sim_internal.h"
#include "platform/sim/mi_sim_venc_chn.h"

namespace misim {
using namespace venc;
namespace {

constexpr MI_U32 kMaxChn = 16;
constexpr size_t kInputDepth = 2;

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
