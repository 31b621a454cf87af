// HDMI input abstraction: a state thread steps the receiver every 50 ms and reports lock and
// loss; a connection watch notices a pulled cable within 5 ms.
#include "hdmi/avsource.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "hdmi/edid.h"
#include "hdmi/it6616.h"
#include "panel/gpio.h"
#include "platform/mi_snr.h"

// 1 while the receiver reports HDCP, 0 otherwise; written only by the state thread, only on board
// types 2 and 3, and only while the input is running.
std::atomic<uint8_t> g_hdcp_state{0};

namespace {

// Receiver-reset watchdog: 60 iterations (about 3 s) with the repeater locked and the
// receiver not.
constexpr uint32_t kResetTicks = 59;

// Each public call below that takes the source checks this first: the pointer is set and
// initialisation has finished.
bool Ready(const AVSOURCE_S* s) {
  if (s == nullptr || s->bInit.load() != 1) {
    MAIN_LOG("[%s]: uninitialized!\n");
    return false;
  }
  return true;
}


// Sends an empty message with the loss event. Each caller holds notifyMutex, so a loss can never
// overlap a lock report.
void NotifyLoss(AVSOURCE_S* s) {
  AVSOURCE_VIDEO_MSG_S msg{};
  if (AVSOURCE_NOTIFY_PFN fn = s->pfnNotify.load()) fn(EN_SIGNAL_NO_CONNECTION, &msg);
}

// Counts consecutive steps with the repeater locked, the receiver not locked and no EDID change
// pending; any other step clears the count. The count goes past kResetTicks on the 60th such step
// (59 + 1 = 60 > 59), about 3 s at 50 ms per step.
void ResetWatchdog(AVSOURCE_S* s) {
  if (s->bEdidChanged.load() != 0 || s->s32Gsv2002Lock.load() != 1 || s->enState.load() == EN_SIGNAL_LOCK) {
    s->u32ResetTicks = 0;
    return;
  }
  if (++s->u32ResetTicks <= kResetTicks) return;
  // bResetting makes the connection watch idle while the chip is held in reset. The pin is held
  // low for 200 ms, then high, with 100 ms to settle.
  s->bResetting.store(1);
  GPIO_INIT(GPIO_PIN_ITE_RESET);
  GPIO_OUTPUT(GPIO_PIN_ITE_RESET);
  GPIO_SET(GPIO_PIN_ITE_RESET, 0);
  usleep(200 * 1000);
  GPIO_SET(GPIO_PIN_ITE_RESET, 1);
  usleep(100 * 1000);
  MAIN_LOG("[%s]: \n================reboot IT6616============\n\n");
  // The EDID is copied under edidMutex, so a concurrent setEdid cannot change it mid-copy. The
  // receiver is then brought up again with the current EDID and replaces the old context.
  uint8_t edid[256];
  {
    std::lock_guard<std::mutex> lock(s->edidMutex);
    std::memcpy(edid, s->au8Edid, sizeof edid);
  }
  s->pstDev.store(it6616_init_by_edid(edid, sizeof edid));
  MAIN_SetEDID_preset(s);
  s->bResetting.store(0);
  s->u32ResetTicks = 0;
}

void AVSource_ThreadBody(AVSOURCE_S* s) {
  MAIN_SetThreadName("AVSource");
  while (s->bRun.load() == 1) {
    it6616_dev* dev = s->pstDev.load();
    if (dev == nullptr) {
      // No receiver context: nothing to step (a short pause keeps the core free).
      usleep(1000);
      continue;
    }
    // exchange clears and tests the flag in one step, so a setEdid that arrives later is seen on
    // the next pass, not lost. MIPI is off and the loss reported before the new EDID is written.
    if (s->bEdidChanged.exchange(0) != 0) {
      uint8_t edid[256];
      {
        std::lock_guard<std::mutex> lock(s->edidMutex);
        std::memcpy(edid, s->au8Edid, sizeof edid);
      }
      it6616_disable_mipi(dev);
      {
        std::lock_guard<std::mutex> lock(s->notifyMutex);
        s->enState.store(EN_SIGNAL_NO_CONNECTION);
        NotifyLoss(s);
      }
      it6616_update_edid_data(dev, edid, sizeof edid);
    }
    it6616_fsm(dev);
    // Lock is reported only on the change into it. Without a registered callback the state is
    // never moved to lock.
    if (it6616_get_run(dev)) {
      AVSOURCE_NOTIFY_PFN fn = s->pfnNotify.load();
      if (fn != nullptr && s->enState.load() != EN_SIGNAL_LOCK) {
        std::lock_guard<std::mutex> lock(s->notifyMutex);
        s->enState.store(EN_SIGNAL_LOCK);
        AVSOURCE_VIDEO_MSG_S msg{};
        it6616_get_video_msg(dev, &msg);
        fn(EN_SIGNAL_LOCK, &msg);
      }
      const int32_t t = g_enBoardType.load();
      if (t == 2 || t == 3) g_hdcp_state.store(it6616_get_hdcp_status(dev) != 0 ? 1 : 0);
    } else if (s->enState.load() != EN_SIGNAL_NO_CONNECTION) {
      std::lock_guard<std::mutex> lock(s->notifyMutex);
      if (s->enState.exchange(EN_SIGNAL_NO_CONNECTION) != EN_SIGNAL_NO_CONNECTION) NotifyLoss(s);
    }
    ResetWatchdog(s);
    usleep(50 * 1000);
  }
}

// Polls every 5 ms, far faster than the state thread. On a connection status of 0 it turns MIPI
// off, stops the stream and reports the loss, unless a loss is already recorded.
void AVSource_CheckConectSta(AVSOURCE_S* s) {
  MAIN_SetThreadName("AVSource_Conn");
  while (s->bRun.load() == 1) {
    if (s->bResetting.load() != 0) {
      usleep(50 * 1000);
      continue;
    }
    it6616_dev* dev = s->pstDev.load();
    if (dev != nullptr && s->enState.load() != EN_SIGNAL_NO_CONNECTION && it6616_get_conect_sta(dev) == 0) {
      it6616_disable_mipi(dev);
      AVSource_StopStream(s);
      std::lock_guard<std::mutex> lock(s->notifyMutex);
      if (s->enState.exchange(EN_SIGNAL_NO_CONNECTION) != EN_SIGNAL_NO_CONNECTION) NotifyLoss(s);
    }
    usleep(5 * 1000);
  }
}

// Adapters with the void* signature the EDID source table expects.
int32_t SetEdidOp(void* src, const uint8_t* edid) { return AVSource_setEdid(src, edid); }
int32_t GetDefaultEdidOp(void* src, uint8_t* edid) { return AVSource_getDefaultEdid(src, edid); }

}  // namespace

// Waits 500 ms before touching the receiver. The unique_ptr frees the record on every early
// return; on success it is handed to the caller with both threads still stopped.
AVSOURCE_S* AVSource_Init() {
  usleep(500 * 1000);
  std::unique_ptr<AVSOURCE_S> s(new (std::nothrow) AVSOURCE_S);
  if (!s) {
    MAIN_LOG("[%s]: malloc err!\n");
    return nullptr;
  }
  it6616_dev* dev = it6616_init();
  if (dev == nullptr) {
    MAIN_LOG("[%s]: IT6602_Init err!\n");
    return nullptr;
  }
  s->pstDev.store(dev);
  s->bRun.store(0);
  s->bEdidChanged.store(0);
  s->s32Gsv2002Lock.store(0);
  std::memcpy(s->au8Edid, Default_Edid_Block, sizeof s->au8Edid);
  s->bInit.store(1);
  return s.release();
}

int32_t AVSource_RegisterNotify(AVSOURCE_S* s, AVSOURCE_NOTIFY_PFN pfnNotify, AVSOURCE_STOPSTREAM_PFN pfnStopStream) {
  if (!Ready(s)) return -1;
  s->pfnNotify.store(pfnNotify);
  s->pfnStopStream.store(pfnStopStream);
  return 0;
}

int32_t AVSource_Start(AVSOURCE_S* s) {
  if (!Ready(s)) return -1;
  // exchange makes a second Start return 0 without starting more threads. A failure to create a
  // thread returns its error code.
  if (s->bRun.exchange(1) == 1) return 0;
  try {
    s->hThread = std::thread(AVSource_ThreadBody, s);
    s->hConnThread = std::thread(AVSource_CheckConectSta, s);
  } catch (const std::system_error& e) {
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
    return e.code().value();
  }
  MAIN_LOG("[%s]: AVSource Start Success!\n");
  return 0;
}

int32_t AVSource_Stop(AVSOURCE_S* s) {
  if (!Ready(s)) return -1;
  // bRun is cleared before joining. Both loops test it on every pass, so each join waits at most
  // one step plus its sleep.
  if (s->bRun.exchange(0) == 1) {
    if (s->hThread.joinable()) s->hThread.join();
    if (s->hConnThread.joinable()) s->hConnThread.join();
    MAIN_LOG("[%s]: AVSource Stop Success!\n");
  }
  return 0;
}

// Threads are stopped first, so neither uses the record after it is deleted when `owned` leaves
// scope.
int32_t AVSource_deInit(AVSOURCE_S* s) {
  if (!Ready(s)) return -1;
  AVSource_Stop(s);
  s->bInit.store(0);
  std::unique_ptr<AVSOURCE_S> owned(s);
  return 0;
}

int32_t AVSource_setEdid(void* src, const uint8_t* edid) {
  auto* s = static_cast<AVSOURCE_S*>(src);
  if (!Ready(s)) return -1;
  if (edid == nullptr) return -1;
  std::lock_guard<std::mutex> lock(s->edidMutex);
  // Only a different EDID sets the flag, so writing the same bytes again causes no loss report and
  // no reload.
  if (std::memcmp(s->au8Edid, edid, sizeof s->au8Edid) != 0) {
    std::memcpy(s->au8Edid, edid, sizeof s->au8Edid);
    s->bEdidChanged.store(1);
  }
  return 0;
}

int32_t AVSource_getEdid(AVSOURCE_S* s, uint8_t* out) {
  if (!Ready(s)) return -1;
  if (out == nullptr) return -1;
  std::lock_guard<std::mutex> lock(s->edidMutex);
  std::memcpy(out, s->au8Edid, sizeof s->au8Edid);
  return 0;
}

int32_t AVSource_getDefaultEdid(void* src, uint8_t* out) {
  if (!Ready(static_cast<AVSOURCE_S*>(src))) return -1;
  if (out == nullptr) return -1;
  std::memcpy(out, Default_Edid_Block, EDID_BLOCK_LEN);
  return 0;
}

int32_t AVSource_get_EDID_from_index(int32_t s32Index, uint8_t* out) {
  // Valid indexes run from 0 to EDID_PRESET_NUM - 1; anything else, or a null output, gives -1.
  if (s32Index < 0 || s32Index >= EDID_PRESET_NUM || out == nullptr) return -1;
  std::memcpy(out, Edid_4600M_Lib[s32Index], EDID_BLOCK_LEN);
  return 0;
}

int32_t AVSource_SetGsv2002LockSta(AVSOURCE_S* s, int32_t s32Lock) {
  if (s == nullptr) return 0;
  // A repeated value is ignored. Losing the repeater lock (0) stops the stream at once. A null
  // source also returns 0.
  if (s->s32Gsv2002Lock.load() == s32Lock) return 0;
  MAIN_LOG("[%s]: AVSource_SetGsv2002LockSta = [%d]\n", s32Lock);
  s->s32Gsv2002Lock.store(s32Lock);
  if (s32Lock == 0) AVSource_StopStream(s);
  return 0;
}

void AVSource_StopStream(AVSOURCE_S* s) {
  if (s == nullptr) return;
  if (AVSOURCE_STOPSTREAM_PFN stop = s->pfnStopStream.load()) stop(nullptr, 0);
}

int32_t AVSource_getStatus(AVSOURCE_S* s, void* /*pOut*/) {
  if (!Ready(s)) return -1;
  return 0;
}

// Order: build the record, register the callbacks, expose setEdid and the default EDID to the EDID
// module, apply the preset, then start both threads. A failed start withdraws the EDID source
// before freeing the record.
AVSOURCE_S* MAIN_AVSource_Start(AVSOURCE_NOTIFY_PFN pfnNotify, AVSOURCE_STOPSTREAM_PFN pfnStopStream) {
  AVSOURCE_S* s = AVSource_Init();
  if (s == nullptr) {
    MAIN_LOG("[%s]: AVSource_Init failed!\n");
    return nullptr;
  }
  int32_t ret = AVSource_RegisterNotify(s, pfnNotify, pfnStopStream);
  if (ret != 0) {
    MAIN_LOG("[%s]: AVSource_RegisterNotify failed with %#x!\n", ret);
    AVSource_deInit(s);
    return nullptr;
  }
  static const EDID_SOURCE_OPS_S kOps{SetEdidOp, GetDefaultEdidOp};
  EDID_RegisterSource(&kOps);
  MAIN_SetEDID_preset(s);
  ret = AVSource_Start(s);
  if (ret != 0) {
    MAIN_LOG("[%s]: AVSource_Start failed with %#x!\n", ret);
    EDID_RegisterSource(nullptr);
    AVSource_deInit(s);
    return nullptr;
  }
  return s;
}

// Returns the deInit result; a failed stop is only logged.
int32_t MAIN_AVSource_Stop(AVSOURCE_S* s) {
  int32_t ret = AVSource_Stop(s);
  if (ret != 0) MAIN_LOG("[%s]: AVSource_Stop failed with %#x!\n", ret);
  EDID_RegisterSource(nullptr);
  ret = AVSource_deInit(s);
  if (ret != 0) MAIN_LOG("[%s]: AVSource_deInit failed with %#x!\n", ret);
  return ret;
}

// --- sensor mailbox ---------------------------------------------------------------------------

int32_t Media_SNR_GetState() {
  MI_U32 state = 0;
  // On a driver error this logs and returns 0, which callers cannot tell apart from a state of 0.
  const MI_S32 ret = MI_SNR_CustFunction(0, MI_SNR_CUST_GET_STATE, sizeof state, &state, E_MI_SNR_CUSTDATA_TO_USER);
  if (ret != MI_SUCCESS) {
    MAIN_LOG("[%s]: Media_SNR_GetState: %#x\n", ret);
    return 0;
  }
  return static_cast<int32_t>(state);
}

int32_t Media_SNR_GetVideoInfo(MI_SNR_CustVideoInfo_t* pstInfo) {
  if (pstInfo == nullptr) return -1;
  // Returns the driver's result unchanged, and -1 for a null record.
  return MI_SNR_CustFunction(0, MI_SNR_CUST_GET_VIDEO_INFO, sizeof *pstInfo, pstInfo, E_MI_SNR_CUSTDATA_TO_USER);
}

int32_t Media_SNR_SendVideoInfo(MI_SNR_CustVideoInfo_t* pstInfo) {
  if (pstInfo == nullptr) return -1;
  // Returns the driver's result unchanged, and -1 for a null record.
  return MI_SNR_CustFunction(0, MI_SNR_CUST_SET_VIDEO_INFO, sizeof *pstInfo, pstInfo, E_MI_SNR_CUSTDATA_TO_USER);
}
