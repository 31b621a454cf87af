// The one way a stream's settings change while the device runs: the control protocol, the web
// API and the panel hand the whole wanted setting of a stream to MEDIA_EncChange, which checks
// it against the device's limits before anything is stored, applies it to the encoder channel
// and the published stream, and puts the previous setting back when the encoder refuses it.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "media/stream_limits.h"

enum { MEDIA_ENC_MAIN = 0, MEDIA_ENC_SUB = 1 };

// Results of MEDIA_EncChange.
enum {
  MEDIA_ENC_OK = 0,
  MEDIA_ENC_REFUSED = -1,  // a value outside the limits: nothing stored or applied
  MEDIA_ENC_FAILED = -2,   // the encoder or the stream refused it: the previous setting is back
};

// The stored setting of a stream (stMainAttr or stSubAttr), read whole.
STREAM_ATTR_S MEDIA_EncSetting(int32_t s32Chn);

// The first field of `want` that differs from the stored setting and lies outside the
// stream's limits, or MEDIA_FIELD_NONE. Fields left as they are stored are not judged, so a
// change of one field is never refused for another.
MEDIA_ENC_FIELD_E MEDIA_EncCheck(int32_t s32Chn, const STREAM_ATTR_S& want);

// Makes `want` the stream's setting: checks it (MEDIA_ENC_REFUSED, *penField names the field),
// stores it, brings the encoder channel and the published stream in line (a new codec
// re-creates the channel; a new audio flag, main audio codec or sub size restarts the stream)
// and asks for a deferred save. When a step fails, the previous setting is stored and applied
// again and the result is MEDIA_ENC_FAILED. penField may be null.
int32_t MEDIA_EncChange(int32_t s32Chn, const STREAM_ATTR_S& want, MEDIA_ENC_FIELD_E* penField);

// The main stream's audio input alone (1 HDMI, 2 external), as the front panel's menu saves
// it: stored whole, without touching the encoder or the stream (the caller switches the input
// and asks for the save). 1 changed, 0 unchanged, -1 outside the limits (nothing stored).
int32_t MEDIA_EncSetAudioInput(uint32_t u32Input);

// How a change stops and starts the published stream of a channel (MEDIA_ENC_MAIN or
// MEDIA_ENC_SUB). By default the publisher's, and nothing while the publisher is not up; a
// start that fails makes the change fail and be put back. Tests replace them.
struct MEDIA_ENC_STREAM_OPS_S {
  int32_t (*pfnStop)(int32_t s32Chn);
  int32_t (*pfnStart)(int32_t s32Chn);
};
// Installs `pstOps` (kept by pointer); null goes back to the publisher's.
void MEDIA_EncSetStreamOps(const MEDIA_ENC_STREAM_OPS_S* pstOps);
