// MI_AO: the SoC's audio output (local playback of the captured audio).
#pragma once

#include "platform/mi_ai.h"

typedef MI_S32 MI_AO_CHN;

extern "C" {

MI_S32 MI_AO_SetPubAttr(MI_AUDIO_DEV AoDevId, const MI_AUDIO_Attr_t* pstAttr);
MI_S32 MI_AO_GetPubAttr(MI_AUDIO_DEV AoDevId, MI_AUDIO_Attr_t* pstAttr);
MI_S32 MI_AO_Enable(MI_AUDIO_DEV AoDevId);
MI_S32 MI_AO_Disable(MI_AUDIO_DEV AoDevId);
MI_S32 MI_AO_EnableChn(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn);
MI_S32 MI_AO_DisableChn(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn);
// Queues one frame for playback; s32MilliSec 0 does not wait for room.
MI_S32 MI_AO_SendFrame(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn, const MI_AUDIO_Frame_t* pstData, MI_S32 s32MilliSec);

}  // extern "C"
