// MI_SNR: the sensor driver. On this board pad 0 is the HDMI-to-MIPI bridge; its custom
// function is the mailbox that carries the HDMI input state to the media timer.
#pragma once

#include "platform/mi_common.h"

struct MI_SNR_Res_t {
  MI_SYS_WindowRect_t stCropRect;
  MI_SYS_WindowSize_t stOutputSize;
  MI_U32 u32MaxFps;
  MI_U32 u32MinFps;
  char strResDesc[32];
};

typedef enum { E_MI_SNR_CUSTDATA_TO_DRIVER = 0, E_MI_SNR_CUSTDATA_TO_USER = 1 } MI_SNR_CUST_DIR_e;

// Mailbox commands of the bridge's driver.
enum : MI_U32 {
  MI_SNR_CUST_GET_STATE = 0,       // 4 bytes: the state word (0 no signal, 2 locked)
  MI_SNR_CUST_GET_VIDEO_INFO = 1,  // 24 bytes: the last stored video information
  MI_SNR_CUST_SET_VIDEO_INFO = 7,  // 24 bytes: store a video information
};

// Layout of the 24-byte video information of the mailbox.
struct MI_SNR_CustVideoInfo_t {
  MI_U32 u32Reserved;
  MI_U8 bsupport;
  MI_U8 u8Pad0;
  MI_U16 u16VideoWidth;
  MI_U16 u16VideoHeight;
  MI_U8 u8VideoFps;
  MI_U8 u8Pad1;
  MI_U16 u16Interlace;
  MI_U16 u16Pad2;
  MI_U32 u32Width;
  MI_U32 u32Height;
};
static_assert(sizeof(MI_SNR_CustVideoInfo_t) == 24, "mailbox video information is 24 bytes");

// The SDK is a C library.
extern "C" {

MI_S32 MI_SNR_SetPlaneMode(MI_SNR_PAD_ID_e ePADId, MI_BOOL bEnable);
MI_S32 MI_SNR_QueryResCount(MI_SNR_PAD_ID_e ePADId, MI_U32* pu32ResCount);
MI_S32 MI_SNR_GetRes(MI_SNR_PAD_ID_e ePADId, MI_U32 u32ResIdx, MI_SNR_Res_t* pstRes);
MI_S32 MI_SNR_SetRes(MI_SNR_PAD_ID_e ePADId, MI_U32 u32ResIdx);
MI_S32 MI_SNR_Enable(MI_SNR_PAD_ID_e ePADId);
MI_S32 MI_SNR_Disable(MI_SNR_PAD_ID_e ePADId);
MI_S32 MI_SNR_CustFunction(MI_SNR_PAD_ID_e ePADId, MI_U32 u32CmdId, MI_U32 u32DataSize, void* pCmdData,
                           MI_SNR_CUST_DIR_e eDir);

}  // extern "C"
