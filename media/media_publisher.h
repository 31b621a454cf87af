// The stream publisher as the media pipeline's frame sink: encoded video frames, AAC frames,
// queued PCM frames and the HDCP notice converted to the publisher's records and handed to
// RtspServer_SendVFrame, RtspServer_SendAFrame, RtspServer_SendAPCMFrame and
// RtspServer_SendVSEICmdFrame of the device's publisher (g_stRtspServer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "librtsp/src/main_rtspserver.h"
#include "librtsp/src/rtspserver.h"
#include "media/frame_sink.h"

// Registers the device's publisher as the frame sink. Frames reach it only while the
// publisher record is initialised and its handle is set.
int32_t MAIN_Media_RegisterPublisher();

// What the publisher's binding asks of the media side (MAIN_RtspServer_SetMediaOps): the send
// gate as its source check, and the removal of the frame sink.
const MAIN_RTSP_MEDIA_OPS_S* MAIN_Media_PublisherOps();

// Converts one encoded frame into the publisher's stream record, one publisher pack per encoder
// pack, with the frame's codec. Units the publisher does not carry (filler data, delimiters) are
// left out; the H.265 picture types map to the two the publisher knows. Returns the number of
// packs written (at most maxPacks), -1 on bad input (no stream, a codec other than H.264/H.265).
int32_t Media_ToPublisherStream(const MEDIA_VIDEO_FRAME_S* pstFrame, RTSPSERVER_VPACK_S* pstPacks, size_t maxPacks,
                                RTSPSERVER_VSTREAM_S* pstOut);
