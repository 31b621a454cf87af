// Signal tracking and encoder reconfiguration: the HDMI notification, the 100 ms media timer
// that turns signal changes into messages, the message handler that rebuilds the video chain
// and restarts audio and the published streams, and the encoder-parameter changes of the
// control protocol.
#pragma once

#include <atomic>
#include <cstdint>

#include "hdmi/avsource.h"
#include "core/record_media.h"

// Message types and operations of MAIN_AVSource_MsgProc.
constexpr int32_t MEDIA_MSG_VIDEO = 1;
constexpr int32_t MEDIA_MSG_AUDIO = 2;
constexpr int32_t MEDIA_OPERATE_START = 1;
constexpr int32_t MEDIA_OPERATE_STOP = 2;
// Sample rate that stands for "no audio".
constexpr int32_t MEDIA_NO_AUDIO_SAMPLE = 48001;

struct MEDIA_VIDEO_MSG_S {
  int32_t enOperate;
  int32_t s32DevChn;  // always 0
  int32_t enMode;     // always 4 (MIPI)
  uint32_t u32Width;
  uint32_t u32Height;
  uint32_t u32Fps;
  int32_t enSan;      // 0 progressive, 1 interlaced
};

struct MEDIA_AUDIO_MSG_S {
  int32_t enOperate;
  int32_t s32DevChn;  // 0
  int32_t enSample;   // Hz; 48001 means no audio
};

// Encoder parameters of the main stream as the control protocol sends them.
struct PROTOCOL_ENC_PARAMS_S {
  int32_t s32EncType;  // 1 H.264, other H.265
  int32_t s32EncRes;
  int32_t s32Fps;
  int32_t s32RateControl;
  int32_t s32Bitrate;  // kbit/s
  int32_t s32AudioInput;
  int32_t s32AudioCodec;
  int32_t s32AudioFreq;
  int32_t s32AudioBitrate;
  char azVideoResStatus[32];
  char azHdcpStatus[32];
  int32_t s32Voltage;
  int32_t s32Lcd;
  int32_t s32Led;
  int32_t s32AudioEnable;
  int32_t s32Width;
  int32_t s32Height;
};

struct PROTOCOL_ENC_SUBPARAMS_S {
  int32_t s32EncType;
  int32_t s32Fps;
  int32_t s32RateControl;
  int32_t s32Bitrate;
  int32_t s32AudioFreq;
  int32_t s32AudioBitrate;
  int32_t s32AudioEnable;
  int32_t s32Width;
  int32_t s32Height;
};

// Sample rate the streams were last started with (48001 at start).
extern std::atomic<int32_t> g_enCurrentRunSample;

// Start-up: the run-time capture state before any signal (no picture, no audio captured, PCM
// sending on, no sample rate).
void MAIN_Media_InitRunState();

int32_t MAIN_AVSourceMsgCallback(int32_t s32State, AVSOURCE_VIDEO_MSG_S* pstMsg);
int32_t MAIN_Media_TimerInit();
void MAIN_Media_TimerThread(int32_t s32PeriodMs);
// Stops the timer (tests; on the device it runs for the life of the process).
void MAIN_Media_TimerDeInit();
uint32_t MAIN_CheckFps(uint32_t u32Fps);
int32_t MAIN_AVSource_MsgProc(int32_t s32Type, void* pMsg);
int32_t Main_Protocolserver_setEncodeparams(void* pContext, PROTOCOL_ENC_PARAMS_S* pstParams);
int32_t Main_Protocolserver_setEncodeSubparams(void* pContext, PROTOCOL_ENC_SUBPARAMS_S* pstParams);

// ---- The rules, as pure functions (also used by the handlers above).

// 256..1920 x 128..1200 at no more than 70 frames per second.
bool MAIN_TimingSupported(uint32_t u32Hactive, uint32_t u32Vactive, uint32_t u32Fps);

struct MEDIA_SIZE_S {
  uint32_t u32Width;
  uint32_t u32Height;
};
// Video input rectangle: both sides rounded down to a multiple of 4.
MEDIA_SIZE_S MAIN_Media_ViSize(uint32_t u32Width, uint32_t u32Height);
// Main picture for a video input of vi (interlaced input: two fields per picture, unless that
// exceeds 1080 lines; 1920 x 1200 is encoded as 1920 x 1080).
MEDIA_SIZE_S MAIN_Media_MainSize(MEDIA_SIZE_S vi, int32_t s32Interlace);
// Sub picture: the configured size, or the input when the configured size does not fit.
// *pbClamped tells which.
MEDIA_SIZE_S MAIN_Media_SubSize(MEDIA_SIZE_S vi, uint32_t u32CfgWidth, uint32_t u32CfgHeight, bool* pbClamped);
// Height programmed on the sub scaler port (540 lines are programmed as 538).
uint32_t MAIN_Media_SubPortHeight(uint32_t u32Height);

// Whether starting audio at u32Rate must restart the published streams.
bool MAIN_Audio_RestartNeeded(int32_t s32CurrentRunSample, int32_t s32Rate, int32_t s32ConfiguredInRate);
