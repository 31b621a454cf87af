// MI_VPE: the scaler. One channel takes the captured picture; each output port scales it to
// its own size.
#pragma once

#include "platform/mi_common.h"

constexpr MI_U32 E_MI_VPE_RUN_REALTIME_MODE = 0x18;

struct MI_VPE_ChannelAttr_t {
  MI_U16 u16MaxW;
  MI_U16 u16MaxH;
  MI_U32 ePixFmt;        // MI_SYS_PixelFormat_e of the input
  MI_U32 eHDRType;
  MI_U32 eSensorBindId;
  MI_BOOL bNrEn;
  MI_BOOL bEdgeEn;
  MI_BOOL bEsEn;
  MI_BOOL bContrastEn;
  MI_BOOL bUvInvert;
  MI_BOOL bRotation;
  MI_U32 eRunningMode;
  MI_U32 au32Reserved[4];
};

// Channel parameters: word 5 and 6 are the 3D noise-reduction level and mirror flag.
struct MI_VPE_ChannelPara_t {
  MI_U32 u32Reserved0;
  MI_U32 u32Reserved1;
  MI_U32 u32Reserved2;
  MI_U32 u32Reserved3;
  MI_U32 u32Nr3DLevel;
  MI_U32 bMirror;
  MI_U32 au32Reserved[6];
};

struct MI_VPE_PortMode_t {
  MI_U16 u16Width;
  MI_U16 u16Height;
  MI_U32 ePixelFormat;   // MI_SYS_PixelFormat_e
  MI_U32 eCompressMode;
  MI_U32 au32Reserved[2];
};

// The SDK is a C library.
extern "C" {

MI_S32 MI_VPE_CreateChannel(MI_VPE_CHANNEL VpeCh, const MI_VPE_ChannelAttr_t* pstVpeChAttr);
MI_S32 MI_VPE_DestroyChannel(MI_VPE_CHANNEL VpeCh);
MI_S32 MI_VPE_GetChannelParam(MI_VPE_CHANNEL VpeCh, MI_VPE_ChannelPara_t* pstVpeParam);
MI_S32 MI_VPE_SetChannelParam(MI_VPE_CHANNEL VpeCh, const MI_VPE_ChannelPara_t* pstVpeParam);
MI_S32 MI_VPE_StartChannel(MI_VPE_CHANNEL VpeCh);
MI_S32 MI_VPE_StopChannel(MI_VPE_CHANNEL VpeCh);
MI_S32 MI_VPE_SetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, const MI_VPE_PortMode_t* pstVpeMode);
MI_S32 MI_VPE_GetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, MI_VPE_PortMode_t* pstVpeMode);
MI_S32 MI_VPE_EnablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort);
MI_S32 MI_VPE_DisablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort);

}  // extern "C"
