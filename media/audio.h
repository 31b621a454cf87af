// What signal tracking needs of the audio capture: the capture registers these entry points
// when it exists. Without them the audio half of a signal change only logs and leaves the
// streams as the video half started them.
#pragma once

#include <cstdint>

struct MEDIA_AUDIO_CAPTURE_OPS_S {
  // 1 while the audio input selection is the analog input (audio messages are ignored then).
  int32_t (*pfnIsAnalogInput)();
  // The capture's configured input sample rate (stAiAttr.enInSamplerate).
  int32_t (*pfnGetInSampleRate)();
  // HI_Media_Ai_StopManualMode then HI_Media_Ai_stop; the HI_Media_Ai_stop result.
  int32_t (*pfnStop)();
  // Input and output rate of the capture and the rate of both stream audio records.
  void (*pfnSetSampleRate)(int32_t s32Rate);
  // HI_Media_Ai_start, HI_MEDIA_Ai_RegisterNotify, HI_Media_Aenc_Start and
  // HI_Media_Ai_StartManualMode, each logging its own failure; -1 when the capture did not start.
  int32_t (*pfnStart)();
};

// Registers the capture's entry points (copied); null removes them.
void MEDIA_RegisterAudioCapture(const MEDIA_AUDIO_CAPTURE_OPS_S* pstOps);
