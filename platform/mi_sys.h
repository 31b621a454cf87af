// MI_SYS: system initialisation, binding of unit ports, output-port depths and descriptors.
#pragma once

#include "platform/mi_common.h"

// Buffer pool plan handed to the system initialisation (the platform decides how to use it).
struct MI_SYS_PoolPlan_t {
  MI_U32 u32PoolCnt;
  MI_U32 au32BlkSize[8];
  MI_U32 au32BlkCnt[8];
};

// The SDK is a C library.
extern "C" {

MI_S32 MI_SYS_Init(void);
MI_S32 MI_SYS_Exit(void);
// Binds a source output port to a destination input port: pictures then pass between the
// units without the program touching them. A destination has at most one source.
MI_S32 MI_SYS_BindChnPort2(const MI_SYS_ChnPort_t* pstSrc, const MI_SYS_ChnPort_t* pstDst,
                           MI_U32 u32SrcFrmrate, MI_U32 u32DstFrmrate, MI_SYS_BindType_e eBindType,
                           MI_U32 u32BindParam);
MI_S32 MI_SYS_UnBindChnPort(const MI_SYS_ChnPort_t* pstSrc, const MI_SYS_ChnPort_t* pstDst);
// The source bound to a destination port.
MI_S32 MI_SYS_GetBindbyDest(const MI_SYS_ChnPort_t* pstDst, MI_SYS_ChnPort_t* pstSrc);
MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_SYS_ChnPort_t* pstPort, MI_U32 u32UserFrameDepth,
                                    MI_U32 u32BufQueueDepth);
// A descriptor of an output port that is readable while an output waits there.
MI_S32 MI_SYS_GetFd(const MI_SYS_ChnPort_t* pstPort, MI_S32* ps32Fd);
MI_S32 MI_SYS_CloseFd(MI_S32 s32Fd);

}  // extern "C"
