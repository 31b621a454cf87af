// MI_VIF: the video-input unit that captures the bridge's MIPI output.
#pragma once

#include "platform/mi_common.h"

typedef enum {
  E_MI_VIF_MODE_BT656 = 0,
  E_MI_VIF_MODE_DIGITAL_CAMERA = 1,
  E_MI_VIF_MODE_BT1120_STANDARD = 2,
  E_MI_VIF_MODE_BT1120_INTERLEAVED = 3,
  E_MI_VIF_MODE_MIPI = 4,
} MI_VIF_IntfMode_e;

typedef enum { E_MI_SYS_FRAME_SCAN_MODE_PROGRESSIVE = 0, E_MI_SYS_FRAME_SCAN_MODE_INTERLACE = 1 } MI_SYS_FrameScanMode_e;

// Twelve words; the device fills the first five from its interface tables.
struct MI_VIF_DevAttr_t {
  MI_U32 eIntfMode;      // MI_VIF_IntfMode_e
  MI_U32 eWorkMode;      // 0 1-mux, 3 frame mode, 4 field/line mode
  MI_U32 eHDRType;
  MI_U32 eClkEdge;       // 2 double edge
  MI_U32 eDataSeq;
  MI_U32 au32Reserved[7];
};
static_assert(sizeof(MI_VIF_DevAttr_t) == 48, "device attribute is twelve words");

typedef enum {
  E_MI_VIF_FRAMERATE_FULL = 0,
  E_MI_VIF_FRAMERATE_HALF = 1,
} MI_VIF_FrameRate_e;

struct MI_VIF_ChnPortAttr_t {
  MI_SYS_WindowRect_t stCapRect;
  MI_SYS_WindowSize_t stDestSize;
  MI_U32 eCapSel;        // 3 both fields
  MI_U32 eScanMode;      // MI_SYS_FrameScanMode_e
  MI_U32 ePixFormat;     // MI_SYS_PixelFormat_e
  MI_U32 eFrameRate;     // MI_VIF_FrameRate_e
  MI_U32 u32FrameModeLineCount;
};

// The SDK is a C library.
extern "C" {

MI_S32 MI_VIF_SetDevAttr(MI_VIF_DEV u32VifDev, const MI_VIF_DevAttr_t* pstDevAttr);
MI_S32 MI_VIF_EnableDev(MI_VIF_DEV u32VifDev);
MI_S32 MI_VIF_DisableDev(MI_VIF_DEV u32VifDev);
MI_S32 MI_VIF_SetChnPortAttr(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort, const MI_VIF_ChnPortAttr_t* pstAttr);
MI_S32 MI_VIF_EnableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort);
MI_S32 MI_VIF_DisableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort);

}  // extern "C"
