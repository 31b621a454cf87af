// Audio capture and encoding: the audio input (MI_AI) captured on its own thread, local
// playback on the audio output (MI_AO), AAC-LC encoding with FDK-AAC into the AAC queue and
// its sender thread, the input selection lines and the mute line.
//
// Who starts the capture: the signal tracker's audio messages for HDMI audio
// (MAIN_Audio_Message), the input selection itself for the analog input (MAIN_Audio_set).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "media/frame_sink.h"
#include "core/record_media.h"
#include "media/media_list.h"
#include "platform/mi_ai.h"

constexpr int32_t MEDIA_MAX_AENC_CHN = 16;
constexpr uint32_t AAC_OUT_BUF_LEN = 4096;
constexpr int32_t AUDIO_NO_SAMPLE = 48001;  // sample-rate word meaning "no audio running"

// Input selection state: 1 HDMI, 2 analog, 0 before the first selection.
extern std::atomic<int32_t> g_audioinput_status;
extern std::atomic<int32_t> g_audio_switch;
// Sample rate the published streams were last started with (48001 at start).
extern std::atomic<int32_t> g_enCurrentRunSample;
extern std::atomic<int32_t> g_bAiStart;
extern std::atomic<int32_t> g_bAencStart[MEDIA_MAX_AENC_CHN];

// --- consumers ---------------------------------------------------------------------------------

typedef int32_t (*MEDIA_AI_STREAM_CB)(int32_t s32Dev, int32_t s32Chn, MI_AUDIO_Frame_t* pstFrame);
typedef int32_t (*MEDIA_AENC_STREAM_CB)(int32_t s32Chn, MI_AUDIO_Frame_t* pstFrame);

// The program's raw-audio consumer: PCM copy into the PCM queue, local playback, and AAC
// encoding into the AAC queue when a stream wants AAC.
int32_t MAIN_Media_Ai_GetAIStreamProc(int32_t s32Dev, int32_t s32Chn, MI_AUDIO_Frame_t* pstFrame);
// The program's AAC consumer: one ADTS frame to every published stream set to AAC.
int32_t MAIN_Media_Aenc_GetAENCStreamProc(int32_t s32Chn, MI_AUDIO_Frame_t* pstFrame);

// --- audio output ------------------------------------------------------------------------------

int32_t HI_Media_Ao_start(int32_t s32AoDev, const MEDIA_AIO_ATTR_S* pstAoAttr);
int32_t HI_Media_Ao_SendFrame(int32_t s32AoDev, int32_t s32AoChn, const MI_AUDIO_Frame_t* pstFrame);

// --- audio input -------------------------------------------------------------------------------

int32_t HI_Media_Ai_start(int32_t s32AiDev, const MEDIA_AIO_ATTR_S* pstAiAttr);
int32_t HI_Media_Ai_stop(int32_t s32AiDev);
int32_t HI_Media_Ai_StartManualMode(int32_t s32AiDev);
int32_t HI_Media_Ai_StopManualMode(int32_t s32AiDev);
int32_t HI_MEDIA_Ai_RegisterNotify(MEDIA_AI_STREAM_CB pfnCallBack);

// --- AAC encoder and queue -------------------------------------------------------------------

// Opens the encoder (AAC_Init with sound mode + 1 channels at the given rate); returns 0.
int32_t HI_Media_Aenc_CreateChn(int32_t s32AencChn, const MEDIA_AIO_ATTR_S* pstAttr);
int32_t HI_MEDIA_Aenc_RegisterNotify(MEDIA_AENC_STREAM_CB pfnCallBack);
// Starts the AAC thread of a channel (once; it lives for the process).
int32_t HI_Media_Aenc_Start(int32_t s32AencChn);
// Stops the AAC thread (tests; on the device it lives as long as the process).
int32_t HI_Media_Aenc_Stop(int32_t s32AencChn);

struct AAC_FRAME_S {
  int32_t s32Chn;
  MI_AUDIO_Frame_t stFrame;  // descriptor copy: apVirAddr[0] is the entry's AAC buffer, u32Len its bytes
  LIST_NODE_S stNode;
};

int32_t AAC_Init(int32_t s32Channels, int32_t s32SampleRate);
// 1 after a successful encoder initialisation.
int32_t AAC_Ready();
// Encodes one captured frame into a queue payload; 0 or -1.
int32_t AAC_Ai_CopyFrame(MI_AUDIO_Frame_t* pstPayload, const MI_AUDIO_Frame_t* pstFrame);
// Capacity of the AAC queue's ring; when full the oldest frame not being sent is dropped.
constexpr std::size_t AAC_QUEUE_LEN = 64;
// Queues an entry (owned by the queue from here on); a full queue drops its oldest first.
int32_t AAC_LIST_Add(AAC_FRAME_S* pstFrame);
// Waits once for an entry when the queue is empty; the first entry (still queued, held by the
// caller until AAC_LIST_DelOneFram) or null.
AAC_FRAME_S* AAC_LIST_GetOneFram();
int32_t AAC_LIST_DelOneFram(AAC_FRAME_S* pstFrame);
int32_t AAC_LIST_DelAll();
uint32_t AAC_LIST_Count();
// Frames dropped because the queue was full (since the process started).
uint64_t AAC_LIST_Drops();

// --- input selection, mute, start-up --------------------------------------------------------

// Audio input selection: s32Analog 1 the analog input, 0 HDMI; the second argument is unused.
int32_t MAIN_Audio_set(int32_t s32Analog, int32_t s32Unused);
// Audio format a stream carries while audio runs: 4 AAC, 5 raw PCM.
int32_t MAIN_Audio_GetStreamCodec(int32_t s32Stream);
// Drives the mute line (GPIO 62).
int32_t MAIN_Audio_Mute(int32_t s32Level);
// Audio half of MAIN_Media_DefConifg: the stream audio records, stAiAttr and stAoAttr.
int32_t MAIN_Media_Audio_DefConfig(MEDIA_ATTR_S* pstMediaAttr);
// Audio half of MAIN_Media_Start: audio output, AAC encoder, AAC consumer. -1 when the audio
// output cannot be started.
int32_t MAIN_Media_Audio_Start(MEDIA_ATTR_S* pstMediaAttr);

// --- signal tracker's audio messages -----------------------------------------------------------

// What signal tracking needs of the audio capture. The capture registers these entry points
// at its start (MAIN_Media_Audio_Start); the tracker's audio messages call them.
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
  // Sample rate of the HDMI input's audio as the receiver reports it (48000 when unknown).
  int32_t (*pfnGetSourceSampleRate)();
};

// Registers the capture's entry points (copied); null removes them (signal tracking's registry).
void MEDIA_RegisterAudioCapture(const MEDIA_AUDIO_CAPTURE_OPS_S* pstOps);
// The capture's own entry points (the ones registered).
const MEDIA_AUDIO_CAPTURE_OPS_S* MAIN_Audio_CaptureOps();
