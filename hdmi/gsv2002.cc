/*
 * Drives the repeater over I2C, one register at a time, with every register access serialised by
 * the kit mutex. Init checks the two chip-ID bytes and sets the route register. The service thread
 * then rewrites the route if it has drifted, and latches a connect event when port 4 loses lock.
 * The status thread retries init every second until the chip answers, then starts the service. On
 * each 10 ms tick it pushes changed HDCP settings from the configuration and decodes the status
 * registers. It runs them through GSV_ApplyStatus to update the shared video message, the
 * incompatibility flag and the HDCP state. It stops the stream when the source loses 5 V and
 * announces HDCP changes through the registered callback. MAIN_GSV_Start pulses the reset GPIO
 * before the first init.
 */
#include "hdmi/gsv2002.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "hdmi/avsource.h"
#include "librtsp/src/main_rtspserver.h"
#include "panel/gpio.h"
#include "panel/led.h"
#include "platform/i2c.h"

// The last status that differed from its predecessor. The status thread seeds its state from it
// and overwrites it on every change.
GSV_VIDEO_MSG_S g_stLocalVideoMsg;

namespace {

std::mutex s_kitMutex;  // one kit call at a time
std::atomic<bool> s_kitInit{false};
// A latch: set to 1 by the service step, and reset only through GSV_Kit_ClearConnectStatus.
std::atomic<uint8_t> s_connectStatus{0};
uint8_t s_tx4Locked = 0;  // last port-4 lock seen by the service step (kit mutex)

std::thread s_serviceThread;
// Run flags are swapped with exchange, so a second start does nothing and a stop joins only once.
std::atomic<int32_t> s_serviceRun{0};
std::thread s_statusThread;
std::atomic<int32_t> s_statusRun{0};

// Audio rates by the chip's code; a code out of the table reads as "none".
constexpr uint32_t kAudioRates[] = {0, 32000, 44100, 48000};

// Opens the bus for each call, selects the 7-bit address and then moves one register per transfer.
// It returns 0 on success and 255 on failure. A zero length succeeds even with a null buffer.
uint8_t I2cTransfer(bool write, uint8_t addr8, uint16_t reg, uint8_t* buf, uint32_t len, uint8_t twoByte) {
  if (len == 0) return 0;
  if (buf == nullptr) return 255;
  if (twoByte == 1) {
    MAIN_LOG("[%s]: two-byte register address %#x refused\n", reg);
    return 255;
  }
  // Example: reg 0xFE with len 3 reaches 0x101 and is refused, because the per-register address
  // below is cast to one byte and would wrap to 0x00.
  if (reg + len > 0x100) return 255;  // registers are one byte wide
  char dev[32];
  std::snprintf(dev, sizeof dev, "/dev/i2c-%u", gsv::BUS);
  const int fd = platform::I2cOpen(gsv::BUS);
  if (fd < 0) {
    MAIN_LOG("[%s]: Open %s error!\n", dev);
    return 255;
  }
  // The callers pass 8-bit bus addresses, so halving gives the 7-bit form; for example, 0xB0
  // becomes 0x58.
  const uint8_t addr7 = static_cast<uint8_t>(addr8 / 2);
  if (platform::I2cSetSlave(fd, addr7) != 0) {
    if (write) {
      MAIN_LOG("[%s]: set i2c device address error!\n");
    } else {
      MAIN_LOG("[%s]: CMD_SET_I2C_SLAVE error!\n");
    }
    platform::I2cClose(fd);
    return 255;
  }
  for (uint32_t i = 0; i < len; ++i) {
    const uint8_t r = static_cast<uint8_t>(reg + i);
    const int ret = write ? platform::I2cWriteReg(fd, addr7, r, buf[i]) : platform::I2cReadReg(fd, addr7, r, &buf[i]);
    if (ret != 0) {
      // The first failed register ends the call: nothing more goes to the bus on this
      // descriptor and the caller sees the failure.
      if (write) {
        MAIN_LOG("[%s]: i2c write error!\n");
      } else {
        MAIN_LOG("[%s]: CMD_I2C_READ error!\n");
      }
      platform::I2cClose(fd);
      return 255;
    }
  }
  platform::I2cClose(fd);
  return 0;
}

// Maps the transfer's 0/255 result onto 0/-1.
int32_t ReadReg(uint8_t reg, uint8_t* v) { return i2c_read(gsv::ADDR8, reg, v, 1, 0) == 0 ? 0 : -1; }
int32_t WriteReg(uint8_t reg, uint8_t v) { return i2c_write(gsv::ADDR8, reg, &v, 1, 0) == 0 ? 0 : -1; }

// Kit operations with the kit mutex held.
int32_t InitLocked() {
  uint8_t id[2] = {};
  if (i2c_read(gsv::ADDR8, gsv::REG_CHIP_ID0, id, 2, 0) != 0) return -1;
  // On an unknown ID, s_kitInit stays false, so the status thread and the service step try init
  // again later.
  if (id[0] != gsv::CHIP_ID0 || id[1] != gsv::CHIP_ID1) {
    MAIN_LOG("[%s]: repeater id %02x%02x unknown\n", id[0], id[1]);
    return -1;
  }
  if (WriteReg(gsv::REG_ROUTE, gsv::ROUTE_ALL) != 0) return -1;
  // Starting from "unlocked" keeps the first service step after init from reporting a lock loss.
  s_tx4Locked = 0;
  s_kitInit.store(true);
  return 0;
}

int32_t ServiceLocked() {
  uint8_t route = 0;
  if (ReadReg(gsv::REG_ROUTE, &route) != 0) return -1;
  // The route is written only when it differs, which keeps the bus quiet in the steady state.
  if (route != gsv::ROUTE_ALL && WriteReg(gsv::REG_ROUTE, gsv::ROUTE_ALL) != 0) return -1;
  uint8_t tx4 = 0;
  if (ReadReg(gsv::REG_TX4_STATUS, &tx4) != 0) return -1;
  const uint8_t locked = tx4 & 0x01;
  // Only a 1-to-0 edge latches the event, so a port that has never locked reports nothing.
  if (s_tx4Locked == 1 && locked == 0) s_connectStatus.store(1);  // port 4 entered video-unlocked
  s_tx4Locked = locked;
  return 0;
}

void ServiceThread() {
  MAIN_SetThreadName("gsvstart");
  // The start-up delay is sliced into 20 ms sleeps, so a stop request during it ends the thread
  // promptly.
  for (int i = 0; i < 100 && s_serviceRun.load() != 0; ++i) usleep(20 * 1000);  // 2 s
  int32_t failures = 0;
  while (s_serviceRun.load() != 0) {
    MAIN_Liveness_Beat("gsvstart", 20000);
    if (GSV_Kit_ServiceStep() != 0) {
      // Logs only the first failure of a run and, on recovery, how many steps failed.
      if (failures++ == 0) MAIN_LOG("[%s]: repeater service step failed, retrying\n");
    } else if (failures != 0) {
      MAIN_LOG("[%s]: repeater answers again after %d failed steps\n", failures);
      failures = 0;
    }
    usleep(80 * 1000);
  }
}

// Atomic, so the callback can be set from one thread while the status thread calls it.
std::atomic<void (*)(uint8_t)> s_pfnHdcpNotice{nullptr};

// Announced only while the encoders deliver (the send gate).
void SendHdcpState(uint8_t state) {
  if (MAIN_RtspServer_HasSource() == 0) return;
  if (void (*const notice)(uint8_t) = s_pfnHdcpNotice.load()) notice(state);
}

void StatusThread() {
  MAIN_SetThreadName("GsvStatus");
  // The sentinels differ from any stored value, so the first healthy pass applies both HDCP
  // settings and announces the HDCP state once.
  int32_t lastTxMode = -1, lastRxMode = -1, lastHdcpMode = -1;
  uint8_t lastHdcp = 255;
  GSV_STATUS_STATE_S st{};
  // Seeding from the globals means a first reading equal to the last known one counts as no
  // change.
  std::memcpy(&st.stLast, &g_stLocalVideoMsg, sizeof st.stLast);
  st.s32Incompatible = g_video_incompatible.load();
  st.u8HdcpState = g_hdcp_state.load();
  bool failing = false;
  int64_t retryAtMs = 0;
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  while (s_statusRun.load() != 0 && g_bRun.load() != 0) {
    MAIN_Liveness_Beat("Main_GSV_GetStatus_Thread", 20000);
    usleep(10 * 1000);
    // After a failure, the 10 ms ticks idle until the one-second retry time passes.
    if (nowMs() < retryAtMs) continue;
    bool ok = true;
    if (!GSV_Kit_Initialised()) {
      std::lock_guard<std::mutex> lock(s_kitMutex);
      ok = InitLocked() == 0;
      if (ok) MAIN_LOG("[%s]: repeater initialised\n");
    }
    // A repeater that was silent at start-up gets its service once it answers.
    if (ok && s_serviceRun.load() == 0 && GSV_Kit_StartService() != 0) ok = false;
    const int32_t txMode = MAIN_Word(g_stConfigAttr.stMiscAttr.s32HdcpMode).load();
    if (ok && txMode != lastTxMode) {
      MAIN_LOG("[%s]: s32HdcpMode=%d\n", txMode);
      // An out-of-range setting is recorded as applied without a write, so it isn't retried on
      // every tick; only port 5 is set.
      if (txMode < 0 || txMode > 2 || GSV_Kit_SetTxHdcpMode(5, txMode) == 0) {
        lastTxMode = txMode;
      } else {
        ok = false;
      }
    }
    const int32_t rxMode = MAIN_Word(g_stConfigAttr.stMiscAttr.s32RxHdcpMode).load();
    if (ok && rxMode != lastRxMode) {
      MAIN_LOG("[%s]: s32RXHdcpMode=%d\n", rxMode);
      if (GSV_Kit_SetRxHdcpMode(GSV_RxHdcpKitMode(rxMode)) == 0) {
        lastRxMode = rxMode;
      } else {
        ok = false;
      }
    }
    GSV_VIDEO_MSG_S msg;
    if (ok && GSV_Kit_ReadStatus(&msg) == 0) {
      bool stopSend = false;
      int32_t lock = 0;
      st.s32Incompatible = g_video_incompatible.load();
      st.u8HdcpState = g_hdcp_state.load();
      const bool changed = GSV_ApplyStatus(&st, msg, &stopSend, &lock);
      if (changed) {
        std::memcpy(&g_stLocalVideoMsg, &msg, sizeof msg);
        if (stopSend) {
          AVSource_StopStream(static_cast<AVSOURCE_S*>(g_stMainServerAttr.pAVSourceHandle));
          MAIN_LOG("[%s]:  \033[32mInput5V %d\033[0m\n", msg.u85V);
        }
        AVSource_SetGsv2002LockSta(static_cast<AVSOURCE_S*>(g_stMainServerAttr.pAVSourceHandle), lock);
      }
      // exchange stores the new flag and logs only when it actually changed.
      if (g_video_incompatible.exchange(st.s32Incompatible) != st.s32Incompatible) {
        MAIN_LOG("[%s]: g_video_incompatible %d\n", st.s32Incompatible);
      }
      g_hdcp_state.store(st.u8HdcpState);
    } else {
      ok = false;
    }
    if (!ok) {
      if (!failing) MAIN_LOG("[%s]: repeater does not answer on I2C, retrying\n");
      failing = true;
      retryAtMs = nowMs() + 1000;
      continue;
    }
    if (failing) MAIN_LOG("[%s]: repeater answers again\n");
    failing = false;
    const uint8_t hdcp = g_hdcp_state.load();
    const int32_t hdcpMode = MAIN_Word(g_stConfigAttr.stMiscAttr.s32HdcpMode).load();
    if (hdcp != lastHdcp || hdcpMode != lastHdcpMode) {
      MAIN_LOG("[%s]: [%s,%d]Hdcp Change,hdcp_state %d,s32HdcpMode2 %d\n", __func__, __LINE__, hdcp, hdcpMode);
      SendHdcpState(hdcp);
      lastHdcp = hdcp;
      lastHdcpMode = hdcpMode;
    }
  }
}

}  // namespace

// Both wrappers share one transfer path; the write path only reads from the buffer.
uint8_t i2c_read(uint8_t addr8, uint16_t reg, uint8_t* buf, uint32_t len, uint8_t twoByte) {
  return I2cTransfer(false, addr8, reg, buf, len, twoByte);
}

uint8_t i2c_write(uint8_t addr8, uint16_t reg, const uint8_t* buf, uint32_t len, uint8_t twoByte) {
  return I2cTransfer(true, addr8, reg, const_cast<uint8_t*>(buf), len, twoByte);
}

bool GSV_Kit_Initialised() { return s_kitInit.load(); }

int32_t GSV_Kit_Init() {
  std::lock_guard<std::mutex> lock(s_kitMutex);
  return InitLocked();
}

int32_t GSV_Kit_ServiceStep() {
  std::lock_guard<std::mutex> lock(s_kitMutex);
  // A step before init attempts init instead, so the service loop also recovers a chip that was
  // silent at start-up.
  if (!s_kitInit.load()) return InitLocked();
  return ServiceLocked();
}

int32_t GSV_Kit_StartService() {
  if (!s_kitInit.load()) return -1;
  // The flag is claimed before the thread is created. If creation fails, it is cleared so a later
  // call can try again, and the error code is returned.
  if (s_serviceRun.exchange(1) != 0) return 0;
  try {
    s_serviceThread = std::thread(ServiceThread);
  } catch (const std::system_error& e) {
    s_serviceRun.store(0);
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
    return e.code().value();
  }
  return 0;
}

int32_t GSV_Kit_StopService() {
  if (s_serviceRun.exchange(0) != 0 && s_serviceThread.joinable()) s_serviceThread.join();
  return 0;
}

int32_t GSV_Kit_ReadStatus(GSV_VIDEO_MSG_S* out) {
  if (out == nullptr) return -1;
  uint8_t r[gsv::STATUS_REGS] = {};
  {
    std::lock_guard<std::mutex> lock(s_kitMutex);
    // All status registers are read in one call under the lock; decoding happens after the lock is
    // released.
    if (i2c_read(gsv::ADDR8, gsv::REG_RX_STATUS, r, sizeof r, 0) != 0) return -1;
  }
  std::memset(out, 0, sizeof *out);
  out->u85V = r[0] & 0x01;
  out->u8Lock = (r[0] >> 1) & 0x01;
  out->u8Valid = (r[0] >> 2) & 0x01;
  // An HDCP value above 2 reads as 0.
  out->u8Hdcp = r[gsv::REG_RX_HDCP - gsv::REG_RX_STATUS] <= 2 ? r[gsv::REG_RX_HDCP - gsv::REG_RX_STATUS] : 0;
  // Little-endian pairs; for example, 0x80 then 0x07 gives 1920.
  out->u16Width = static_cast<uint16_t>(r[2] | (r[3] << 8));
  out->u16Height = static_cast<uint16_t>(r[4] | (r[5] << 8));
  out->u16Fps = r[6];
  const uint8_t code = r[7];
  // Code 2 gives 44100; codes 4 and above give 0.
  out->u32AudioRate = code < sizeof kAudioRates / sizeof kAudioRates[0] ? kAudioRates[code] : 0;
  return 0;
}

int32_t GSV_Kit_SetTxHdcpMode(int32_t port, int32_t mode) {
  if ((port != 4 && port != 5) || mode < 0 || mode > 2) return -1;
  std::lock_guard<std::mutex> lock(s_kitMutex);
  return WriteReg(port == 5 ? gsv::REG_TX5_HDCP_MODE : gsv::REG_TX4_HDCP_MODE, static_cast<uint8_t>(mode));
}

int32_t GSV_Kit_SetRxHdcpMode(int32_t mode) {
  if (mode < 0 || mode > 4) return -1;
  std::lock_guard<std::mutex> lock(s_kitMutex);
  uint8_t cur = 0;
  if (ReadReg(gsv::REG_RX_HDCP_MODE, &cur) != 0) return -1;
  // Skips the write when the register already holds the mode.
  if (cur == mode) return 0;
  return WriteReg(gsv::REG_RX_HDCP_MODE, static_cast<uint8_t>(mode));
}

uint8_t GSV_Kit_GetConnectStatus() { return s_connectStatus.load(); }
void GSV_Kit_ClearConnectStatus() { s_connectStatus.store(0); }

// 1 maps to 0, 2 to 3 and 3 to 4; every other setting, 0 included, maps to 1.
int32_t GSV_RxHdcpKitMode(int32_t setting) {
  switch (setting) {
    case 1: return 0;
    case 2: return 3;
    case 3: return 4;
    default: return 1;
  }
}

// Reports a change only when msg differs from the stored one. A change asks for a stop when 5 V is
// gone. Without a change, lock repeats the stored value.
bool GSV_ApplyStatus(GSV_STATUS_STATE_S* st, const GSV_VIDEO_MSG_S& msg, bool* pbStopSend, int32_t* ps32Lock) {
  bool changed = false;
  *pbStopSend = false;
  *ps32Lock = st->stLast.u8Lock;
  if (!(msg == st->stLast)) {
    st->stLast = msg;
    changed = true;
    *pbStopSend = msg.u85V == 0;
    *ps32Lock = msg.u8Lock;
  }
  // With 5 V present but no valid lock, the previous incompatibility and HDCP state stay as they
  // were.
  if (msg.u85V != 1) {
    st->s32Incompatible = 0;
  } else if (msg.u8Valid == 1 && msg.u8Lock == 1) {
    // For example, 1920x1080 at 60 is compatible, while 3840x2160, anything above 60 fps and
    // exactly 1366x768 are flagged.
    st->s32Incompatible = (msg.u16Fps > 60 || msg.u16Width > 1920 || msg.u16Height > 1200 ||
                           (msg.u16Width == 1366 && msg.u16Height == 768))
                              ? 1
                              : 0;
    st->u8HdcpState = msg.u8Hdcp;
  }
  return changed;
}

void GSV_SetHdcpNotice(void (*pfnNotice)(uint8_t u8HdcpState)) { s_pfnHdcpNotice.store(pfnNotice); }

int32_t MAIN_GSV_Start() {
  GPIO_INIT(GPIO_PIN_GSV_RESET);
  GPIO_OUTPUT(GPIO_PIN_GSV_RESET);
  // Holds reset low for 50 ms before releasing it.
  GPIO_SET(GPIO_PIN_GSV_RESET, 0);
  usleep(50 * 1000);
  GPIO_SET(GPIO_PIN_GSV_RESET, 1);
  if (GSV_Kit_Init() != 0) {
    // The -1 still leaves recovery to the status thread, which inits and then starts the service
    // once the chip answers.
    MAIN_LOG("[%s]: repeater kit init failed; the status thread retries\n");
    return -1;
  }
  return GSV_Kit_StartService();
}

int32_t MAIN_GSV_GetStatus_Start() {
  // Same start and stop pattern as the service thread; here a creation failure returns -1.
  if (s_statusRun.exchange(1) != 0) return 0;
  try {
    s_statusThread = std::thread(StatusThread);
  } catch (const std::system_error& e) {
    s_statusRun.store(0);
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
    return -1;
  }
  return 0;
}

int32_t MAIN_GSV_GetStatus_Stop() {
  if (s_statusRun.exchange(0) != 0 && s_statusThread.joinable()) s_statusThread.join();
  return 0;
}
