// Sample rate of the audio embedded in the HDMI input, as the receiver reports it.
//
// On the board the receiver clocks the audio input at the source's rate; this tells the
// program which rate that is, so that the capture can be configured to match. On the virtual
// board it is the rate the virtual source announces (see platform/sim/mi_sim.h).
#pragma once

#include <cstdint>

namespace platform {

// 32000, 44100 or 48000; 48000 when the receiver cannot tell.
int32_t HdmiAudioSampleRate();

}  // namespace platform
