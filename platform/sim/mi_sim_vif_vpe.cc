// MI_VIF and MI_VPE of the virtual board: the capture of the bridge's output as a moving test
// picture at the locked timing, and the scaler with independently sized output ports.
#include <pthread.h>
#include <time.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/mi_vif.h"
#include "platform/mi_vpe.h"
#include "platform/sim/mi_sim.h"
#include "platform/sim/mi_sim_internal.h"

namespace misim {
namespace {

constexpr MI_S32 VifErr(MI_U32 code) { return MI_DEF_ERR(E_MI_MODULE_ID_VIF, MI_ERR_LEVEL_ERROR, code); }
constexpr MI_S32 VpeErr(MI_U32 code) { return MI_DEF_ERR(E_MI_MODULE_ID_VPE, MI_ERR_LEVEL_ERROR, code); }

// Each device covers four consecutive channels: device 1 holds channels 4 to 7.
constexpr MI_U32 kVifDevs = 4;
constexpr MI_U32 kVifChns = 16;
constexpr MI_U32 kVifPorts = 2;

// --- video input ------------------------------------------------------------------------------

struct VifPort {
  // configured is set by MI_VIF_SetChnPortAttr and enabled by MI_VIF_EnableChnPort, both under
  // g_vifMutex.
  bool configured = false;
  bool enabled = false;
  MI_VIF_ChnPortAttr_t attr{};
  // The capture thread reads run without g_vifMutex, so it is atomic. Clearing it ends the loop
  // within one picture period.
  std::atomic<bool> run{false};
  std::thread thread;
  ~VifPort() {
    // Capture still running at process exit.
    run.store(false);
    if (thread.joinable()) thread.join();
  }
};

// Guards the device flags and every VifPort except run. The two counters are atomic and are shared
// by all ports.
std::mutex g_vifMutex;
bool g_vifDevAttr[kVifDevs] = {};
bool g_vifDevEnabled[kVifDevs] = {};
VifPort g_vifPorts[kVifChns][kVifPorts];
std::atomic<uint64_t> g_captured{0};
std::atomic<uint64_t> g_late{0};

// Paces pictures by absolute deadlines on CLOCK_MONOTONIC, so time lost to sleep overruns or
// drawing does not build up. The period is recomputed from MailboxFps for each picture, so a rate
// change takes effect at the next picture (30 fps gives 33,333,333 ns).
void CaptureLoop(MI_U32 chn, MI_U32 port, int w, int h) {
  pthread_setname_np(pthread_self(), "vif_capture");
  RaiseUnitThreadPriority();
  VifPort& vp = g_vifPorts[chn][port];
  // The picture source is device chn / 4, this channel and this port, the same grouping
  // MI_VIF_DisableDev checks.
  const MI_SYS_ChnPort_t src{E_MI_MODULE_ID_VIF, chn / 4, chn, port};
  // Per-channel state handed to DrawTestPicture; it is seeded from the channel number so channels
  // start from different values.
  uint32_t noise = 0x12345678u ^ static_cast<uint32_t>(chn);
  uint64_t frameNo = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (vp.run.load()) {
    const uint32_t fps = MailboxFps();
    const long periodNs = 1000000000L / static_cast<long>(fps);
    // Advances the deadline by one period and carries whole seconds: a tv_nsec of 980,000,000 plus
    // 33,333,333 becomes 13,333,333 with tv_sec one higher.
    next.tv_nsec += periodNs;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    // Checked again after the sleep so a port disabled during the sleep delivers no further
    // picture.
    if (!vp.run.load()) break;
    // A capture that fell more than two pictures behind skips the missed picture times.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long lagNs = (now.tv_sec - next.tv_sec) * 1000000000LL + (now.tv_nsec - next.tv_nsec);
    // At 30 fps, a lag of 100 ms exceeds the two-period limit of 66.7 ms: g_late grows by 3 and
    // the deadline restarts from now. Without the reset the loop would fire back to back to catch
    // up.
    if (lagNs > 2LL * periodNs) {
      g_late.fetch_add(static_cast<uint64_t>(lagNs / periodNs));
      next = now;
    }
    // Counted before the taker check, so the seq of delivered pictures skips the picture times
    // that nobody took.
    ++frameNo;
    g_captured.fetch_add(1);
    // Nobody bound or every taker busy: the picture is counted as dropped downstream.
    if (!AnyTaker(src, true)) continue;
    auto f = std::make_shared<SimFrame>();
    f->Alloc(w, h);
    f->seq = frameNo;
    // The capture time is taken after waking; scaler outputs keep it, and the encoder stamps its
    // streams with it.
    f->captureUs = NowUs();
    DrawTestPicture(*f, frameNo, f->captureUs, &noise);
    Deliver(src, f);
  }
}

// --- scaler -------------------------------------------------------------------------------------

struct VpePort {
  // w and h hold the even output size set by MI_VPE_SetPortMode.
  bool enabled = false;
  bool configured = false;
  int w = 0;
  int h = 0;
  SwsContext* sws = nullptr;
  // These record the sizes sws was built for, so Scale rebuilds the context only when the input or
  // port size changes.
  int swsSrcW = 0, swsSrcH = 0, swsDstW = 0, swsDstH = 0;
};

// m guards every field, the ports included. The channel is held through shared_ptr, so a caller
// that already found it keeps a live object after MI_VPE_DestroyChannel erases it from the map.
struct VpeChn {
  std::mutex m;
  MI_VPE_ChannelAttr_t attr{};
  MI_VPE_ChannelPara_t para{};
  bool started = false;
  VpePort ports[4];
  // sws_freeContext accepts null, which is what a port that never scaled holds.
  ~VpeChn() {
    for (VpePort& p : ports) sws_freeContext(p.sws);
  }
};

// Guards only the map; per-channel state is under VpeChn::m. MI_VPE_DestroyChannel takes this
// mutex first, then the channel's own.
std::mutex g_vpeMutex;
std::map<MI_U32, std::shared_ptr<VpeChn>> g_vpe;

std::shared_ptr<VpeChn> FindVpe(MI_U32 chn) {
  std::lock_guard<std::mutex> lock(g_vpeMutex);
  auto it = g_vpe.find(chn);
  return it == g_vpe.end() ? nullptr : it->second;
}

// Returns the input itself when the sizes match, so no copy is made. Otherwise it scales into a
// new frame; it returns null if no scaler context can be built. The caller holds the channel
// mutex.
FramePtr Scale(VpePort& p, const FramePtr& in) {
  if (in->w == p.w && in->h == p.h) return in;
  if (p.sws == nullptr || p.swsSrcW != in->w || p.swsSrcH != in->h || p.swsDstW != p.w || p.swsDstH != p.h) {
    sws_freeContext(p.sws);
    p.sws = sws_getContext(in->w, in->h, AV_PIX_FMT_YUV420P, p.w, p.h, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR,
                           nullptr, nullptr, nullptr);
    p.swsSrcW = in->w;
    p.swsSrcH = in->h;
    p.swsDstW = p.w;
    p.swsDstH = p.h;
    // The sizes are recorded even on failure, but sws stays null, so the next picture tries the
    // rebuild again.
    if (p.sws == nullptr) return nullptr;
  }
  auto out = std::make_shared<SimFrame>();
  out->Alloc(p.w, p.h);
  out->captureUs = in->captureUs;
  out->seq = in->seq;
  const uint8_t* srcPlanes[3] = {in->Y(), in->U(), in->V()};
  // Planes are tightly packed planar 4:2:0: a width of 1920 gives chroma strides of 960.
  const int srcStride[3] = {in->w, (in->w + 1) / 2, (in->w + 1) / 2};
  uint8_t* dstPlanes[3] = {out->Y(), out->U(), out->V()};
  const int dstStride[3] = {out->w, (out->w + 1) / 2, (out->w + 1) / 2};
  sws_scale(p.sws, srcPlanes, srcStride, 0, in->h, dstPlanes, dstStride);
  return out;
}

}  // namespace

// The counts run from the most recent enable of any VIF port, since MI_VIF_EnableChnPort resets
// both.
bool GetCaptureStats(CaptureStats* stats) {
  if (stats == nullptr) return false;
  stats->u64Captured = g_captured.load();
  stats->u64Late = g_late.load();
  return true;
}

// Port state is read under the lock, and the takers are asked after it is released. All four ports
// are queried (the call comes before || any) so that each port's drops are counted when countDrops
// is set.
bool VpeWants(MI_U32 chn, bool countDrops) {
  std::shared_ptr<VpeChn> c = FindVpe(chn);
  if (!c) return false;
  bool started = false;
  bool anyPort = false;
  {
    std::lock_guard<std::mutex> lock(c->m);
    started = c->started;
    for (const VpePort& p : c->ports) anyPort = anyPort || (p.enabled && p.configured);
  }
  if (!started || !anyPort) return false;
  bool any = false;
  for (MI_U32 p = 0; p < 4; ++p) any = AnyTaker({E_MI_MODULE_ID_VPE, 0, chn, p}, countDrops) || any;
  return any;
}

// The lock is taken separately for the state check and for scaling. Delivery runs outside it, so
// downstream work never holds the channel mutex.
void VpeInput(MI_U32 chn, const FramePtr& frame) {
  std::shared_ptr<VpeChn> c = FindVpe(chn);
  if (!c) return;
  for (MI_U32 p = 0; p < 4; ++p) {
    const MI_SYS_ChnPort_t src{E_MI_MODULE_ID_VPE, 0, chn, p};
    FramePtr out;
    {
      std::lock_guard<std::mutex> lock(c->m);
      if (!c->started || !c->ports[p].enabled || !c->ports[p].configured) continue;
    }
    // Scale only for a port whose encoder takes the picture.
    if (!AnyTaker(src, false)) continue;
    {
      std::lock_guard<std::mutex> lock(c->m);
      // Scaling runs under the lock because MI_VPE_SetPortMode may change the port size and the
      // cached context.
      out = Scale(c->ports[p], frame);
    }
    if (out) Deliver(src, out);
  }
}

}  // namespace misim

using namespace misim;

// --- MI_VIF -------------------------------------------------------------------------------------

MI_S32 MI_VIF_SetDevAttr(MI_VIF_DEV u32VifDev, const MI_VIF_DevAttr_t* pstDevAttr) {
  // Only the interface mode is checked, and only a flag is kept. Attributes cannot change while
  // the device is enabled.
  CountCall();
  if (u32VifDev >= kVifDevs) return VifErr(MI_ERR_ILLEGAL_DEVID);
  if (pstDevAttr == nullptr) return VifErr(MI_ERR_NULL_PTR);
  if (pstDevAttr->eIntfMode > E_MI_VIF_MODE_MIPI) return VifErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lock(g_vifMutex);
  if (g_vifDevEnabled[u32VifDev]) return VifErr(MI_ERR_NOT_PERM);
  g_vifDevAttr[u32VifDev] = true;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_EnableDev(MI_VIF_DEV u32VifDev) {
  CountCall();
  if (u32VifDev >= kVifDevs) return VifErr(MI_ERR_ILLEGAL_DEVID);
  if (!SysReady()) return VifErr(MI_ERR_SYS_NOTREADY);
  std::lock_guard<std::mutex> lock(g_vifMutex);
  // Enabling needs MI_SYS ready and attributes set first.
  if (!g_vifDevAttr[u32VifDev]) return VifErr(MI_ERR_NOT_CONFIG);
  g_vifDevEnabled[u32VifDev] = true;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_DisableDev(MI_VIF_DEV u32VifDev) {
  CountCall();
  if (u32VifDev >= kVifDevs) return VifErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(g_vifMutex);
  if (!g_vifDevEnabled[u32VifDev]) return VifErr(MI_ERR_NOT_PERM);
  // Refused with BUSY while any port of the device's four channels is enabled.
  for (MI_U32 c = u32VifDev * 4; c < u32VifDev * 4 + 4; ++c) {
    for (const VifPort& p : g_vifPorts[c]) {
      if (p.enabled) return VifErr(MI_ERR_BUSY);
    }
  }
  g_vifDevEnabled[u32VifDev] = false;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_SetChnPortAttr(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort, const MI_VIF_ChnPortAttr_t* pstAttr) {
  CountCall();
  if (u32VifChn >= kVifChns || u32ChnPort >= kVifPorts) return VifErr(MI_ERR_ILLEGAL_CHNID);
  if (pstAttr == nullptr) return VifErr(MI_ERR_NULL_PTR);
  const MI_VIF_ChnPortAttr_t& a = *pstAttr;
  // Destination sizes run from 32 to 4096 wide and 32 to 2304 high; the capture rectangle only has
  // to be non-empty.
  if (a.stDestSize.u16Width < 32 || a.stDestSize.u16Height < 32 || a.stDestSize.u16Width > 4096 ||
      a.stDestSize.u16Height > 2304 || a.stCapRect.u16Width == 0 || a.stCapRect.u16Height == 0)
    return VifErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lock(g_vifMutex);
  VifPort& p = g_vifPorts[u32VifChn][u32ChnPort];
  if (p.enabled) return VifErr(MI_ERR_NOT_PERM);
  p.attr = a;
  p.configured = true;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_EnableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort) {
  CountCall();
  if (u32VifChn >= kVifChns || u32ChnPort >= kVifPorts) return VifErr(MI_ERR_ILLEGAL_CHNID);
  std::lock_guard<std::mutex> lock(g_vifMutex);
  VifPort& p = g_vifPorts[u32VifChn][u32ChnPort];
  if (!g_vifDevEnabled[u32VifChn / 4]) return VifErr(MI_ERR_NOT_PERM);
  if (!p.configured) return VifErr(MI_ERR_NOT_CONFIG);
  // Enabling again is a no-op success and starts no second thread.
  if (p.enabled) return MI_SUCCESS;
  p.enabled = true;
  p.run.store(true);
  g_captured.store(0);
  g_late.store(0);
  // Capture sizes are rounded down to even, so 1081 becomes 1080.
  p.thread = std::thread(CaptureLoop, u32VifChn, u32ChnPort, static_cast<int>(p.attr.stDestSize.u16Width & ~1u),
                         static_cast<int>(p.attr.stDestSize.u16Height & ~1u));
  return MI_SUCCESS;
}

MI_S32 MI_VIF_DisableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort) {
  CountCall();
  if (u32VifChn >= kVifChns || u32ChnPort >= kVifPorts) return VifErr(MI_ERR_ILLEGAL_CHNID);
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(g_vifMutex);
    VifPort& p = g_vifPorts[u32VifChn][u32ChnPort];
    if (!p.enabled) return VifErr(MI_ERR_NOT_PERM);
    p.enabled = false;
    p.run.store(false);
    // The thread is moved out under the lock and joined after it, so other VIF calls do not wait
    // for the thread's current sleep.
    t = std::move(p.thread);
  }
  if (t.joinable()) t.join();
  return MI_SUCCESS;
}

// --- MI_VPE -------------------------------------------------------------------------------------

MI_S32 MI_VPE_CreateChannel(MI_VPE_CHANNEL VpeCh, const MI_VPE_ChannelAttr_t* pstVpeChAttr) {
  CountCall();
  // At most 8 channels, and both maximum dimensions must be non-zero. A second create of the same
  // channel fails with EXIST.
  if (VpeCh >= 8) return VpeErr(MI_ERR_ILLEGAL_DEVID);
  if (pstVpeChAttr == nullptr) return VpeErr(MI_ERR_NULL_PTR);
  if (pstVpeChAttr->u16MaxW == 0 || pstVpeChAttr->u16MaxH == 0) return VpeErr(MI_ERR_ILLEGAL_PARAM);
  if (!SysReady()) return VpeErr(MI_ERR_SYS_NOTREADY);
  std::lock_guard<std::mutex> lock(g_vpeMutex);
  if (g_vpe.count(VpeCh)) return VpeErr(MI_ERR_EXIST);
  auto c = std::make_shared<VpeChn>();
  c->attr = *pstVpeChAttr;
  g_vpe[VpeCh] = c;
  return MI_SUCCESS;
}

// A channel that does not exist answers with the illegal-device code (0xA0078001).
MI_S32 MI_VPE_DestroyChannel(MI_VPE_CHANNEL VpeCh) {
  CountCall();
  std::shared_ptr<VpeChn> c;
  {
    std::lock_guard<std::mutex> lock(g_vpeMutex);
    auto it = g_vpe.find(VpeCh);
    if (it == g_vpe.end()) return VpeErr(MI_ERR_ILLEGAL_DEVID);
    c = it->second;
    std::lock_guard<std::mutex> clock(c->m);
    // A started channel cannot be destroyed. Its bindings are dropped only after the locks are
    // released.
    if (c->started) return VpeErr(MI_ERR_BUSY);
    g_vpe.erase(it);
  }
  DropBindsOf(E_MI_MODULE_ID_VPE, 0, VpeCh);
  return MI_SUCCESS;
}

MI_S32 MI_VPE_GetChannelParam(MI_VPE_CHANNEL VpeCh, MI_VPE_ChannelPara_t* pstVpeParam) {
  CountCall();
  if (pstVpeParam == nullptr) return VpeErr(MI_ERR_NULL_PTR);
  std::shared_ptr<VpeChn> c = FindVpe(VpeCh);
  if (!c) return VpeErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(c->m);
  *pstVpeParam = c->para;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetChannelParam(MI_VPE_CHANNEL VpeCh, const MI_VPE_ChannelPara_t* pstVpeParam) {
  CountCall();
  if (pstVpeParam == nullptr) return VpeErr(MI_ERR_NULL_PTR);
  std::shared_ptr<VpeChn> c = FindVpe(VpeCh);
  if (!c) return VpeErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(c->m);
  // The parameters are stored and returned as given; scaling does not read them.
  c->para = *pstVpeParam;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_StartChannel(MI_VPE_CHANNEL VpeCh) {
  CountCall();
  std::shared_ptr<VpeChn> c = FindVpe(VpeCh);
  if (!c) return VpeErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(c->m);
  // Start and stop only flip the flag; port settings are kept across them.
  c->started = true;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_StopChannel(MI_VPE_CHANNEL VpeCh) {
  CountCall();
  std::shared_ptr<VpeChn> c = FindVpe(VpeCh);
  if (!c) return VpeErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(c->m);
  c->started = false;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, const MI_VPE_PortMode_t* pstVpeMode) {
  CountCall();
  if (pstVpeMode == nullptr) return VpeErr(MI_ERR_NULL_PTR);
  if (VpePort >= 4) return VpeErr(MI_ERR_ILLEGAL_CHNID);
  std::shared_ptr<VpeChn> c = FindVpe(VpeCh);
  if (!c) return VpeErr(MI_ERR_ILLEGAL_DEVID);
  if (pstVpeMode->u16Width < 16 || pstVpeMode->u16Height < 16 || pstVpeMode->u16Width > 4096 ||
      pstVpeMode->u16Height > 2304)
    return VpeErr(MI_ERR_ILLEGAL_PARAM);
  // The three formats are accepted but not stored: output is always planar 4:2:0.
  if (pstVpeMode->ePixelFormat != E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 &&
      pstVpeMode->ePixelFormat != E_MI_SYS_PIXEL_FRAME_YUV422_SP &&
      pstVpeMode->ePixelFormat != E_MI_SYS_PIXEL_FRAME_YUV422_YUYV)
    return VpeErr(MI_ERR_NOT_SUPPORT);
  std::lock_guard<std::mutex> lock(c->m);
  // Sizes change while the channel runs; the next picture comes out at the new size.
  c->ports[VpePort].w = pstVpeMode->u16Width & ~1;
  c->ports[VpePort].h = pstVpeMode->u16Height & ~1;
  c->ports[VpePort].configured = true;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_GetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, MI_VPE_PortMode_t* pstVpeMode) {
  CountCall();
  if (pstVpeMode == nullptr) return VpeErr(MI_ERR_NULL_PTR);
  if (VpePort >= 4) return VpeErr(MI_ERR_ILLEGAL_CHNID);
  std::shared_ptr<VpeChn> c = FindVpe(VpeCh);
  if (!c) return VpeErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(c->m);
  if (!c->ports[VpePort].configured) return VpeErr(MI_ERR_NOT_CONFIG);
  *pstVpeMode = MI_VPE_PortMode_t{};
  pstVpeMode->u16Width = static_cast<MI_U16>(c->ports[VpePort].w);
  pstVpeMode->u16Height = static_cast<MI_U16>(c->ports[VpePort].h);
  // Reports semi-planar 4:2:0 whatever format was set.
  pstVpeMode->ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_EnablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort) {
  CountCall();
  if (VpePort >= 4) return VpeErr(MI_ERR_ILLEGAL_CHNID);
  std::shared_ptr<VpeChn> c = FindVpe(VpeCh);
  if (!c) return VpeErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(c->m);
  if (!c->ports[VpePort].configured) return VpeErr(MI_ERR_NOT_CONFIG);
  c->ports[VpePort].enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_DisablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort) {
  CountCall();
  if (VpePort >= 4) return VpeErr(MI_ERR_ILLEGAL_CHNID);
  std::shared_ptr<VpeChn> c = FindVpe(VpeCh);
  if (!c) return VpeErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(c->m);
  // Disabling keeps the port's size and scaler context for a later enable.
  c->ports[VpePort].enabled = false;
  return MI_SUCCESS;
}
