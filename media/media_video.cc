// Video capture and encoding chain: sensor pad, video input, scaler, encoders, bindings.
#include <cstring>

#include "config/config.h"
#include "core/log.h"
#include "core/records.h"
#include "media/audio.h"
#include "media/media.h"
#include "platform/mi_snr.h"
#include "platform/mi_sys.h"
#include "platform/mi_vif.h"
#include "platform/mi_vpe.h"

namespace {

// Status that HI_Media_Vpss_Stop accepts as success from port disable and channel destroy, so
// stopping a scaler channel that does not exist, or was only partly built, still returns 0.
constexpr MI_S32 kVpeIllegalChannel = static_cast<MI_S32>(0xA0078001u);
// Encoder "does not exist" status. MAIN_Media_Stop skips a channel that reports it instead of
// ending the teardown.
constexpr MI_S32 kVencUnexist = MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, MI_ERR_UNEXIST);

// Video-input device attributes, selected by enIntfMode 1..4 (words 1-5; the rest are 0).
const MI_VIF_DevAttr_t DEV_ATTR_BT656_STANDARD_1MUX_BASE = {0, 0, 0, 1, 2, {}};
const MI_VIF_DevAttr_t DEV_ATTR_BT1120_STANDARD_1MUX_BASE = {2, 0, 0, 2, 2, {}};
const MI_VIF_DevAttr_t DEV_ATTR_BT1120_INTERLEAVED_1MUX_BASE = {3, 0, 0, 2, 2, {}};
const MI_VIF_DevAttr_t DEV_ATTR_MIPI_FRAMEMODE_BASE = {4, 3, 0, 2, 0, {}};
// Indexed by enIntfMode - 1, so modes 1 to 4 select these entries in order (mode 4 gives the last
// one). HI_Media_Vi_Start rejects any other mode before it indexes the table.
const MI_VIF_DevAttr_t* const kDevAttr[4] = {&DEV_ATTR_BT656_STANDARD_1MUX_BASE, &DEV_ATTR_BT1120_STANDARD_1MUX_BASE,
                                             &DEV_ATTR_BT1120_INTERLEAVED_1MUX_BASE, &DEV_ATTR_MIPI_FRAMEMODE_BASE};

// Rounding helpers for encoder sizes. Up8 rounds up to a multiple of 8 (1916 -> 1920, and 1920
// stays 1920), while Down8 clears the low three bits (1916 -> 1912). UpEven and DownEven do the
// same for a multiple of 2 (1079 -> 1080 or 1078).
uint32_t Up8(uint32_t v) { return (v + 7) & ~7u; }
uint32_t UpEven(uint32_t v) { return (v + 1) & ~1u; }
uint32_t Down8(uint32_t v) { return v & ~7u; }
uint32_t DownEven(uint32_t v) { return v & ~1u; }

// Builds a system-layer port address in the order module, device, channel, port. Negative ids
// become large unsigned values.
MI_SYS_ChnPort_t Port(MI_ModuleId_e mod, int32_t dev, int32_t chn, int32_t port) {
  return MI_SYS_ChnPort_t{mod, static_cast<MI_U32>(dev), static_cast<MI_U32>(chn), static_cast<MI_U32>(port)};
}

// On failure the raw SDK status is returned unchanged, so callers can log it. The pool plan
// argument is never read.
int32_t Media_Sys_Init(const MEDIA_POOL_PLAN_S* /*pstPoolPlan*/) {
  // The pool plan is the platform's affair; the SDK system takes no plan on this platform.
  const MI_S32 ret = MI_SYS_Init();
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_SYS_Init failed!\n");
    return ret;
  }
  return 0;
}

// Device attributes are set before the device is enabled. The first failing SDK call ends the
// function and its status is returned, with the device left in whatever state that call left it.
int32_t Media_VI_EnableDev(int32_t s32ViDev, const MI_VIF_DevAttr_t* pstDevAttr) {
  MI_S32 ret = MI_VIF_SetDevAttr(static_cast<MI_U32>(s32ViDev), pstDevAttr);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VIF_SetDevAttr failed with %#x!\n", ret);
    return ret;
  }
  ret = MI_VIF_EnableDev(static_cast<MI_U32>(s32ViDev));
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VIF_EnableDev failed with %#x!\n", ret);
    return ret;
  }
  return 0;
}

// Captures the full frame with no crop or scaling: the capture rectangle starts at 0,0 and the
// output size equals it. Width and height are cut to 16 bits.
int32_t Media_VI_EnableChn(int32_t s32ViDev, int32_t s32ViChn, int32_t s32ViPort, const MI_VIF_DevAttr_t* pstDevAttr,
                           const MEDIA_VI_ATTR_S* pstViAttr) {
  MI_VIF_ChnPortAttr_t attr{};
  attr.stCapRect = {0, 0, static_cast<MI_U16>(pstViAttr->u32Width), static_cast<MI_U16>(pstViAttr->u32Height)};
  attr.stDestSize = {static_cast<MI_U16>(pstViAttr->u32Width), static_cast<MI_U16>(pstViAttr->u32Height)};
  attr.eCapSel = 3;  // both fields
  // Only enScanMode 2 gives progressive capture; every other value configures interlaced capture.
  attr.eScanMode = pstViAttr->enScanMode == 2 ? E_MI_SYS_FRAME_SCAN_MODE_PROGRESSIVE : E_MI_SYS_FRAME_SCAN_MODE_INTERLACE;
  // BT656 input is taken in YUYV order; every other interface mode is configured as UYVY.
  attr.ePixFormat = pstDevAttr->eIntfMode == E_MI_VIF_MODE_BT656 ? E_MI_SYS_PIXEL_FRAME_YUV422_YUYV
                                                                 : E_MI_SYS_PIXEL_FRAME_YUV422_UYVY;
  attr.eFrameRate = E_MI_VIF_FRAMERATE_FULL;
  // Only work mode 4 gets a frame-mode line count, of 10 lines; all other modes leave it at 0.
  attr.u32FrameModeLineCount = pstDevAttr->eWorkMode == 4 ? 10 : 0;
  MI_S32 ret = MI_VIF_SetChnPortAttr(static_cast<MI_U32>(s32ViChn), static_cast<MI_U32>(s32ViPort), &attr);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VIF_SetChnPortAttr failed with %#x!\n", ret);
    return ret;
  }
  const MI_SYS_ChnPort_t port = Port(E_MI_MODULE_ID_VIF, s32ViDev, s32ViChn, s32ViPort);
  // The port depth is set before MI_VIF_EnableChnPort, and a failure here returns before the port
  // is enabled.
  ret = MI_SYS_SetChnOutputPortDepth(&port, 0, 6);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_SYS_SetChnOutputPortDepth failed with %#x!\n", ret);
    return ret;
  }
  ret = MI_VIF_EnableChnPort(static_cast<MI_U32>(s32ViChn), static_cast<MI_U32>(s32ViPort));
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VIF_EnableChnPort failed with %#x!\n", ret);
    return ret;
  }
  return 0;
}

// Creates the channel, sets JPEG quality where it applies, caps the stream queue and starts
// receiving. Any failure after MI_VENC_CreateChn returns with the channel still created.
int32_t Media_Venc_Init(int32_t s32VencChn, const MI_VENC_ChnAttr_t* pstChnAttr) {
  const MI_VENC_CHN chn = static_cast<MI_VENC_CHN>(s32VencChn);
  MI_S32 ret = MI_VENC_CreateChn(chn, pstChnAttr);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VENC_CreateChn [%d] faild with %#x!\n", s32VencChn, ret);
    return ret;
  }
  // Only JPEG channels get a quality factor. It is read, modified and written back, so the other
  // JPEG parameters keep the values the SDK reported.
  if (pstChnAttr->stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) {
    MI_VENC_ParamJpeg_t jpeg{};
    ret = MI_VENC_GetJpegParam(chn, &jpeg);
    if (ret != MI_SUCCESS) {
      MAIN_LOG("[%s]: MI_VENC_GetJpegParam [%d] faild with %#x!\n", s32VencChn, ret);
      return ret;
    }
    jpeg.u32Qfactor = 80;
    ret = MI_VENC_SetJpegParam(chn, &jpeg);
    if (ret != MI_SUCCESS) {
      MAIN_LOG("[%s]: MI_VENC_SetJpegParam [%d] faild with %#x!\n", s32VencChn, ret);
      return ret;
    }
  }
  ret = MI_VENC_SetMaxStreamCnt(chn, 5);
  // A failure to set the stream count is only logged; the channel still starts receiving.
  if (ret != MI_SUCCESS) MAIN_LOG("[%s]: MI_VENC_SetMaxStreamCnt [%d] faild with %#x!\n", s32VencChn, ret);
  ret = MI_VENC_StartRecvPic(chn);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VENC_StartRecvPic faild with%#x!\n", ret);
    // Returns -1 here instead of the SDK status, unlike the other failure paths.
    return -1;
  }
  return 0;
}

// Receiving is stopped before the channel is reset and destroyed. The first failure ends the
// sequence, so a channel that fails to stop or reset is not destroyed.
int32_t Media_Venc_Deinit(int32_t s32VencChn) {
  const MI_VENC_CHN chn = static_cast<MI_VENC_CHN>(s32VencChn);
  MI_S32 ret = MI_VENC_StopRecvPic(chn);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VENC_StopRecvPic vechn[%d] failed with %#x!\n", s32VencChn, ret);
    return ret;
  }
  ret = MI_VENC_ResetChn(chn);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VENC_ResetChn vechn[%d] failed with %#x!\n", s32VencChn, ret);
    return ret;
  }
  ret = MI_VENC_DestroyChn(chn);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VENC_DestroyChn vechn[%d] failed with %#x!\n", s32VencChn, ret);
    return ret;
  }
  return 0;
}

}  // namespace

// --- defaults and system start ------------------------------------------------------------------

int32_t MAIN_Media_DefConifg(MEDIA_ATTR_S* pstMediaAttr) {
  if (pstMediaAttr == nullptr) return -1;
  MEDIA_ATTR_S& m = *pstMediaAttr;
  m.s32ViDev = 0;
  m.s32ViChn = 0;
  m.s32ViPort = 0;
  m.s32VpeChn = 0;
  // Three scaler ports: port 0 feeds the main encoder, port 1 the sub encoder and port 2 the
  // snapshot encoder, matching the port numbers set below.
  m.u32VpePortCnt = 3;
  m.s32VencVpeChn = 0;
  m.s32MainVpePort = 0;
  m.s32SubVpePort = 1;
  m.s32SnapVpePort = 2;
  m.s32MainVencChn = 0;
  m.s32SubVencChn = 1;
  m.s32SnapVencChn = 2;
  // This plan reaches HI_Media_Init through MAIN_Media_Start, but Media_Sys_Init does not read it.
  m.stPoolPlan = MEDIA_POOL_PLAN_S{};
  m.stPoolPlan.u32PoolCnt = 3;
  m.stPoolPlan.au32BlkSize[0] = 3456000;
  m.stPoolPlan.au32BlkCnt[0] = 10;
  m.stPoolPlan.au32BlkSize[1] = 1152000;
  m.stPoolPlan.au32BlkCnt[1] = 6;
  m.stPoolPlan.au32BlkSize[2] = 3456000;
  m.stPoolPlan.au32BlkCnt[2] = 1;
  m.stViAttr = MEDIA_VI_ATTR_S{4, 1920, 1200, 0, 60, 60};
  // All three port sizes start at 1920x1200. The test chain overwrites them from the encoder
  // records before it calls HI_Media_Vpss_Start.
  for (int i = 0; i < 3; ++i) {
    m.stVpePortSize.au32Width[i] = 1920;
    m.stVpePortSize.au32Height[i] = 1200;
  }
  m.stVpePortSize.bYuv422 = 0;
  const STREAM_ATTR_S& mainCfg = g_stConfigAttr.stMainAttr;
  const STREAM_ATTR_S& subCfg = g_stConfigAttr.stSubAttr;
  // The encoder records are read by the control paths once the publisher runs: whole words.
  MAIN_StoreWords(m.stMainVencAttr, MEDIA_VENC_ATTR_S{mainCfg.u32Enctype != 0 ? MEDIA_VENC_H265 : MEDIA_VENC_H264,
                                                      MEDIA_RC_VBR, 1920, 1200, mainCfg.u32Width, mainCfg.u32Height,
                                                      60, 60, 60, mainCfg.u32Videobitrate});
  MAIN_StoreWords(m.stSubVencAttr, MEDIA_VENC_ATTR_S{subCfg.u32Enctype != 0 ? MEDIA_VENC_H265 : MEDIA_VENC_H264,
                                                     MEDIA_RC_VBR, 1920, 1200, subCfg.u32Width, subCfg.u32Height,
                                                     60, 60, 60, subCfg.u32Videobitrate});
  // The snapshot record copies the main stream's size and bitrate. Media_Venc_FillAttr still fixes
  // the JPEG picture at 240x240 and uses fixed-QP MJPEG regardless of this CBR mode.
  m.stSnapVencAttr = MEDIA_VENC_ATTR_S{MEDIA_VENC_JPEG, MEDIA_RC_CBR, 1920, 1200, mainCfg.u32Width, mainCfg.u32Height,
                                       60, 60, 60, mainCfg.u32Videobitrate};
  // 12 is the same code Main_Media_INTF4HW gives for 1920x1080 at 60 fps and for any size it does
  // not list.
  m.enInputFormat = 12;
  // The audio half logs both configured audio codecs when it fills its fields.
  MAIN_LOG("[%s]: main audio codec %u, sub audio codec %u\n", mainCfg.u32Audiocodec, subCfg.u32Audiocodec);
  // Audio defaults are filled after the video fields, into the same record.
  MAIN_Media_Audio_DefConfig(&m);
  return 0;
}

// Works on sensor pad 0 and always selects resolution index 0. The loop only logs each resolution
// the pad reports. Results of every sensor call except MI_SNR_GetRes are ignored, so the function
// always returns 0.
int32_t Media_SNR_Enable() {
  MI_SNR_SetPlaneMode(0, 0);
  MI_U32 count = 0;
  MI_SNR_QueryResCount(0, &count);
  for (MI_U32 i = 0; i < count; ++i) {
    MI_SNR_Res_t res{};
    if (MI_SNR_GetRes(0, i, &res) != MI_SUCCESS) continue;
    // Terminates the description at the buffer's last byte, so a description without a terminator
    // cannot run past the buffer when it is logged.
    res.strResDesc[sizeof res.strResDesc - 1] = '\0';
    MAIN_LOG("[%s]: index %d, Crop(%d,%d,%d,%d), outputsize(%d,%d), maxfps %d, minfps %d, ResDesc %s\n",
             static_cast<int>(i), res.stCropRect.u16X, res.stCropRect.u16Y, res.stCropRect.u16Width,
             res.stCropRect.u16Height, res.stOutputSize.u16Width, res.stOutputSize.u16Height,
             static_cast<int>(res.u32MaxFps), static_cast<int>(res.u32MinFps), res.strResDesc);
  }
  MI_SNR_SetRes(0, 0);
  MI_SNR_Enable(0);
  return 0;
}

int32_t HI_Media_Init(const MEDIA_POOL_PLAN_S* pstPoolPlan) {
  const int32_t ret = Media_Sys_Init(pstPoolPlan);
  if (ret != 0) {
    MAIN_LOG("[%s]: Media_Sys_Init failed with %#x!\n", ret);
    return ret;
  }
  // The sensor result is not checked; only a system init failure is returned.
  Media_SNR_Enable();
  return 0;
}

int32_t MAIN_Media_Start(MEDIA_ATTR_S* pstMediaAttr) {
  if (pstMediaAttr == nullptr) return -1;
  // System and sensor start first, then audio. A failed init returns -1 without starting audio;
  // otherwise the audio start result is returned.
  const int32_t ret = HI_Media_Init(&pstMediaAttr->stPoolPlan);
  if (ret != 0) {
    MAIN_LOG("[%s]: HI_Media_Init failed with %#x!\n", ret);
    return -1;
  }
  // The audio output and the AAC encoder, opened once for the life of the process.
  return MAIN_Media_Audio_Start(pstMediaAttr);
}

// --- video input --------------------------------------------------------------------------------

int32_t HI_Media_Vi_Start(int32_t s32ViDev, int32_t s32ViChn, int32_t s32ViPort, const MEDIA_VI_ATTR_S* pstViAttr) {
  if (pstViAttr == nullptr) return -1;
  // Maps enIntfMode to a table index: mode 1 gives index 0 and mode 4 gives index 3. Modes 0 and 5
  // fall outside and return -1 before any device call.
  const int32_t idx = pstViAttr->enIntfMode - 1;
  if (idx < 0 || idx > 3) return -1;
  // The attribute is copied to a local, so device setup and channel setup both read the same copy.
  const MI_VIF_DevAttr_t devAttr = *kDevAttr[idx];
  int32_t ret = Media_VI_EnableDev(s32ViDev, &devAttr);
  if (ret != 0) {
    MAIN_LOG("[%s]: Media_VI_EnableDev failed with %#x!\n", ret);
    return ret;
  }
  // Channel setup reads the same device attribute to choose the pixel order and the frame-mode
  // line count.
  ret = Media_VI_EnableChn(s32ViDev, s32ViChn, s32ViPort, &devAttr, pstViAttr);
  if (ret != 0) {
    MAIN_LOG("[%s]: Media_VI_EnableChn failed with %#x!\n", ret);
    return ret;
  }
  return 0;
}

// The parameters come in the order device, port, channel, unlike the start function's device,
// channel, port, and callers pass the port second. The port is disabled before the device, so a
// failed port disable leaves the device enabled.
int32_t HI_Media_Vi_Stop(int32_t s32ViDev, int32_t s32ViPort, int32_t s32ViChn) {
  MI_S32 ret = MI_VIF_DisableChnPort(static_cast<MI_U32>(s32ViChn), static_cast<MI_U32>(s32ViPort));
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VIF_DisableChnPort failed with %#x!\n", ret);
    MAIN_LOG("[%s]: Media_VI_DisableChn(%d) failed with %#x!\n", s32ViChn, ret);
    return ret;
  }
  ret = MI_VIF_DisableDev(static_cast<MI_U32>(s32ViDev));
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: HI_MPI_VI_DisableDev failed with %#x!\n", ret);
    MAIN_LOG("[%s]: Media_VI_DisableDev failed with %#x!\n", ret);
    return ret;
  }
  return 0;
}

// Writes an input-format code through penInputFormat, chosen by width, height, rate F and scan S,
// and always returns 0, also when the pointer is null. Sizes must match exactly. For example,
// 1920x1080 with S 0 gives 5 at 25 fps and 12 at 59 fps.
int32_t Main_Media_INTF4HW(uint32_t W, uint32_t H, uint32_t F, int32_t S, int32_t* penInputFormat) {
  if (penInputFormat == nullptr) return 0;
  int32_t& code = *penInputFormat;
  // 1920x1080 matches here only when S is 0. With any other S it fails every later test and gets
  // the default 12.
  if (W == 1920 && H == 1080 && S == 0) {
    switch (F) {
      case 24: code = 4; break;
      case 25: code = 5; break;
      case 30: code = 6; break;
      case 50: code = 11; break;
      case 60: code = 12; break;
      default: code = 12; break;
    }
  } else if (W == 1920 && H == 540 && S <= 1) {
    // Any rate other than 50 gives 10, so 60 fps gives 10.
    code = F == 50 ? 9 : 10;
  } else if (W == 1280 && H == 720) {
    // 1280x720 at an unlisted rate such as 59 leaves the code untouched, so MAIN_Media_Vi_Statr
    // then stores its starting value of 28.
    if (F == 24 || F == 30 || F == 60) {
      code = 8;
    } else if (F == 25 || F == 50) {
      code = 7;
    }  // any other rate leaves the code as it was
  } else if ((W == 720 && H == 576 && S == 0) || (W == 720 && H == 288 && S <= 1) || (W == 1440 && H == 288 && S == 1)) {
    code = 13;
  } else if ((W == 720 && H == 480 && S == 0) || (W == 720 && H == 240 && S <= 1) || (W == 1440 && H == 240 && S == 1)) {
    code = 14;
  } else if (W == 640 && H == 480) {
    code = 15;
  } else if (W == 800 && H == 600) {
    code = 16;
  } else if (W == 1024 && H == 768) {
    code = 17;
  } else if (W == 1280 && H == 1024) {
    code = 18;
  } else if ((W == 1364 || W == 1366) && H == 768) {
    code = 19;
  } else if (W == 1440 && H == 900) {
    code = 20;
  } else if (W == 1280 && H == 800) {
    code = 21;
  } else if (W == 1680 && (H == 1048 || H == 1050)) {
    code = 22;
  } else if (W == 1600 && H == 1200) {
    code = 24;
  } else if (W == 1920 && H == 1200) {
    code = 25;
  } else if (W == 2560 && H == 1440) {
    code = 26;
  } else {
    code = 12;
  }
  return 0;
}

int32_t MAIN_Media_Vi_Statr(MEDIA_ATTR_S* pstMediaAttr, int32_t s32Scan) {
  if (pstMediaAttr == nullptr) return -1;
  MEDIA_ATTR_S& m = *pstMediaAttr;
  int32_t ret = HI_Media_Vi_Start(m.s32ViDev, m.s32ViChn, m.s32ViPort, &m.stViAttr);
  if (ret != 0) {
    MAIN_LOG("[%s]: HI_Media_Vi_Start failed with %#x!\n", ret);
    return ret;
  }
  // The starting value 28 survives only when Main_Media_INTF4HW leaves the code unset, as with
  // 1280x720 at an unlisted rate.
  int32_t code = 28;
  ret = Main_Media_INTF4HW(m.stViAttr.u32Width, m.stViAttr.u32Height, m.stViAttr.u32SrcFps, s32Scan, &code);
  if (ret != 0) {
    MAIN_LOG("[%s]: Main_Media_INTF4HW failed with %#x!\n", ret);
    return ret;
  }
  // The code is written only after both steps succeed; on failure the record keeps its previous
  // code.
  m.enInputFormat = code;
  return 0;
}

int32_t MAIN_Media_Vi_Stop(MEDIA_ATTR_S* pstMediaAttr) {
  if (pstMediaAttr == nullptr) return -1;
  const int32_t ret = HI_Media_Vi_Stop(pstMediaAttr->s32ViDev, pstMediaAttr->s32ViPort, pstMediaAttr->s32ViChn);
  if (ret != 0) {
    MAIN_LOG("[%s]: HI_Media_Vi_Stop failed with %#x!\n", ret);
    return ret;
  }
  return 0;
}

// --- scaler -------------------------------------------------------------------------------------

int32_t HI_Media_Vpss_Start(int32_t s32VpeChn, uint32_t u32PortCnt, const MEDIA_VPE_PORT_S* pstPortSize) {
  // More than 3 ports returns -1 before any scaler call, as does a null size record.
  if (pstPortSize == nullptr || u32PortCnt > 3) return -1;
  const MI_VPE_CHANNEL chn = static_cast<MI_VPE_CHANNEL>(s32VpeChn);
  MI_VPE_ChannelAttr_t attr{};
  // The channel maximum size comes from port 0's size.
  attr.u16MaxW = static_cast<MI_U16>(pstPortSize->au32Width[0]);
  attr.u16MaxH = static_cast<MI_U16>(pstPortSize->au32Height[0]);
  attr.ePixFmt = pstPortSize->bYuv422 == 0 ? E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 : E_MI_SYS_PIXEL_FRAME_YUV422_SP;
  attr.eRunningMode = E_MI_VPE_RUN_REALTIME_MODE;
  MI_S32 ret = MI_VPE_CreateChannel(chn, &attr);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VPE_CreateChannel failed with %#x!\n", ret);
    MAIN_LOG("[%s]: Media_Vpe_CreateChn failed with %#x\n", ret);
    return ret;
  }
  MI_VPE_ChannelPara_t para{};
  // The results of the parameter read and write are not checked. 3D noise reduction and mirroring
  // are turned off on a best-effort basis.
  MI_VPE_GetChannelParam(chn, &para);
  para.u32Nr3DLevel = 0;
  para.bMirror = 0;
  MI_VPE_SetChannelParam(chn, &para);
  ret = MI_VPE_StartChannel(chn);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VPE_StartChannel failed with %#x\n", ret);
    MAIN_LOG("[%s]: Media_Vpe_CreateChn failed with %#x\n", ret);
    return ret;
  }
  // Each port gets its size, then its depth, then is enabled. A failure returns -1 with the
  // earlier ports still enabled and the channel still running.
  for (uint32_t p = 0; p < u32PortCnt; ++p) {
    MI_VPE_PortMode_t mode{};
    mode.u16Width = static_cast<MI_U16>(pstPortSize->au32Width[p]);
    mode.u16Height = static_cast<MI_U16>(pstPortSize->au32Height[p]);
    mode.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    ret = MI_VPE_SetPortMode(chn, p, &mode);
    if (ret != MI_SUCCESS) {
      MAIN_LOG("[%s]: MI_VPE_SetPortMode failed with %#x\n", ret);
      MAIN_LOG("[%s]: Media_Vpe_EnablePort failed with %#x\n", ret);
      return -1;
    }
    const MI_SYS_ChnPort_t port = Port(E_MI_MODULE_ID_VPE, 0, s32VpeChn, static_cast<int32_t>(p));
    ret = MI_SYS_SetChnOutputPortDepth(&port, 0, 5);
    if (ret != MI_SUCCESS) {
      MAIN_LOG("[%s]: MI_SYS_SetChnOutputPortDepth failed with %#x!\n", ret);
      MAIN_LOG("[%s]: Media_Vpe_EnablePort failed with %#x\n", ret);
      return -1;
    }
    ret = MI_VPE_EnablePort(chn, p);
    if (ret != MI_SUCCESS) {
      MAIN_LOG("[%s]: HI_MPI_VPSS_EnableChn failed with %#x!\n", ret);
      MAIN_LOG("[%s]: Media_Vpe_EnablePort failed with %#x\n", ret);
      return -1;
    }
  }
  return 0;
}

// Stops the channel, then disables the ports, then destroys the channel. A stop failure is only
// logged, and kVpeIllegalChannel from disable or destroy counts as success.
int32_t HI_Media_Vpss_Stop(int32_t s32VpeChn, uint32_t u32PortCnt) {
  const MI_VPE_CHANNEL chn = static_cast<MI_VPE_CHANNEL>(s32VpeChn);
  MI_S32 ret = MI_VPE_StopChannel(chn);
  if (ret != MI_SUCCESS) MAIN_LOG("[%s]: MI_VPE_StopChannel failed with %#x!\n", ret);
  for (uint32_t p = 0; p < u32PortCnt; ++p) {
    ret = MI_VPE_DisablePort(chn, p);
    if (ret != MI_SUCCESS && ret != kVpeIllegalChannel) {
      MAIN_LOG("[%s]: MI_VPE_DisablePort failed with %#x!\n", ret);
      MAIN_LOG("[%s]: Media_Vpss_DisableChn failed with %#x\n", ret);
      return ret;
    }
  }
  ret = MI_VPE_DestroyChannel(chn);
  if (ret != MI_SUCCESS && ret != kVpeIllegalChannel) {
    MAIN_LOG("[%s]: MI_VPE_DestroyChannel failed with %#x!\n", ret);
    MAIN_LOG("[%s]: Media_Vpss_DestroyGrp failed with %#x\n", ret);
    return ret;
  }
  return 0;
}

int32_t HI_Media_Vpss_SetChannelRes(int32_t s32VpeChn, int32_t s32Port, uint32_t u32Width, uint32_t u32Height) {
  // The sub port of scaler channel 0 does not take 540 lines: it is programmed as 538.
  if (s32VpeChn == 0 && s32Port == 1 && u32Height == 540) u32Height = 538;
  // Only the port mode is changed; the channel is neither stopped nor restarted here. For example,
  // channel 0 port 1 at 540 lines becomes 538, while channel 1 port 1 keeps 540.
  MI_VPE_PortMode_t mode{};
  mode.u16Width = static_cast<MI_U16>(u32Width);
  mode.u16Height = static_cast<MI_U16>(u32Height);
  mode.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  const MI_S32 ret = MI_VPE_SetPortMode(static_cast<MI_VPE_CHANNEL>(s32VpeChn), static_cast<MI_VPE_PORT>(s32Port), &mode);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VPE_SetPortMode failed with %#x\n", ret);
    return ret;
  }
  return 0;
}

// --- bindings -----------------------------------------------------------------------------------

int32_t HI_Media_VI_BindVpss(int32_t s32ViDev, int32_t s32ViChn, int32_t /*s32ViPort*/, int32_t s32VpeChn) {
  // Always binds input port 0 to scaler input port 0, whatever s32ViPort holds. It uses a realtime
  // binding with 60 and 60 as the rate arguments.
  const MI_SYS_ChnPort_t src = Port(E_MI_MODULE_ID_VIF, s32ViDev, s32ViChn, 0);
  const MI_SYS_ChnPort_t dst = Port(E_MI_MODULE_ID_VPE, 0, s32VpeChn, 0);
  const MI_S32 ret = MI_SYS_BindChnPort2(&src, &dst, 60, 60, E_MI_SYS_BIND_TYPE_REALTIME, 0);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_SYS_BindChnPort2 failed with %#x!\n", ret);
    return ret;
  }
  return 0;
}

// The source is found by asking what is bound to scaler port 0, so the input ids passed in are not
// used. If nothing is bound, the lookup's error is returned.
int32_t HI_Media_VI_UnBindVpss(int32_t /*s32ViDev*/, int32_t /*s32ViChn*/, int32_t /*s32ViPort*/, int32_t s32VpeChn) {
  const MI_SYS_ChnPort_t dst = Port(E_MI_MODULE_ID_VPE, 0, s32VpeChn, 0);
  MI_SYS_ChnPort_t src{};
  MI_S32 ret = MI_SYS_GetBindbyDest(&dst, &src);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_SYS_GetBindbyDest failed with %#x!\n", ret);
    return ret;
  }
  ret = MI_SYS_UnBindChnPort(&src, &dst);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_SYS_UnBindChnPort failed with %#x!\n", ret);
    return ret;
  }
  return 0;
}

namespace {
// The encoder side of the address needs the device id the SDK reports for the channel, while the
// scaler side always uses device 0. On failure, src and dst are not written.
int32_t VencPorts(int32_t s32VencChn, int32_t s32VpeChn, int32_t s32VpePort, MI_SYS_ChnPort_t* src, MI_SYS_ChnPort_t* dst) {
  MI_U32 devId = 0;
  const MI_S32 ret = MI_VENC_GetChnDevid(static_cast<MI_VENC_CHN>(s32VencChn), &devId);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VENC_GetChnDevid failed with %#x!\n", ret);
    return ret;
  }
  *src = Port(E_MI_MODULE_ID_VPE, 0, s32VpeChn, s32VpePort);
  *dst = Port(E_MI_MODULE_ID_VENC, static_cast<int32_t>(devId), s32VencChn, 0);
  return 0;
}
}  // namespace

int32_t HI_Media_Venc_BindVpss(int32_t s32VencChn, int32_t s32VpeChn, int32_t s32VpePort) {
  MI_SYS_ChnPort_t src{}, dst{};
  MI_S32 ret = VencPorts(s32VencChn, s32VpeChn, s32VpePort, &src, &dst);
  if (ret != 0) return ret;
  // A frame-based binding, unlike the realtime binding between input and scaler.
  ret = MI_SYS_BindChnPort2(&src, &dst, 60, 60, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_SYS_BindChnPort2 failed with %#x!\n", ret);
    return ret;
  }
  return 0;
}

int32_t HI_Media_Venc_UnBindVpss(int32_t s32VencChn, int32_t s32VpeChn, int32_t s32VpePort) {
  MI_SYS_ChnPort_t src{}, dst{};
  // Builds the same addresses as the bind, so unbinding needs the same channel and port arguments
  // that were used to bind.
  MI_S32 ret = VencPorts(s32VencChn, s32VpeChn, s32VpePort, &src, &dst);
  if (ret != 0) return ret;
  ret = MI_SYS_UnBindChnPort(&src, &dst);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_SYS_UnBindChnPort failed with %#x!\n", ret);
    return ret;
  }
  return 0;
}

// --- encoders -----------------------------------------------------------------------------------

int32_t Media_Venc_FillAttr(int32_t s32VencChn, const MEDIA_VENC_ATTR_S* R, MI_VENC_ChnAttr_t* A) {
  // Builds the SDK attribute from a zeroed struct. The record's bitrate is multiplied by 1000, so
  // 4096 becomes 4096000.
  if (R == nullptr || A == nullptr) return -1;
  std::memset(A, 0, sizeof *A);
  const uint32_t fps = R->u32SrcFrameRate;
  const uint32_t bitRate = R->u32BitRate * 1000;
  if (R->enType == MEDIA_VENC_H264 || R->enType == MEDIA_VENC_H265) {
    const bool h265 = R->enType == MEDIA_VENC_H265;
    A->stVeAttr.eType = h265 ? E_MI_VENC_MODTYPE_H265E : E_MI_VENC_MODTYPE_H264E;
    MI_VENC_AttrH26x_t& v = A->stVeAttr.stAttrH264e;  // same layout for both codecs
    v.u32MaxPicWidth = Up8(R->u32MaxWidth);
    v.u32MaxPicHeight = UpEven(R->u32MaxHeight);
    // Channel 0 gets a buffer twice the maximum picture: 1920x1200 gives 1920*1200*2 = 4608000,
    // and any other channel gets 2304000.
    v.u32BufSize = v.u32MaxPicWidth * v.u32MaxPicHeight * (s32VencChn == 0 ? 2 : 1);
    v.u32Profile = 0;
    v.bByFrame = 1;
    // The picture size is also rounded up, so 1918x1079 becomes 1920x1080.
    v.u32PicWidth = Up8(R->u32Width);
    v.u32PicHeight = UpEven(R->u32Height);
    MI_VENC_RcAttr_t& rc = A->stRcAttr;
    switch (R->enRcMode) {
      case MEDIA_RC_CBR:
        rc.eRcMode = h265 ? E_MI_VENC_RC_MODE_H265CBR : E_MI_VENC_RC_MODE_H264CBR;
        rc.stAttrH264Cbr = MI_VENC_AttrCbr_t{R->u32Gop, 1, fps, 1, bitRate, 1};
        break;
      case MEDIA_RC_VBR: {
        rc.eRcMode = h265 ? E_MI_VENC_RC_MODE_H265VBR : E_MI_VENC_RC_MODE_H264VBR;
        const bool mainChn = s32VencChn == 0;
        // The last two words are the QP bounds: 16 and 12 on channel 0, 30 and 15 on every other
        // channel.
        rc.stAttrH264Vbr = MI_VENC_AttrVbr_t{R->u32Gop, 1, fps, 1, bitRate, mainChn ? 16u : 30u, mainChn ? 12u : 15u};
        break;
      }
      case MEDIA_RC_FIXQP:
        rc.eRcMode = h265 ? E_MI_VENC_RC_MODE_H265FIXQP : E_MI_VENC_RC_MODE_H264FIXQP;
        // The I-frame QP is 20, and the P-frame QP is 22 for H.265 or 23 for H.264.
        rc.stAttrH264FixQp = MI_VENC_AttrFixQp_t{R->u32Gop, fps, 1, 20, h265 ? 22u : 23u};
        break;
      case MEDIA_RC_AVBR:
        rc.eRcMode = h265 ? E_MI_VENC_RC_MODE_H265AVBR : E_MI_VENC_RC_MODE_H264AVBR;
        // AVBR uses QP bounds of 40 and 12 on every channel.
        rc.stAttrH264Avbr = MI_VENC_AttrVbr_t{R->u32Gop, 1, fps, 1, bitRate, 40, 12};
        break;
      default:
        // An unknown rate-control mode returns -1, leaving A partly filled.
        return -1;
    }
    return 0;
  }
  if (R->enType == MEDIA_VENC_JPEG) {
    A->stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE;
    MI_VENC_AttrJpeg_t& j = A->stVeAttr.stAttrJpeg;
    j.u32MaxPicWidth = Up8(R->u32MaxWidth);
    j.u32MaxPicHeight = UpEven(R->u32MaxHeight);
    // The maximum size follows the record, but the buffer size is 0 and the picture is fixed at
    // 240x240.
    j.u32BufSize = 0;
    j.bByFrame = 1;
    j.u32PicWidth = 240;  // the snapshot is always 240x240
    j.u32PicHeight = 240;
    A->stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
    // The source rate is fps over 1, and the third word takes the record's u32FrameRate.
    A->stRcAttr.stAttrMjpegFixQp = MI_VENC_AttrMjpegFixQp_t{fps, 1, R->u32FrameRate};
    return 0;
  }
  // Any type other than H.264, H.265 or JPEG returns -1.
  MAIN_LOG("[%s]: Not Support VencType(%d)!\n", R->enType);
  return -1;
}

int32_t HI_Media_Venc_CreateChn(int32_t s32VencChn, const MEDIA_VENC_ATTR_S* pstAttr) {
  MI_VENC_ChnAttr_t attr;
  // attr needs no initializer: Media_Venc_FillAttr zeroes it before filling, and if it fails, attr
  // is never used.
  if (Media_Venc_FillAttr(s32VencChn, pstAttr, &attr) != 0) return -1;
  const int32_t ret = Media_Venc_Init(s32VencChn, &attr);
  if (ret != 0) {
    MAIN_LOG("[%s]: Media_Venc_Init err!\n");
    return ret;
  }
  return 0;
}

int32_t HI_Media_Venc_DestroyChn(int32_t s32VencChn) { return Media_Venc_Deinit(s32VencChn); }

// Changes a live channel. It reads the current attribute, edits the picture size and rate control
// from the record, and writes the result back between stopping and restarting reception. The codec
// type comes from the channel, so the record's enType is ignored, and the maximum size and buffer
// stay as they were at creation.
int32_t HI_Media_Venc_SetAttr(int32_t s32VencChn, const MEDIA_VENC_ATTR_S* R) {
  if (R == nullptr) return -1;
  const MI_VENC_CHN chn = static_cast<MI_VENC_CHN>(s32VencChn);
  MI_VENC_ChnAttr_t A{};
  MI_S32 ret = MI_VENC_GetChnAttr(chn, &A);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: HI_MPI_VENC_GetChnAttr failed with %#x\n", ret);
    return ret;
  }
  const uint32_t fps = R->u32SrcFrameRate;
  const uint32_t bitRate = R->u32BitRate * 1000;
  const MI_U32 type = A.stVeAttr.eType;
  if (type == E_MI_VENC_MODTYPE_H264E || type == E_MI_VENC_MODTYPE_H265E) {
    const bool h265 = type == E_MI_VENC_MODTYPE_H265E;
    MI_VENC_AttrH26x_t& v = A.stVeAttr.stAttrH264e;
    // H.264 rounds the new size down, H.265 up as at creation.
    v.u32PicWidth = h265 ? Up8(R->u32Width) : Down8(R->u32Width);
    v.u32PicHeight = h265 ? UpEven(R->u32Height) : DownEven(R->u32Height);
    MI_VENC_RcAttr_t& rc = A.stRcAttr;
    // A copy of the rate control taken before rc is edited, so the old values stay readable while
    // rc is rewritten.
    const MI_VENC_RcAttr_t old = rc;
    // Words the change does not set keep what was read back, where the mode has them.
    auto statOf = [&]() -> MI_U32 {
      switch (old.eRcMode) {
        case E_MI_VENC_RC_MODE_H264CBR: case E_MI_VENC_RC_MODE_H265CBR: return old.stAttrH264Cbr.u32StatTime;
        case E_MI_VENC_RC_MODE_H264VBR: case E_MI_VENC_RC_MODE_H265VBR:
        case E_MI_VENC_RC_MODE_H264AVBR: case E_MI_VENC_RC_MODE_H265AVBR: return old.stAttrH264Vbr.u32StatTime;
        default: return 1;
      }
    };
    const bool oldVbrLike = old.eRcMode == E_MI_VENC_RC_MODE_H264VBR || old.eRcMode == E_MI_VENC_RC_MODE_H265VBR ||
                            old.eRcMode == E_MI_VENC_RC_MODE_H264AVBR || old.eRcMode == E_MI_VENC_RC_MODE_H265AVBR;
    const bool oldFixQp = old.eRcMode == E_MI_VENC_RC_MODE_H264FIXQP || old.eRcMode == E_MI_VENC_RC_MODE_H265FIXQP;
    const bool oldCbr = old.eRcMode == E_MI_VENC_RC_MODE_H264CBR || old.eRcMode == E_MI_VENC_RC_MODE_H265CBR;
    // Uses the old mode's statistics time if it has one and it is nonzero, else 1. Coming from
    // fixed QP, for example, gives 1.
    const MI_U32 stat = statOf() ? statOf() : 1;
    switch (R->enRcMode) {
      case MEDIA_RC_CBR:
        rc.eRcMode = h265 ? E_MI_VENC_RC_MODE_H265CBR : E_MI_VENC_RC_MODE_H264CBR;
        rc.stAttrH264Cbr.u32Gop = R->u32Gop;
        rc.stAttrH264Cbr.u32StatTime = stat;
        rc.stAttrH264Cbr.u32SrcFrmRateNum = fps;
        rc.stAttrH264Cbr.u32SrcFrmRateDen = 1;
        rc.stAttrH264Cbr.u32BitRate = bitRate;
        // The fluctuation level is kept only when the channel was already CBR; otherwise it is 1.
        rc.stAttrH264Cbr.u32FluctuateLevel = oldCbr ? old.stAttrH264Cbr.u32FluctuateLevel : 1;
        break;
      case MEDIA_RC_FIXQP:
        rc.eRcMode = h265 ? E_MI_VENC_RC_MODE_H265FIXQP : E_MI_VENC_RC_MODE_H264FIXQP;
        rc.stAttrH264FixQp.u32Gop = R->u32Gop;
        rc.stAttrH264FixQp.u32SrcFrmRateNum = fps;
        rc.stAttrH264FixQp.u32SrcFrmRateDen = 1;
        // Both QPs are kept only when the channel was already fixed QP; otherwise they take the
        // creation defaults.
        rc.stAttrH264FixQp.u32IQp = oldFixQp ? old.stAttrH264FixQp.u32IQp : 20;
        rc.stAttrH264FixQp.u32PQp = oldFixQp ? old.stAttrH264FixQp.u32PQp : (h265 ? 22 : 23);
        break;
      default: {
        // VBR, and AVBR for any other value.
        const bool vbr = R->enRcMode == MEDIA_RC_VBR;
        rc.eRcMode = vbr ? (h265 ? E_MI_VENC_RC_MODE_H265VBR : E_MI_VENC_RC_MODE_H264VBR)
                         : (h265 ? E_MI_VENC_RC_MODE_H265AVBR : E_MI_VENC_RC_MODE_H264AVBR);
        // QP bounds carry over from a VBR or AVBR mode. Moving from CBR to VBR on channel 1 gives
        // 30 and 15, and moving to AVBR gives 40 and 12.
        const MI_U32 maxQp = oldVbrLike ? old.stAttrH264Vbr.u32MaxQp : (vbr ? (s32VencChn == 0 ? 16 : 30) : 40);
        const MI_U32 minQp = oldVbrLike ? old.stAttrH264Vbr.u32MinQp : (vbr ? (s32VencChn == 0 ? 12 : 15) : 12);
        rc.stAttrH264Vbr = MI_VENC_AttrVbr_t{R->u32Gop, stat, fps, 1, bitRate, maxQp, minQp};
        break;
      }
    }
  }
  // A JPEG channel's attribute is written back unchanged.
  ret = MI_VENC_StopRecvPic(chn);
  // A failed stop is only logged, and the attribute is written anyway.
  if (ret != MI_SUCCESS) MAIN_LOG("[%s]: MI_VENC_StopRecvPic vechn[%d] failed with %#x!\n", s32VencChn, ret);
  // A failed write returns with reception stopped; the channel is not restarted.
  ret = MI_VENC_SetChnAttr(chn, &A);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VENC_SetChnAttr failed with %#x\n", ret);
    return ret;
  }
  ret = MI_VENC_StartRecvPic(chn);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: MI_VENC_StartRecvPic faild with%#x!\n", ret);
    return ret;
  }
  return 0;
}

// Asks the channel for a key frame (with its parameter sets) at the next picture. A channel that
// does not exist has nothing to key: its first picture, once created, is a key frame anyway.
int32_t HI_Media_Venc_RequestIDR(int32_t s32VencChn) {
  const MI_S32 ret = MI_VENC_RequestIdr(static_cast<MI_VENC_CHN>(s32VencChn), 1);
  // The same status as kVencUnexist, turned into success here.
  if (ret == MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, MI_ERR_UNEXIST)) return 0;
  return ret;
}

// --- teardown -----------------------------------------------------------------------------------

int32_t MAIN_Media_Stop(MEDIA_ATTR_S* pstMediaAttr) {
  if (pstMediaAttr == nullptr) return -1;
  MEDIA_ATTR_S& m = *pstMediaAttr;
  // Teardown runs in reverse of the build: encoder unbinds, then the input unbind, then the
  // encoders, the scaler and finally the input. Unbind results are ignored.
  HI_Media_Venc_UnBindVpss(m.s32SubVencChn, m.s32VpeChn, m.s32SubVpePort);
  HI_Media_Venc_UnBindVpss(m.s32MainVencChn, m.s32VpeChn, m.s32MainVpePort);
  HI_Media_VI_UnBindVpss(m.s32ViDev, m.s32ViChn, m.s32ViPort, m.s32VpeChn);
  // Channels go in the order sub, main, snapshot. Destroy runs only if HI_Media_Venc_Stop returned
  // 0. Any failure other than the unexist status returns -1, leaving the scaler and input running.
  for (const int32_t chn : {m.s32SubVencChn, m.s32MainVencChn, m.s32SnapVencChn}) {
    int32_t ret = HI_Media_Venc_Stop(chn);
    if (ret == 0) ret = HI_Media_Venc_DestroyChn(chn);
    // A channel that a failed build never created is already down: go on with the rest, so
    // the scaler and the input are not left running into the next build.
    if (ret == kVencUnexist) continue;
    if (ret != 0) {
      MAIN_LOG("[%s]: Venc failed with %#x!\n", ret);
      return -1;
    }
  }
  int32_t ret = HI_Media_Vpss_Stop(m.s32VpeChn, m.u32VpePortCnt);
  // A scaler failure is only logged, so the input is still stopped.
  if (ret != 0) MAIN_LOG("[%s]: HI_Media_Vpe_Stop failed with %#x!\n", ret);
  ret = HI_Media_Vi_Stop(m.s32ViDev, m.s32ViPort, m.s32ViChn);
  // An input stop failure is reported only as -1; the SDK status appears only in the log.
  if (ret != 0) {
    MAIN_LOG("[%s]: Vi failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}
