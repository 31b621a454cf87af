// MI_SYS and MI_SNR of the virtual board: system state, the bind table and the sensor pad
// of the HDMI-to-MIPI bridge with its mailbox.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/mi_snr.h"
#include "platform/mi_sys.h"
#include "platform/sim/mi_sim.h"
#include "platform/sim/mi_sim_internal.h"

namespace misim {

// Tally of SDK entry points called. CountCall bumps it at the top of each MI_ function in this
// file, and CallCount reads it. Relaxed ordering is enough because nothing else is ordered against
// this counter.
std::atomic<uint64_t> g_calls{0};

namespace {

// One row of the bind table: the source output port, the destination input port, and the bind type
// as it was passed in. The type is stored but nothing in this file reads it back.
struct Bind {
  MI_SYS_ChnPort_t src;
  MI_SYS_ChnPort_t dst;
  MI_U32 type;
};

// Output-port depths recorded by MI_SYS_SetChnOutputPortDepth. There is at most one row per port,
// because a repeated call updates the existing row in place. This file only stores the values.
struct Depth {
  MI_SYS_ChnPort_t port;
  MI_U32 user;
  MI_U32 queue;
};

// Guards g_sysReady, g_binds and g_depths. Every function in this file that touches them takes
// this lock first.
std::mutex g_sysMutex;
bool g_sysReady = false;
std::vector<Bind> g_binds;
std::vector<Depth> g_depths;

// Ports match only when module, device, channel and port all agree. Port 0 and port 1 of the same
// scaler channel are therefore different ports.
bool Same(const MI_SYS_ChnPort_t& a, const MI_SYS_ChnPort_t& b) {
  return a.eModId == b.eModId && a.u32DevId == b.u32DevId && a.u32ChnId == b.u32ChnId && a.u32PortId == b.u32PortId;
}

// Per-module ranges. For example, a VPE port must be device 0, channel 0..7, port 0..3. AI accepts
// only device 0, channel 0, port 0, and any other module is rejected.
bool ValidPort(const MI_SYS_ChnPort_t& p) {
  switch (p.eModId) {
    case E_MI_MODULE_ID_VIF:
      return p.u32DevId < 4 && p.u32ChnId < 16 && p.u32PortId < 2;
    case E_MI_MODULE_ID_VPE:
      return p.u32DevId == 0 && p.u32ChnId < 8 && p.u32PortId < 4;
    case E_MI_MODULE_ID_VENC:
      return p.u32DevId < 2 && p.u32ChnId < 16 && p.u32PortId == 0;
    case E_MI_MODULE_ID_AI:
      return p.u32DevId == 0 && p.u32ChnId == 0 && p.u32PortId == 0;
    default:
      return false;
  }
}

constexpr MI_S32 SysErr(MI_U32 code) { return MI_DEF_ERR(E_MI_MODULE_ID_SYS, MI_ERR_LEVEL_ERROR, code); }
constexpr MI_S32 SnrErr(MI_U32 code) { return MI_DEF_ERR(E_MI_MODULE_ID_SNR, MI_ERR_LEVEL_ERROR, code); }

// Returns a copy taken under the lock. Deliver and AnyTaker then call into the units after
// g_sysMutex is released, so a unit runs without this mutex held.
std::vector<MI_SYS_ChnPort_t> DestinationsOf(const MI_SYS_ChnPort_t& src) {
  std::vector<MI_SYS_ChnPort_t> out;
  std::lock_guard<std::mutex> lock(g_sysMutex);
  for (const Bind& b : g_binds) {
    if (Same(b.src, src)) out.push_back(b.dst);
  }
  return out;
}

// --- sensor pad 0: the bridge ---------------------------------------------------------------

struct SnrRes {
  uint16_t w, h;
  uint32_t maxFps, minFps;
  const char* desc;
};
// Resolutions offered by pad 0. The position in this table is the index used by MI_SNR_GetRes and
// MI_SNR_SetRes, and the count is derived from its size, three here.
constexpr SnrRes kSnrRes[] = {
    {1920, 1200, 60, 1, "HDMI_1920x1200"},
    {1920, 1080, 60, 1, "HDMI_1920x1080"},
    {1280, 720, 60, 1, "HDMI_1280x720"},
};

// Guards every sensor variable below, including the mailbox and its state.
std::mutex g_snrMutex;
bool g_snrEnabled = false;
bool g_snrPlaneMode = false;
uint32_t g_snrRes = 0;
MI_SNR_CustVideoInfo_t g_mailbox{};
// Set to 2 when the stored video info has bsupport set, and to 0 otherwise. MI_SNR_CUST_GET_STATE
// and MailboxFps read it.
int32_t g_mailboxState = 0;

}  // namespace

bool SysReady() {
  std::lock_guard<std::mutex> lock(g_sysMutex);
  return g_sysReady;
}

// Only VPE and VENC destinations are handed the picture. MI_SYS_BindChnPort2 admits no other
// destination module, so each bound destination is reached.
void Deliver(const MI_SYS_ChnPort_t& src, const FramePtr& frame) {
  for (const MI_SYS_ChnPort_t& d : DestinationsOf(src)) {
    if (d.eModId == E_MI_MODULE_ID_VPE) {
      VpeInput(d.u32ChnId, frame);
    } else if (d.eModId == E_MI_MODULE_ID_VENC) {
      VencInput(d.u32DevId, d.u32ChnId, frame);
    }
  }
}

// The unit is called before "|| any", so every destination is asked even after one has said yes.
// With countDrops, each busy encoder therefore records its own drop.
bool AnyTaker(const MI_SYS_ChnPort_t& src, bool countDrops) {
  bool any = false;
  for (const MI_SYS_ChnPort_t& d : DestinationsOf(src)) {
    if (d.eModId == E_MI_MODULE_ID_VPE) {
      any = VpeWants(d.u32ChnId, countDrops) || any;
    } else if (d.eModId == E_MI_MODULE_ID_VENC) {
      any = VencWants(d.u32DevId, d.u32ChnId, countDrops) || any;
    }
  }
  return any;
}

// For example, state 2 with 30 in the mailbox gives 30. A state of 0, a rate of 0, or a rate above
// 120 all give 60.
uint32_t MailboxFps() {
  std::lock_guard<std::mutex> lock(g_snrMutex);
  if (g_mailboxState == 2 && g_mailbox.u8VideoFps > 0 && g_mailbox.u8VideoFps <= 120) return g_mailbox.u8VideoFps;
  return 60;
}

// Matches on module, device and channel only, so bindings on any port of the channel go. The
// channel may be on either the source or the destination side.
void DropBindsOf(MI_ModuleId_e mod, MI_U32 dev, MI_U32 chn) {
  std::lock_guard<std::mutex> lock(g_sysMutex);
  auto on = [&](const MI_SYS_ChnPort_t& p) { return p.eModId == mod && p.u32DevId == dev && p.u32ChnId == chn; };
  std::erase_if(g_binds, [&](const Bind& b) { return on(b.src) || on(b.dst); });
}

uint64_t CallCount() { return g_calls.load(); }

}  // namespace misim

using namespace misim;

// Only raises the ready flag. Existing bindings and depths survive a repeated call; only
// MI_SYS_Exit clears them.
MI_S32 MI_SYS_Init(void) {
  CountCall();
  std::lock_guard<std::mutex> lock(g_sysMutex);
  g_sysReady = true;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_Exit(void) {
  CountCall();
  std::lock_guard<std::mutex> lock(g_sysMutex);
  g_sysReady = false;
  g_binds.clear();
  g_depths.clear();
  return MI_SUCCESS;
}

// Checks run in this order: null pointers, then port ranges with nonzero frame rates, then bind
// type, then direction, and finally, under the lock, readiness and a free destination. The frame
// rates are only tested for zero.
MI_S32 MI_SYS_BindChnPort2(const MI_SYS_ChnPort_t* pstSrc, const MI_SYS_ChnPort_t* pstDst, MI_U32 u32SrcFrmrate,
                           MI_U32 u32DstFrmrate, MI_SYS_BindType_e eBindType, MI_U32 /*u32BindParam*/) {
  CountCall();
  if (pstSrc == nullptr || pstDst == nullptr) return SysErr(MI_ERR_NULL_PTR);
  if (!ValidPort(*pstSrc) || !ValidPort(*pstDst) || u32SrcFrmrate == 0 || u32DstFrmrate == 0)
    return SysErr(MI_ERR_ILLEGAL_PARAM);
  if (eBindType < E_MI_SYS_BIND_TYPE_FRAME_BASE || eBindType > E_MI_SYS_BIND_TYPE_REALTIME)
    return SysErr(MI_ERR_ILLEGAL_PARAM);
  // Pictures flow VIF -> VPE -> VENC only.
  const bool ok = (pstSrc->eModId == E_MI_MODULE_ID_VIF && pstDst->eModId == E_MI_MODULE_ID_VPE) ||
                  (pstSrc->eModId == E_MI_MODULE_ID_VPE && pstDst->eModId == E_MI_MODULE_ID_VENC);
  if (!ok) return SysErr(MI_ERR_NOT_SUPPORT);
  std::lock_guard<std::mutex> lock(g_sysMutex);
  // Argument errors are reported before readiness, so bad arguments fail even before MI_SYS_Init.
  if (!g_sysReady) return SysErr(MI_ERR_SYS_NOTREADY);
  // A destination takes only one source, and binding it again fails even from the same source. A
  // source may feed several destinations, since nothing checks the source side.
  for (const Bind& b : g_binds) {
    if (Same(b.dst, *pstDst)) return SysErr(MI_ERR_BUSY);
  }
  g_binds.push_back({*pstSrc, *pstDst, static_cast<MI_U32>(eBindType)});
  return MI_SUCCESS;
}

// Needs the exact pair. Because destinations are unique, at most one row can match.
MI_S32 MI_SYS_UnBindChnPort(const MI_SYS_ChnPort_t* pstSrc, const MI_SYS_ChnPort_t* pstDst) {
  CountCall();
  if (pstSrc == nullptr || pstDst == nullptr) return SysErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> lock(g_sysMutex);
  for (auto it = g_binds.begin(); it != g_binds.end(); ++it) {
    if (Same(it->src, *pstSrc) && Same(it->dst, *pstDst)) {
      g_binds.erase(it);
      return MI_SUCCESS;
    }
  }
  return SysErr(MI_ERR_UNEXIST);
}

// Destinations are unique, so the first match is the only one.
MI_S32 MI_SYS_GetBindbyDest(const MI_SYS_ChnPort_t* pstDst, MI_SYS_ChnPort_t* pstSrc) {
  CountCall();
  if (pstSrc == nullptr || pstDst == nullptr) return SysErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> lock(g_sysMutex);
  for (const Bind& b : g_binds) {
    if (Same(b.dst, *pstDst)) {
      *pstSrc = b.src;
      return MI_SUCCESS;
    }
  }
  return SysErr(MI_ERR_UNEXIST);
}

MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_SYS_ChnPort_t* pstPort, MI_U32 u32UserFrameDepth,
                                    MI_U32 u32BufQueueDepth) {
  CountCall();
  if (pstPort == nullptr) return SysErr(MI_ERR_NULL_PTR);
  // Requires the user depth to be no larger than the queue depth, and the queue depth to be at
  // most 16. For example, (0, 5) is accepted and (6, 5) is refused.
  if (!ValidPort(*pstPort) || u32UserFrameDepth > u32BufQueueDepth || u32BufQueueDepth > 16)
    return SysErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lock(g_sysMutex);
  if (!g_sysReady) return SysErr(MI_ERR_SYS_NOTREADY);
  for (Depth& d : g_depths) {
    if (Same(d.port, *pstPort)) {
      d.user = u32UserFrameDepth;
      d.queue = u32BufQueueDepth;
      return MI_SUCCESS;
    }
  }
  g_depths.push_back({*pstPort, u32UserFrameDepth, u32BufQueueDepth});
  return MI_SUCCESS;
}

// Does not check system readiness. The unit supplies a new descriptor that the caller must close
// with MI_SYS_CloseFd.
MI_S32 MI_SYS_GetFd(const MI_SYS_ChnPort_t* pstPort, MI_S32* ps32Fd) {
  CountCall();
  if (pstPort == nullptr || ps32Fd == nullptr) return SysErr(MI_ERR_NULL_PTR);
  // Output ports of the encoders and of the audio input can be waited on; the other units
  // hand pictures on through their bindings only.
  int fd;
  if (pstPort->eModId == E_MI_MODULE_ID_VENC) {
    fd = VencDupFd(pstPort->u32ChnId);
  } else if (pstPort->eModId == E_MI_MODULE_ID_AI) {
    fd = AiDupFd(pstPort->u32DevId, pstPort->u32ChnId);
  } else {
    return SysErr(MI_ERR_NOT_SUPPORT);
  }
  // A unit that returns -1, such as a channel that does not exist, maps to MI_ERR_UNEXIST.
  if (fd < 0) return SysErr(MI_ERR_UNEXIST);
  *ps32Fd = fd;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_CloseFd(MI_S32 s32Fd) {
  CountCall();
  if (s32Fd < 0) return SysErr(MI_ERR_ILLEGAL_PARAM);
  // Any descriptor of 0 or above goes straight to close(). A failing close, for instance on a
  // second call with the same number, is reported as an illegal parameter.
  return close(s32Fd) == 0 ? MI_SUCCESS : SysErr(MI_ERR_ILLEGAL_PARAM);
}

// --- MI_SNR -------------------------------------------------------------------------------------

MI_S32 MI_SNR_SetPlaneMode(MI_SNR_PAD_ID_e ePADId, MI_BOOL bEnable) {
  // Plane mode can change only while the pad is disabled.
  CountCall();
  if (ePADId != 0) return SnrErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(g_snrMutex);
  if (g_snrEnabled) return SnrErr(MI_ERR_NOT_PERM);
  g_snrPlaneMode = bEnable != 0;
  return MI_SUCCESS;
}

MI_S32 MI_SNR_QueryResCount(MI_SNR_PAD_ID_e ePADId, MI_U32* pu32ResCount) {
  CountCall();
  if (ePADId != 0) return SnrErr(MI_ERR_ILLEGAL_DEVID);
  if (pu32ResCount == nullptr) return SnrErr(MI_ERR_NULL_PTR);
  *pu32ResCount = sizeof kSnrRes / sizeof kSnrRes[0];
  return MI_SUCCESS;
}

MI_S32 MI_SNR_GetRes(MI_SNR_PAD_ID_e ePADId, MI_U32 u32ResIdx, MI_SNR_Res_t* pstRes) {
  CountCall();
  if (ePADId != 0) return SnrErr(MI_ERR_ILLEGAL_DEVID);
  if (pstRes == nullptr) return SnrErr(MI_ERR_NULL_PTR);
  // An index equal to the table count is already out of range.
  if (u32ResIdx >= sizeof kSnrRes / sizeof kSnrRes[0]) return SnrErr(MI_ERR_ILLEGAL_PARAM);
  const SnrRes& r = kSnrRes[u32ResIdx];
  *pstRes = MI_SNR_Res_t{};
  // The crop always starts at the origin and covers the whole picture, and the output size equals
  // the crop.
  pstRes->stCropRect = {0, 0, r.w, r.h};
  pstRes->stOutputSize = {r.w, r.h};
  pstRes->u32MaxFps = r.maxFps;
  pstRes->u32MinFps = r.minFps;
  // snprintf cuts the description to the field size and always terminates it.
  std::snprintf(pstRes->strResDesc, sizeof pstRes->strResDesc, "%s", r.desc);
  return MI_SUCCESS;
}

// The index can be set whether or not the pad is enabled. It is only stored; nothing in this file
// reads g_snrRes back.
MI_S32 MI_SNR_SetRes(MI_SNR_PAD_ID_e ePADId, MI_U32 u32ResIdx) {
  CountCall();
  if (ePADId != 0) return SnrErr(MI_ERR_ILLEGAL_DEVID);
  if (u32ResIdx >= sizeof kSnrRes / sizeof kSnrRes[0]) return SnrErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> lock(g_snrMutex);
  g_snrRes = u32ResIdx;
  return MI_SUCCESS;
}

MI_S32 MI_SNR_Enable(MI_SNR_PAD_ID_e ePADId) {
  CountCall();
  if (ePADId != 0) return SnrErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(g_snrMutex);
  g_snrEnabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_SNR_Disable(MI_SNR_PAD_ID_e ePADId) {
  CountCall();
  if (ePADId != 0) return SnrErr(MI_ERR_ILLEGAL_DEVID);
  std::lock_guard<std::mutex> lock(g_snrMutex);
  g_snrEnabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_SNR_CustFunction(MI_SNR_PAD_ID_e ePADId, MI_U32 u32CmdId, MI_U32 u32DataSize, void* pCmdData,
                           MI_SNR_CUST_DIR_e /*eDir*/) {
  CountCall();
  // The transfer direction is ignored; only the command id selects the action. A buffer larger
  // than needed is accepted, but only the exact struct size is copied.
  if (ePADId != 0) return SnrErr(MI_ERR_ILLEGAL_DEVID);
  if (pCmdData == nullptr) return SnrErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> lock(g_snrMutex);
  switch (u32CmdId) {
    case MI_SNR_CUST_GET_STATE:
      if (u32DataSize < sizeof(int32_t)) return SnrErr(MI_ERR_ILLEGAL_PARAM);
      std::memcpy(pCmdData, &g_mailboxState, sizeof(int32_t));
      return MI_SUCCESS;
    case MI_SNR_CUST_GET_VIDEO_INFO:
      if (u32DataSize < sizeof g_mailbox) return SnrErr(MI_ERR_ILLEGAL_PARAM);
      std::memcpy(pCmdData, &g_mailbox, sizeof g_mailbox);
      return MI_SUCCESS;
    case MI_SNR_CUST_SET_VIDEO_INFO:
      if (u32DataSize < sizeof g_mailbox) return SnrErr(MI_ERR_ILLEGAL_PARAM);
      std::memcpy(&g_mailbox, pCmdData, sizeof g_mailbox);
      // Storing info with bsupport clear sets the state to 0 but keeps the copied fields.
      // MailboxFps then falls back to 60.
      g_mailboxState = g_mailbox.bsupport ? 2 : 0;
      return MI_SUCCESS;
    default:
      return SnrErr(MI_ERR_NOT_SUPPORT);
  }
}
