// HDMI input abstraction (AV source): watches the receiver, reports lock and loss, owns the
// EDID the source sees, exports the HDCP state and resets a receiver that hangs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

// Signal states.
constexpr int32_t EN_SIGNAL_NO_CONNECTION = 0;
constexpr int32_t EN_SIGNAL_LOCK = 2;

// Timing record of a notification: 12 words, all zero in a loss notification.
struct AVSOURCE_VIDEO_MSG_S {
  uint32_t bsupport;     // low byte 1 in every lock notification, other bytes 0
  uint32_t u32Vtotal;    // total lines
  uint32_t u32Vactive;   // active lines (per field for interlaced input)
  uint32_t u32Htotal;    // total pixels per line
  uint32_t u32Hactive;   // active pixels per line
  uint32_t u32HsyncW;    // horizontal sync width
  uint32_t u32VsyncW;    // vertical sync width
  uint32_t u32HBP;       // horizontal back porch
  uint32_t u32HFP;       // horizontal front porch
  uint32_t u32PixelClk;  // pixel clock, kHz
  uint32_t u32Fps;       // pixel clock x 1000 / (u32Htotal x u32Vtotal)
  uint32_t u32Interlace; // 1 interlaced, 0 progressive
};
static_assert(sizeof(AVSOURCE_VIDEO_MSG_S) == 48, "12 words");

// ---- The AV source object ------------------------------------------------------------------

struct it6616_dev;

// Lock/loss notification (MAIN_AVSourceMsgCallback) and the stop-sending hook
// (MAIN_AVSourceStopStream).
using AVSOURCE_NOTIFY_PFN = int32_t (*)(int32_t s32State, AVSOURCE_VIDEO_MSG_S* pstMsg);
using AVSOURCE_STOPSTREAM_PFN = int32_t (*)(void* pContext, int32_t s32Value);

struct AVSOURCE_S {
  std::atomic<int32_t> bInit{0};
  std::atomic<AVSOURCE_NOTIFY_PFN> pfnNotify{nullptr};
  std::atomic<int32_t> bRun{0};
  std::atomic<int32_t> bResetting{0};
  std::thread hThread;      // state thread "AVSource"
  std::thread hConnThread;  // connection watch
  std::atomic<int32_t> bEdidChanged{0};
  uint8_t au8Edid[256] = {};  // EDID presented to the source; guarded by edidMutex
  std::atomic<int32_t> enState{EN_SIGNAL_NO_CONNECTION};
  std::atomic<AVSOURCE_STOPSTREAM_PFN> pfnStopStream{nullptr};
  std::atomic<it6616_dev*> pstDev{nullptr};
  std::atomic<int32_t> s32Gsv2002Lock{0};
  // Multi-step sequences: the EDID copy (setters on command threads, the state thread reads),
  // and one loss notification at a time from the two threads.
  std::mutex edidMutex;
  std::mutex notifyMutex;
  uint32_t u32ResetTicks = 0;  // receiver-reset watchdog, state thread only
};

// HDCP state byte: 1 while the source's signal is HDCP-encrypted (board types 2 and 3 write
// it here; the repeater kit on types 0 and 1).
extern std::atomic<uint8_t> g_hdcp_state;

// Starts the HDMI input; it reports lock and loss to `pfnNotify` and asks `pfnStopStream` to
// stop sending when the signal goes (the media side's handlers, given by the application).
AVSOURCE_S* MAIN_AVSource_Start(AVSOURCE_NOTIFY_PFN pfnNotify, AVSOURCE_STOPSTREAM_PFN pfnStopStream);
int32_t MAIN_AVSource_Stop(AVSOURCE_S* pstAVSource);

AVSOURCE_S* AVSource_Init();
int32_t AVSource_RegisterNotify(AVSOURCE_S* pstAVSource, AVSOURCE_NOTIFY_PFN pfnNotify,
                                AVSOURCE_STOPSTREAM_PFN pfnStopStream);
int32_t AVSource_Start(AVSOURCE_S* pstAVSource);
int32_t AVSource_Stop(AVSOURCE_S* pstAVSource);
int32_t AVSource_deInit(AVSOURCE_S* pstAVSource);
int32_t AVSource_setEdid(void* pstAVSource, const uint8_t* pu8Edid);
int32_t AVSource_getEdid(AVSOURCE_S* pstAVSource, uint8_t* pu8Edid);
int32_t AVSource_getDefaultEdid(void* pstAVSource, uint8_t* pu8Edid);
int32_t AVSource_get_EDID_from_index(int32_t s32Index, uint8_t* pu8Edid);
int32_t AVSource_SetGsv2002LockSta(AVSOURCE_S* pstAVSource, int32_t s32Lock);
// Asks the registered stop-stream handler to stop sending (the input, or the repeater in front of
// it, lost the signal). Nothing without a handle or a handler.
void AVSource_StopStream(AVSOURCE_S* pstAVSource);
int32_t AVSource_getStatus(AVSOURCE_S* pstAVSource, void* pOut);

// Sensor mailbox (MI_SNR_CustFunction on pad 0).
struct MI_SNR_CustVideoInfo_t;
int32_t Media_SNR_GetState();
int32_t Media_SNR_GetVideoInfo(MI_SNR_CustVideoInfo_t* pstInfo);
int32_t Media_SNR_SendVideoInfo(MI_SNR_CustVideoInfo_t* pstInfo);
