// The board's receiver driver does not report the audio rate to the program: HDMI audio is
// taken as 48 kHz, the rate every EDID preset announces first.
#include "platform/hdmi_audio.h"

namespace platform {

int32_t HdmiAudioSampleRate() { return 48000; }

}  // namespace platform
