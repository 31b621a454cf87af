// Common types of the SoC's media SDK (MI_*), as the media code uses them.
//
// The structure layouts are this platform's own; the values of the enumerations that the
// device depends on (module ids, bind types, pixel formats, encoder and rate-control codes)
// are the SDK's. Every call returns MI_SUCCESS (0) or an SDK error code built by MI_DEF_ERR.
#pragma once

#include <cstdint>

typedef int32_t MI_S32;
typedef uint32_t MI_U32;
typedef uint16_t MI_U16;
typedef uint8_t MI_U8;
typedef uint64_t MI_U64;
typedef int64_t MI_S64;
typedef int32_t MI_BOOL;
typedef uint64_t MI_PHY;
typedef uint32_t MI_VENC_CHN;
typedef uint32_t MI_VPE_CHANNEL;
typedef uint32_t MI_VPE_PORT;
typedef uint32_t MI_VIF_DEV;
typedef uint32_t MI_VIF_CHN;
typedef uint32_t MI_VIF_PORT;
typedef uint32_t MI_SNR_PAD_ID_e;

constexpr MI_S32 MI_SUCCESS = 0;
constexpr MI_BOOL TRUE_MI = 1;

// Module ids (the values the device's binding code uses).
typedef enum {
  E_MI_MODULE_ID_IVE = 0,
  E_MI_MODULE_ID_VDF = 1,
  E_MI_MODULE_ID_VENC = 2,
  E_MI_MODULE_ID_RGN = 3,
  E_MI_MODULE_ID_AI = 4,
  E_MI_MODULE_ID_AO = 5,
  E_MI_MODULE_ID_VIF = 6,
  E_MI_MODULE_ID_VPE = 7,
  E_MI_MODULE_ID_VDEC = 8,
  E_MI_MODULE_ID_SYS = 9,
  E_MI_MODULE_ID_SNR = 10,
  E_MI_MODULE_ID_MAX
} MI_ModuleId_e;

// Error code: 0xA0000000 | module << 16 | level << 13 | code.
constexpr MI_U32 MI_ERR_LEVEL_ERROR = 4;
enum : MI_U32 {
  MI_ERR_ILLEGAL_DEVID = 1,  // device or channel id out of range, or channel not created
  MI_ERR_ILLEGAL_CHNID = 2,
  MI_ERR_ILLEGAL_PARAM = 3,
  MI_ERR_EXIST = 4,
  MI_ERR_UNEXIST = 5,
  MI_ERR_NULL_PTR = 6,
  MI_ERR_NOT_CONFIG = 7,
  MI_ERR_NOT_SUPPORT = 8,
  MI_ERR_NOT_PERM = 9,
  MI_ERR_NOMEM = 12,
  MI_ERR_BUF_EMPTY = 14,
  MI_ERR_BUF_FULL = 15,
  MI_ERR_SYS_NOTREADY = 16,
  MI_ERR_BUSY = 18,
};
constexpr MI_S32 MI_DEF_ERR(MI_U32 module, MI_U32 level, MI_U32 code) {
  return static_cast<MI_S32>(0xA0000000u | (module << 16) | (level << 13) | code);
}

// Pixel formats (values the device programs).
typedef enum {
  E_MI_SYS_PIXEL_FRAME_YUV422_YUYV = 0,
  E_MI_SYS_PIXEL_FRAME_YUV422_SP = 10,
  E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 = 11,
  E_MI_SYS_PIXEL_FRAME_YUV422_UYVY = 14,
} MI_SYS_PixelFormat_e;

// How a bound source feeds its destination.
typedef enum {
  E_MI_SYS_BIND_TYPE_FRAME_BASE = 1,
  E_MI_SYS_BIND_TYPE_SW_LOW_LATENCY = 2,
  E_MI_SYS_BIND_TYPE_HW_RING = 3,
  E_MI_SYS_BIND_TYPE_REALTIME = 4,
} MI_SYS_BindType_e;

struct MI_SYS_ChnPort_t {
  MI_ModuleId_e eModId;
  MI_U32 u32DevId;
  MI_U32 u32ChnId;
  MI_U32 u32PortId;
};

struct MI_SYS_WindowRect_t {
  MI_U16 u16X;
  MI_U16 u16Y;
  MI_U16 u16Width;
  MI_U16 u16Height;
};

struct MI_SYS_WindowSize_t {
  MI_U16 u16Width;
  MI_U16 u16Height;
};
