// Hands the media pipeline's encoded video to the stream publisher: registers the publisher as
// the pipeline's frame sink once it is initialised.
#pragma once

#include <cstdint>

#include "main_rtspserver_attr.h"
#include "platform/mi_venc.h"
#include "rtspserver.h"

// Registers the publisher of pstServer as the media frame sink; -1 when it is not initialised.
int32_t MAIN_RtspServer_RegisterSink(MAIN_RTSP_SERVER_S* pstServer);
// Converts one encoder stream into the publisher's record (one NAL unit per pack, start code
// included). Packs beyond the array are dropped; returns the packs converted.
uint32_t MAIN_RtspServer_ConvertStream(const MI_VENC_Stream_t* pstIn, RTSPSERVER_VPACK_S* pstPacks,
                                       uint32_t u32MaxPacks, RTSPSERVER_VSTREAM_S* pstOut);
