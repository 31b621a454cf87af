// Audio capture and encoding: audio output, audio input with its capture thread, the raw and
// AAC consumers, the FDK-AAC encoder with the AAC queue and its thread, input selection and
// mute.
#include "media/audio.h"

#include <fdk-aac/aacenc_lib.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/log.h"
#include "core/log_limit.h"
#include "core/thread_name.h"
#include "core/thread_slot.h"
#include "core/records.h"
#include "media/frame_ring.h"
#include "media/media.h"
#include "panel/gpio.h"
#include "platform/hdmi_audio.h"
#include "platform/mi_ao.h"
#include "platform/mi_sys.h"

// Input route: 2 after MAIN_Audio_set selects analog, 1 after it selects HDMI; OpsIsAnalog reports
// 1 only for 2.
std::atomic<int32_t> g_audioinput_status{0};
// Set to 1 by every MAIN_Audio_set call.
std::atomic<int32_t> g_audio_switch{0};
// Handed to the slot Start calls, one flag for the capture thread and one per encoder channel.
std::atomic<int32_t> g_bAiStart{0};
std::atomic<int32_t> g_bAencStart[MEDIA_MAX_AENC_CHN] = {};

namespace {

// One slot runs the capture thread; each encoder channel has its own slot for the AAC sender
// thread.
MAIN_ThreadSlot s_aiSlot;
MAIN_ThreadSlot s_aencSlot[MEDIA_MAX_AENC_CHN];
// Atomic so each thread loads the current callback for every frame while registration may replace
// it; with a null callback frames are still taken and released, only not delivered.
std::atomic<MEDIA_AI_STREAM_CB> g_pfnAIStreamCallBack{nullptr};
std::atomic<MEDIA_AENC_STREAM_CB> g_pfnAENCStreamCallBack{nullptr};

MEDIA_ATTR_S& Media() { return g_stMainServerAttr.stMainMediaAttr; }

// --- AAC encoder --------------------------------------------------------------------------------

struct AAC_CONTEXT_S {
  int32_t s32InChannels;
  int32_t s32Aot;          // 2 AAC-LC
  int32_t s32SbrMode;      // 0 off
  int32_t s32SampleRate;
  int32_t s32ChannelMode;  // 2 stereo
  int32_t s32ChannelOrder; // 1 WAV order
  int32_t s32BitrateMode;  // 0 constant
  int32_t s32Bitrate;
  int32_t s32Transmux;     // 2 ADTS
  // Set to 1 only after aac_encode_init succeeds; AAC_Ai_CopyFrame encodes nothing until then.
  std::atomic<int32_t> bReady{0};
  // Null whenever no encoder is open; aac_encode_init resets it on every failure.
  HANDLE_AACENCODER hEncoder = nullptr;
};
AAC_CONTEXT_S g_stAacContext;
std::mutex g_aacEncMutex;  // one encoder call at a time

// Opens the encoder for s32InChannels, applies each parameter in table order and stops at the
// first refusal, then makes the all-null aacEncEncode call that initialises the encoder and reads
// its info. On any failure the handle is closed and set to null and -1 is returned, so a non-null
// hEncoder always means a fully configured encoder.
int32_t aac_encode_init(AAC_CONTEXT_S* c) {
  std::printf("fdk-aac encode param:\n");
  std::printf("input channel: %d\n", c->s32InChannels);
  std::printf("encode type: %d\n", c->s32Aot);
  std::printf("sample Rate: %d\n", c->s32SampleRate);
  std::printf("encode channel: %d\n", c->s32ChannelMode);
  std::printf("bit_rate: %d\n", c->s32Bitrate);
  std::printf("aac_format: %d\n", c->s32Transmux);
  if (aacEncOpen(&c->hEncoder, 0, static_cast<UINT>(c->s32InChannels)) != AACENC_OK) {
    std::printf("Unable to open fdkaac encoder\n");
    c->hEncoder = nullptr;
    return -1;
  }
  struct Step {
    AACENC_PARAM param;
    int32_t value;
    const char* failure;
  };
  const Step steps[] = {
      {AACENC_AOT, c->s32Aot, "Unable to set the AOT"},
      {AACENC_SBR_MODE, c->s32SbrMode, "Unable to set the SBR MODE enable"},
      {AACENC_SAMPLERATE, c->s32SampleRate, "Unable to set the sample rate"},
      {AACENC_CHANNELMODE, c->s32ChannelMode, "Unable to set the channel mode"},
      {AACENC_CHANNELORDER, c->s32ChannelOrder, "Unable to set the channel order"},
      {AACENC_BITRATEMODE, c->s32BitrateMode, "Unable to set the bit_rate_mode"},
      {AACENC_BITRATE, c->s32Bitrate, "Unable to set the bitrate"},
      {AACENC_TRANSMUX, c->s32Transmux, "Unable to set the ADTS transmux"},
  };
  const char* failure = nullptr;
  for (const Step& s : steps) {
    if (aacEncoder_SetParam(c->hEncoder, s.param, static_cast<UINT>(s.value)) != AACENC_OK) {
      failure = s.failure;
      break;
    }
  }
  if (failure == nullptr && aacEncEncode(c->hEncoder, nullptr, nullptr, nullptr, nullptr) != AACENC_OK)
    failure = "Unable to initialize the encoder";
  AACENC_InfoStruct info{};
  if (failure == nullptr && aacEncInfo(c->hEncoder, &info) != AACENC_OK) failure = "Unable to get the encoder stInfo";
  if (failure != nullptr) {
    std::printf("%s\n", failure);
    aacEncClose(&c->hEncoder);
    c->hEncoder = nullptr;
    return -1;
  }
  return 0;
}

// --- AAC queue ----------------------------------------------------------------------------------

std::mutex g_aacQueueMutex;  // guards the ring
std::condition_variable g_aacQueueCond;
// Set by HI_Media_Aenc_Stop so a waiting sender thread leaves its wait at once; cleared again
// after the stop.
bool g_aacWake = false;

// Frees the encoded buffer from AAC_Ai_CopyFrame and then the entry itself, the two allocations
// each queued frame owns.
void AacFreeEntry(AAC_FRAME_S* e) {
  std::free(e->stFrame.apVirAddr[0]);
  std::free(e);
}

// About 1.4 s of AAC frames: a sender stalled longer loses the oldest.
MEDIA_FrameRing<AAC_FRAME_S, AAC_QUEUE_LEN, AacFreeEntry> g_aacRing;

// Drains the AAC ring: takes the front entry, hands it to the registered callback, then deletes
// it, so a frame stays in the ring while it is being sent. Frames left from an earlier run are
// purged at start.
void AENC_GetAencStreamProc(int32_t chn, const std::atomic<bool>& run) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%d", "AencStream", chn);
  MAIN_SetThreadName(name);
  MAIN_LOG("[%s]: s32AencChn=%d\n", chn);
  AAC_LIST_DelAll();
  while (run.load() && g_bRun.load()) {
    AAC_FRAME_S* e = AAC_LIST_GetOneFram();
    // A null means the 500 ms wait ran out or was cut short; looping rechecks both run flags.
    if (e == nullptr) continue;
    const MEDIA_AENC_STREAM_CB cb = g_pfnAENCStreamCallBack.load();
    if (cb != nullptr) {
      const int32_t ret = cb(chn, &e->stFrame);
      if (ret != 0) MAIN_LOG_LIMITED(1000, "[%s]: AENCStreamCallBack failed with %#x!\n", ret);
    }
    AAC_LIST_DelOneFram(e);
  }
}

// --- capture thread -----------------------------------------------------------------------------

void AI_GetAiStreamProc(int32_t dev, const std::atomic<bool>& run) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%d", "AiStream", dev);
  MAIN_SetThreadName(name);
  MI_AUDIO_Attr_t attr{};
  // Gives up when the device has no attributes, before any descriptor is taken.
  MI_S32 ret = MI_AI_GetPubAttr(dev, &attr);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: HI_MPI_AI_GetPubAttr failed with %#x!\n", ret);
    return;
  }
  MAIN_LOG("[%s]: AI_GetAiStreamProc,stAttr.enSoundmode=%d\n", static_cast<int>(attr.eSoundmode));
  // The capture is always one stereo channel.
  const MI_AI_CHN chn = 0;
  const MI_SYS_ChnPort_t port{E_MI_MODULE_ID_AI, static_cast<MI_U32>(dev), static_cast<MI_U32>(chn), 0};
  MI_SYS_SetChnOutputPortDepth(&port, 3, 6);
  MI_S32 fd = -1;
  if (MI_SYS_GetFd(&port, &fd) != MI_SUCCESS || fd < 0) {
    MAIN_LOG("[%s]: HI_MPI_AI_GetFd(%d, %d) failed!\n", dev, chn);
    return;
  }
  while (run.load() && g_bRun.load()) {
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(fd, &rfds);
    // The 1 s timeout bounds how long a stop request waits; a timeout, an error or a signal just
    // loops.
    timeval tv{1, 0};
    const int r = select(fd + 1, &rfds, nullptr, nullptr, &tv);
    if (r <= 0 || !FD_ISSET(fd, &rfds)) continue;
    MI_AUDIO_Frame_t frame{};
    ret = MI_AI_GetFrame(dev, chn, &frame, nullptr, 0);
    if (ret != MI_SUCCESS) {
      MAIN_LOG_LIMITED(1000, "[%s]: HI_MPI_AI_GetFrame(%d, %d), failed with %#x!\n", dev, chn, ret);
      continue;
    }
    const MEDIA_AI_STREAM_CB cb = g_pfnAIStreamCallBack.load();
    if (cb != nullptr && cb(dev, chn, &frame) != 0) MAIN_LOG_LIMITED(1000, "[%s]: g_pfnAIStreamCallBack failed!\n");
    // Every frame obtained is released, whatever the callback returned.
    ret = MI_AI_ReleaseFrame(dev, chn, &frame, nullptr);
    if (ret != MI_SUCCESS) MAIN_LOG_LIMITED(1000, "[%s]: HI_MPI_AI_ReleaseFrame(%d, %d), failed with %#x!\n", dev, chn, ret);
  }
  // Reached only with an open descriptor; the early returns above happen before fd is valid.
  MI_SYS_CloseFd(fd);
}

// Builds driver attributes for I2S slave mode with 30 frames and no codec channels; the caller
// chooses the bit width code and channel count.
MI_AUDIO_Attr_t AioAttr(uint32_t rate, uint32_t bitWidthCode, int32_t soundMode, uint32_t perFrame,
                        uint32_t chnCnt) {
  MI_AUDIO_Attr_t a{};
  a.eSamplerate = static_cast<MI_AUDIO_SampleRate_e>(rate);
  a.eBitwidth = static_cast<MI_AUDIO_BitWidth_e>(bitWidthCode);
  a.eWorkmode = E_MI_AUDIO_MODE_I2S_SLAVE;
  a.eSoundmode = static_cast<MI_AUDIO_SoundMode_e>(soundMode);
  a.u32FrmNum = 30;
  a.u32PtNumPerFrm = perFrame;
  a.u32CodecChnCnt = 0;
  a.u32ChnCnt = chnCnt;
  return a;
}

// Writes the new rate to the input and output capture rates, both stream rates and
// g_s32PcmSampleRate, word by word through MAIN_Word as the other readers in this file access
// them. It does not restart the capture; callers stop and start it around this call.
void SetCaptureRate(int32_t rate) {
  MEDIA_ATTR_S& m = Media();
  MAIN_Word(reinterpret_cast<int32_t&>(m.stAiAttr.enInSamplerate)).store(rate);
  MAIN_Word(reinterpret_cast<int32_t&>(m.stAiAttr.enOutSamplerate)).store(rate);
  MAIN_Word(reinterpret_cast<int32_t&>(m.stMainAudioAttr.u32SampleRate)).store(rate);
  MAIN_Word(reinterpret_cast<int32_t&>(m.stSubAudioAttr.u32SampleRate)).store(rate);
  g_s32PcmSampleRate.store(rate);
}

int32_t StreamCodec(int32_t stream) {
  // Stream 0 is the main stream; any other value selects the sub stream.
  MEDIA_AUDIO_ATTR_S& a = stream == 0 ? Media().stMainAudioAttr : Media().stSubAudioAttr;
  return MAIN_Word(a.enAudioCodec).load();
}

// --- capture entry points for the signal tracker -------------------------------------------------

int32_t OpsIsAnalog() { return g_audioinput_status.load() == 2 ? 1 : 0; }
int32_t OpsInRate() {
  return MAIN_Word(reinterpret_cast<int32_t&>(Media().stAiAttr.enInSamplerate)).load();
}
// The capture thread is stopped before the device is disabled, so no frame is pulled from a
// disabled device; the result is that of the device stop.
int32_t OpsStop() {
  const int32_t dev = Media().s32AiDev;
  HI_Media_Ai_StopManualMode(dev);
  return HI_Media_Ai_stop(dev);
}
// Starts the capture with the current attributes, logging each failure; -1 when it did not start.
int32_t StartCapture(bool abortOnFailure) {
  MEDIA_ATTR_S& m = Media();
  int32_t ret = HI_Media_Ai_start(m.s32AiDev, &m.stAiAttr);
  if (ret != 0) {
    MAIN_LOG("[%s]: HI_Media_Ai_start failed with %#x!\n", ret);
    if (abortOnFailure) return -1;
  }
  ret = HI_MEDIA_Ai_RegisterNotify(MAIN_Media_Ai_GetAIStreamProc);
  if (ret != 0) {
    MAIN_LOG("[%s]: HI_MEDIA_Ai_RegisterNotify failed with %#x!\n", ret);
    if (abortOnFailure) return -1;
  }
  ret = HI_Media_Aenc_Start(0);
  if (ret != 0) MAIN_LOG("[%s]: HI_Media_Aenc_Start failed with %x!\n", ret);
  ret = HI_Media_Ai_StartManualMode(m.s32AiDev);
  if (ret != 0) {
    MAIN_LOG("[%s]: HI_Media_Ai_StartManualMode failed with %#x!\n", ret);
    if (abortOnFailure) return -1;
  }
  return 0;
}
int32_t OpsStart() { return StartCapture(true); }

int32_t OpsSourceRate() { return platform::HdmiAudioSampleRate(); }

// Table order: analog check, input rate, stop, rate setter, start, rate of the HDMI source.
const MEDIA_AUDIO_CAPTURE_OPS_S kCaptureOps = {OpsIsAnalog, OpsInRate, OpsStop, SetCaptureRate, OpsStart,
                                               OpsSourceRate};

// --- selection lines --------------------------------------------------------------------------

bool ThirdSelectionLine() {
  // Board types 2 and 3 drive the extra GPIO_PIN_GSV_RESET line.
  const int32_t t = g_enBoardType.load();
  return t == 2 || t == 3;
}

// Each pin is made an output once per process.
std::once_flag g_audioGpioOnce;
std::once_flag g_muteGpioOnce;

}  // namespace

const MEDIA_AUDIO_CAPTURE_OPS_S* MAIN_Audio_CaptureOps() { return &kCaptureOps; }

// --- audio output ---------------------------------------------------------------------------------

int32_t HI_Media_Ao_start(int32_t s32AoDev, const MEDIA_AIO_ATTR_S* pstAoAttr) {
  if (pstAoAttr == nullptr) return -1;
  // The bit width code is u32BitWidth - 1, and output always uses 2 channels.
  const MI_AUDIO_Attr_t a = AioAttr(pstAoAttr->enOutSamplerate, pstAoAttr->u32BitWidth - 1, pstAoAttr->enSoundmode,
                                    pstAoAttr->u32PtNumPerFrm, 2);
  // Attributes, device, then channel 0; the first failure returns -1 without undoing earlier
  // steps.
  MI_S32 ret = MI_AO_SetPubAttr(s32AoDev, &a);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: HI_MPI_AO_SetPubAttr failed with %#x!\n", ret);
    return -1;
  }
  ret = MI_AO_Enable(s32AoDev);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: HI_MPI_AO_Enable failed with %#x!\n", ret);
    return -1;
  }
  ret = MI_AO_EnableChn(s32AoDev, 0);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: HI_MPI_AO_EnableChn failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

int32_t HI_Media_Ao_SendFrame(int32_t s32AoDev, int32_t s32AoChn, const MI_AUDIO_Frame_t* pstFrame) {
  const MI_S32 ret = MI_AO_SendFrame(s32AoDev, s32AoChn, pstFrame, 0);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: HI_MPI_AO_SendFrame failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

// --- audio input ------------------------------------------------------------------------------------

int32_t HI_Media_Ai_start(int32_t s32AiDev, const MEDIA_AIO_ATTR_S* pstAiAttr) {
  if (pstAiAttr == nullptr) return -1;
  // Input uses bit width code 0, and 1 channel when enSoundmode is 1, otherwise 2.
  const MI_AUDIO_Attr_t a = AioAttr(pstAiAttr->enInSamplerate, 0, pstAiAttr->enSoundmode, pstAiAttr->u32PtNumPerFrm,
                                    pstAiAttr->enSoundmode == 1 ? 1 : 2);
  // Each step runs only after the previous one succeeded, so one log line covers all three.
  MI_S32 ret = MI_AI_SetPubAttr(s32AiDev, &a);
  if (ret == MI_SUCCESS) ret = MI_AI_Enable(s32AiDev);
  if (ret == MI_SUCCESS) ret = MI_AI_EnableChn(s32AiDev, 0);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

int32_t HI_Media_Ai_stop(int32_t s32AiDev) {
  MI_AUDIO_Attr_t a{};
  // The stored attributes give the channel count to disable. A resampler that cannot be disabled
  // is only logged, while a channel that cannot be disabled returns -1 before the device is
  // touched.
  MI_S32 ret = MI_AI_GetPubAttr(s32AiDev, &a);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: failed with %#x!\n", ret);
    return -1;
  }
  for (MI_U32 chn = 0; chn < a.u32ChnCnt; ++chn) {
    ret = MI_AI_DisableReSmp(s32AiDev, static_cast<MI_AI_CHN>(chn));
    if (ret != MI_SUCCESS) MAIN_LOG("[%s]: failed with %#x!\n", ret);
    ret = MI_AI_DisableChn(s32AiDev, static_cast<MI_AI_CHN>(chn));
    if (ret != MI_SUCCESS) {
      MAIN_LOG("[%s]: failed with %#x!\n", ret);
      return -1;
    }
  }
  ret = MI_AI_Disable(s32AiDev);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

int32_t HI_Media_Ai_StartManualMode(int32_t s32AiDev) {
  // The lambda captures the device number; g_bAiStart goes to the slot together with the thread.
  const int32_t ret =
      s_aiSlot.Start([s32AiDev](const std::atomic<bool>& run) { AI_GetAiStreamProc(s32AiDev, run); }, &g_bAiStart);
  if (ret != 0) MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", ret);
  return ret;
}

// Stops the single capture thread whatever device is given.
int32_t HI_Media_Ai_StopManualMode(int32_t /*s32AiDev*/) {
  s_aiSlot.Stop();
  return 0;
}

int32_t HI_MEDIA_Ai_RegisterNotify(MEDIA_AI_STREAM_CB pfnCallBack) {
  g_pfnAIStreamCallBack.store(pfnCallBack);
  return 0;
}

// --- AAC encoder and queue -----------------------------------------------------------------------

int32_t AAC_Init(int32_t s32Channels, int32_t s32SampleRate) {
  // Parameters are rewritten on every call under the encoder lock, but an open encoder is kept as
  // it is. Bitrate 131072 is 128 × 1024 bit/s.
  std::lock_guard<std::mutex> lock(g_aacEncMutex);
  AAC_CONTEXT_S& c = g_stAacContext;
  c.s32InChannels = s32Channels;
  c.s32Aot = 2;
  c.s32SbrMode = 0;
  c.s32SampleRate = s32SampleRate;
  c.s32ChannelMode = 2;
  c.s32ChannelOrder = 1;
  c.s32BitrateMode = 0;
  c.s32Bitrate = 131072;
  c.s32Transmux = 2;
  if (c.hEncoder != nullptr) return 0;  // opened once for the life of the process
  if (aac_encode_init(&c) != 0) return -1;
  c.bReady.store(1);
  return 0;
}

int32_t AAC_Ready() { return g_stAacContext.bReady.load(); }

// Copies the frame's metadata into pstPayload, then encodes its 16-bit PCM into a fresh buffer of
// AAC_OUT_BUF_LEN bytes that the caller owns and must free. The sample count is bytes / 2: a
// 4096-byte frame gives 2048 samples. Only the encoder call holds the encoder lock. On success
// u32Len may be 0 while the encoder is still buffering.
int32_t AAC_Ai_CopyFrame(MI_AUDIO_Frame_t* pstPayload, const MI_AUDIO_Frame_t* pstFrame) {
  if (pstPayload == nullptr || pstFrame == nullptr || pstFrame->apVirAddr[0] == nullptr) return -1;
  if (g_stAacContext.bReady.load() != 1) return -1;
  *pstPayload = *pstFrame;
  // Cleared so that a failure never leaves the payload pointing at the driver's PCM buffer.
  pstPayload->apVirAddr[0] = nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(AAC_OUT_BUF_LEN));
  if (out == nullptr) return -1;
  void* inPtr = pstFrame->apVirAddr[0];
  INT inId = IN_AUDIO_DATA;
  INT inSize = static_cast<INT>(pstFrame->u32Len);
  INT inElSize = 2;
  AACENC_BufDesc inBuf{};
  inBuf.numBufs = 1;
  inBuf.bufs = &inPtr;
  inBuf.bufferIdentifiers = &inId;
  inBuf.bufSizes = &inSize;
  inBuf.bufElSizes = &inElSize;
  void* outPtr = out;
  INT outId = OUT_BITSTREAM_DATA;
  INT outSize = static_cast<INT>(AAC_OUT_BUF_LEN);
  INT outElSize = 1;
  AACENC_BufDesc outBuf{};
  outBuf.numBufs = 1;
  outBuf.bufs = &outPtr;
  outBuf.bufferIdentifiers = &outId;
  outBuf.bufSizes = &outSize;
  outBuf.bufElSizes = &outElSize;
  AACENC_InArgs inArgs{};
  inArgs.numInSamples = static_cast<INT>(pstFrame->u32Len / 2);
  AACENC_OutArgs outArgs{};
  AACENC_ERROR err;
  {
    std::lock_guard<std::mutex> lock(g_aacEncMutex);
    err = aacEncEncode(g_stAacContext.hEncoder, &inBuf, &outBuf, &inArgs, &outArgs);
  }
  if (err != AACENC_OK) {
    std::printf("Encoding aac failed\n");
    std::free(out);
    return -1;
  }
  pstPayload->apVirAddr[0] = out;
  pstPayload->u32Len = static_cast<MI_U32>(outArgs.numOutBytes);
  return 0;
}

// Non-zero from Push means the ring was full and its oldest frame was dropped; the new frame is
// kept, so the call returns 0 for every non-null frame.
int32_t AAC_LIST_Add(AAC_FRAME_S* pstFrame) {
  if (pstFrame == nullptr) return -1;
  uint64_t drops = 0;
  {
    std::lock_guard<std::mutex> lock(g_aacQueueMutex);
    if (g_aacRing.Push(pstFrame) != 0) drops = g_aacRing.Drops();
  }
  // Notified after the lock is released so the woken thread can take it at once.
  g_aacQueueCond.notify_one();
  // Logged outside the queue lock, and not for every frame of a long stall.
  if (drops != 0) MAIN_LOG_LIMITED(5000, "[%s]: AAC queue full, oldest frame dropped (%llu in all)\n",
                                   static_cast<unsigned long long>(drops));
  return 0;
}

AAC_FRAME_S* AAC_LIST_GetOneFram() {
  std::unique_lock<std::mutex> lock(g_aacQueueMutex);
  // Waits once; a bounded wait lets the thread see its stop flag.
  if (g_aacRing.Peek() == nullptr && !g_aacWake) g_aacQueueCond.wait_for(lock, std::chrono::milliseconds(500));
  // Held by the caller until it deletes it: a full queue drops the next one instead.
  return g_aacRing.Front();
}

// A null entry counts as deleted; -1 when the ring no longer holds the entry.
int32_t AAC_LIST_DelOneFram(AAC_FRAME_S* pstFrame) {
  std::lock_guard<std::mutex> lock(g_aacQueueMutex);
  if (pstFrame == nullptr) return 0;
  return g_aacRing.Delete(pstFrame) ? 0 : -1;
}

int32_t AAC_LIST_DelAll() {
  std::lock_guard<std::mutex> lock(g_aacQueueMutex);
  g_aacRing.Purge();
  return 0;
}

uint32_t AAC_LIST_Count() {
  std::lock_guard<std::mutex> lock(g_aacQueueMutex);
  return static_cast<uint32_t>(g_aacRing.Count());
}

uint64_t AAC_LIST_Drops() {
  std::lock_guard<std::mutex> lock(g_aacQueueMutex);
  return g_aacRing.Drops();
}

int32_t HI_Media_Aenc_CreateChn(int32_t /*s32AencChn*/, const MEDIA_AIO_ATTR_S* pstAttr) {
  if (pstAttr == nullptr) return -1;
  // The channel count is enSoundmode + 1; the channel number is not used.
  AAC_Init(pstAttr->enSoundmode + 1, static_cast<int32_t>(pstAttr->enInSamplerate));
  return 0;
}

int32_t HI_MEDIA_Aenc_RegisterNotify(MEDIA_AENC_STREAM_CB pfnCallBack) {
  g_pfnAENCStreamCallBack.store(pfnCallBack);
  return 0;
}

int32_t HI_Media_Aenc_Start(int32_t s32AencChn) {
  if (s32AencChn < 0 || s32AencChn >= MEDIA_MAX_AENC_CHN) return -1;
  const int32_t ret = s_aencSlot[s32AencChn].Start(
      [s32AencChn](const std::atomic<bool>& run) { AENC_GetAencStreamProc(s32AencChn, run); },
      &g_bAencStart[s32AencChn]);
  if (ret != 0) MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", ret);
  return ret;
}

int32_t HI_Media_Aenc_Stop(int32_t s32AencChn) {
  if (s32AencChn < 0 || s32AencChn >= MEDIA_MAX_AENC_CHN) return -1;
  // The hook sets g_aacWake under the queue lock and wakes every waiter, so the sender thread
  // leaves its 500 ms wait at once.
  s_aencSlot[s32AencChn].Stop([] {
    {
      std::lock_guard<std::mutex> lock(g_aacQueueMutex);
      g_aacWake = true;
    }
    g_aacQueueCond.notify_all();
  });
  // Cleared once Stop returns, so the next sender thread waits normally instead of returning at
  // once on every call.
  std::lock_guard<std::mutex> lock(g_aacQueueMutex);
  g_aacWake = false;
  return 0;
}

// --- consumers ------------------------------------------------------------------------------------

int32_t MAIN_Media_Ai_GetAIStreamProc(int32_t s32Dev, int32_t s32Chn, MI_AUDIO_Frame_t* pstFrame) {
  if (pstFrame == nullptr) return -1;
  if (s32Dev != Media().s32AiDev) return 0;
  // PCM copy for the PCM queue, whatever the codecs are (the sender drops what nobody wants).
  if (auto* e = static_cast<MEDIA_FRAME_S*>(std::calloc(1, sizeof(MEDIA_FRAME_S)))) {
    e->u32Type = MEDIA_FRAME_TYPE_AUDIO;
    e->s32Chn = s32Chn;
    MEDIA_AUDIO_FRAME_S src{};
    src.u32BitWidth = 16;
    src.u32SoundMode = static_cast<uint32_t>(pstFrame->eSoundmode);
    src.pu8Data = static_cast<uint8_t*>(pstFrame->apVirAddr[0]);
    src.u32Len = pstFrame->u32Len;
    src.u32PlaneBytes = pstFrame->u32Len;
    src.u64TimeStamp = pstFrame->u64TimeStamp;
    src.u32Seq = pstFrame->u32Seq;
    // On failure the copy's buffer and the entry are both freed here.
    if (HI_MEDIA_Ai_CopyFrame(e, &src) != 0 || MEDIA_LIST_Add(e) != 0) {
      std::free(e->stFrame.pu8Data);
      std::free(e);
      return -1;
    }
  }
  // Local playback.
  HI_Media_Ao_SendFrame(0, 0, pstFrame);
  // Encoding is skipped entirely when neither stream uses AAC.
  if (StreamCodec(0) == MEDIA_AUDIO_AAC || StreamCodec(1) == MEDIA_AUDIO_AAC) {
    auto* a = static_cast<AAC_FRAME_S*>(std::calloc(1, sizeof(AAC_FRAME_S)));
    if (a == nullptr) return -1;
    a->s32Chn = s32Chn;
    if (AAC_Ai_CopyFrame(&a->stFrame, pstFrame) != 0) {
      std::free(a);
      return -1;
    }
    // The encoder buffers its first frames: nothing to queue until it produced a frame.
    if (a->stFrame.u32Len == 0) {
      std::free(a->stFrame.apVirAddr[0]);
      std::free(a);
      return 0;
    }
    if (AAC_LIST_Add(a) != 0) {
      std::free(a->stFrame.apVirAddr[0]);
      std::free(a);
      return -1;
    }
  }
  return 0;
}

// The same encoded frame goes to every stream whose codec is AAC; the codecs are read again for
// each frame, so a change applies to the next one.
int32_t MAIN_Media_Aenc_GetAENCStreamProc(int32_t /*s32Chn*/, MI_AUDIO_Frame_t* pstFrame) {
  if (pstFrame == nullptr) return -1;
  if (StreamCodec(0) == MEDIA_AUDIO_AAC) MEDIA_SendAacFrame(0, pstFrame);
  if (StreamCodec(1) == MEDIA_AUDIO_AAC) MEDIA_SendAacFrame(1, pstFrame);
  return 0;
}

// --- defaults and start ---------------------------------------------------------------------------

int32_t MAIN_Media_Audio_DefConfig(MEDIA_ATTR_S* pstMediaAttr) {
  if (pstMediaAttr == nullptr) return -1;
  MEDIA_ATTR_S& m = *pstMediaAttr;
  // Any nonzero configured codec selects AAC; zero selects PCM.
  const int32_t mainCodec = g_stConfigAttr.stMainAttr.u32Audiocodec != 0 ? MEDIA_AUDIO_AAC : MEDIA_AUDIO_PCM;
  const int32_t subCodec = g_stConfigAttr.stSubAttr.u32Audiocodec != 0 ? MEDIA_AUDIO_AAC : MEDIA_AUDIO_PCM;
  // Word by word: the publisher may already ask for a stream's audio format and rate.
  MAIN_StoreWords(m.stMainAudioAttr, MEDIA_AUDIO_ATTR_S{mainCodec, 48000, 48000, 1, 1, 1024});
  MAIN_StoreWords(m.stSubAudioAttr, MEDIA_AUDIO_ATTR_S{subCodec, 48000, 48000, 1, 1, 1024});
  m.s32AiDev = 0;
  m.stAiAttr = MEDIA_AIO_ATTR_S{48000, 48000, 1, 1, 1024};
  m.stAoAttr = MEDIA_AIO_ATTR_S{48000, 48000, 1, 1, 1024};
  g_s32PcmSampleRate.store(48000);
  return 0;
}

// Only an output failure aborts; failures to create or register the encoder are logged and the
// start goes on, ending with the registration of the capture operations.
int32_t MAIN_Media_Audio_Start(MEDIA_ATTR_S* pstMediaAttr) {
  if (pstMediaAttr == nullptr) return -1;
  int32_t ret = HI_Media_Ao_start(0, &pstMediaAttr->stAoAttr);
  if (ret != 0) {
    MAIN_LOG("[%s]: HI_Media_Ao_start failed with %#x!\n", ret);
    return -1;
  }
  const MEDIA_AIO_ATTR_S aenc{48000, 48000, 1, 1, 1024};
  ret = HI_Media_Aenc_CreateChn(0, &aenc);
  if (ret != 0) MAIN_LOG("[%s]: HI_Media_Aenc_CreateChn failed with %#x!\n", ret);
  ret = HI_MEDIA_Aenc_RegisterNotify(MAIN_Media_Aenc_GetAENCStreamProc);
  if (ret != 0) MAIN_LOG("[%s]: HI_MEDIA_Aenc_RegisterNotify failed with %#x!\n", ret);
  MEDIA_RegisterAudioCapture(&kCaptureOps);
  return 0;
}

// --- input selection and mute ---------------------------------------------------------------------

int32_t MAIN_Audio_set(int32_t s32Analog, int32_t /*s32Unused*/) {
  // Analog marks the status as 2 at once; HDMI sets 1 only after its route is switched.
  g_audio_switch.store(1);
  if (s32Analog == 1) {
    g_audioinput_status.store(2);
    MAIN_LOG("[%s]: [%s]g_audioinput_status=%d,Analog status\n", __func__, 2);
  }
  usleep(100 * 1000);
  MAIN_LOG("[%s]: [%s]u32Val %d\n", __func__, s32Analog);
  const bool third = ThirdSelectionLine();
  // Lines configured as outputs on the first call; opening an open pin costs nothing.
  GPIO_INIT(GPIO_PIN_AUDIO_SEL1);
  GPIO_INIT(GPIO_PIN_AUDIO_SEL0);
  if (third) GPIO_INIT(GPIO_PIN_GSV_RESET);
  std::call_once(g_audioGpioOnce, [third] {
    GPIO_OUTPUT(GPIO_PIN_AUDIO_SEL1);
    GPIO_OUTPUT(GPIO_PIN_AUDIO_SEL0);
    if (third) GPIO_OUTPUT(GPIO_PIN_GSV_RESET);
  });
  // Both lines high between the two routes.
  GPIO_SET(GPIO_PIN_AUDIO_SEL1, 1);
  GPIO_SET(GPIO_PIN_AUDIO_SEL0, 1);
  usleep(10 * 1000);
  if (s32Analog == 1) {
    // The analog path restarts the capture at 48000 only when the running rate differs, and stops
    // it first only if it was started.
    if (g_enCurrentRunSample.load() != 48000) {
      MEDIA_ATTR_S& m = Media();
      if (MAIN_Word(g_stMainServerAttr.bAiCapStart).load() != 0) {
        HI_Media_Ai_StopManualMode(m.s32AiDev);
        const int32_t ret = HI_Media_Ai_stop(m.s32AiDev);
        if (ret != 0) MAIN_LOG("[%s]: HI_Media_Ai_stop failed with %#x!\n", ret);
      }
      usleep(10 * 1000);
      SetCaptureRate(48000);
      StartCapture(false);
      MAIN_Word(g_stMainServerAttr.bAiCapStart).store(1);
      MAIN_Word(g_stMainServerAttr.enSample).store(48000);
      g_enCurrentRunSample.store(48000);
    }
    if (third) GPIO_SET(GPIO_PIN_GSV_RESET, 0);
    // Analog route: SEL1 low, SEL0 high, reset line low; the HDMI route below sets each of the
    // three the other way.
    GPIO_SET(GPIO_PIN_AUDIO_SEL1, 0);
    GPIO_SET(GPIO_PIN_AUDIO_SEL0, 1);
  } else {
    if (third) GPIO_SET(GPIO_PIN_GSV_RESET, 1);
    GPIO_SET(GPIO_PIN_AUDIO_SEL1, 1);
    GPIO_SET(GPIO_PIN_AUDIO_SEL0, 0);
    g_audioinput_status.store(1);
    MAIN_LOG("[%s]: [%s]g_audioinput_status=%d,HDMI status\n", __func__, 1);
  }
  return 0;
}

// The level is written as given and the GPIO_SET result returned.
int32_t MAIN_Audio_Mute(int32_t s32Level) {
  GPIO_INIT(GPIO_PIN_AUDIO_MUTE);
  std::call_once(g_muteGpioOnce, [] { GPIO_OUTPUT(GPIO_PIN_AUDIO_MUTE); });
  return GPIO_SET(GPIO_PIN_AUDIO_MUTE, s32Level);
}

int32_t MAIN_Audio_GetStreamCodec(int32_t s32Stream) { return StreamCodec(s32Stream); }
