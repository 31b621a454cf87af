/*
 * Carries whole messages to the IR controller over UART port B. They wait in one bounded FIFO that
 * a single sender thread drains while the busy GPIO reads not busy, or, when no sender runs and
 * nothing waits, the caller writes them at once. WriteLink does every write under s_linkMutex. The
 * sender takes the link lock before the queue lock, and SendData releases the queue lock before
 * taking the link, so the two never nest the other way round.
 */
#include "relay/ir_send.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "panel/gpio.h"
#include "serial/main_uart.h"

namespace {

// Shared by the sender thread and every SendData caller; bytes is the total size of the queued
// messages and changes with each push and pop.
struct IrQueue {
  std::mutex m;                 // guards the FIFO and the counters below
  std::condition_variable cv;   // a message arrived / stop
  std::deque<std::vector<uint8_t>> q;
  uint32_t bytes = 0;
  uint64_t dropped = 0;
  int64_t lastDropLog = 0;
  bool running = false;         // the sender thread drains the queue
  bool stop = false;
};
IrQueue s_q;
std::mutex s_linkMutex;  // one writer on the link at a time (sender thread or the direct path)
std::thread s_thread;
std::atomic<uint32_t> s_stTimes{0}, s_stSum{0};
int64_t s_stSince = 0;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes one message to the controller link; the caller holds s_linkMutex.
int32_t WriteLink(const uint8_t* data, uint32_t len) {
  const int32_t ret = MAIN_Uart_SendData(&g_stMainServerAttr.stHalAttr.stUartB, data, static_cast<int32_t>(len));
  if (ret != 0) {
    MAIN_LOG("[%s]: MAIN_Uart_SendData failed with %#x!\n", ret);
    return ret;
  }
  s_stTimes.fetch_add(1);
  s_stSum.fetch_add(len);
  const int64_t now = NowMs();
  if (s_stSince == 0) s_stSince = now;
  // Once 2 s have passed since the window began, the counts are logged and reset by exchange.
  if (now - s_stSince >= 2000) {
    MAIN_LOG("[%s]: [%s] %dsec %dtimes,sum %d:write ir len %d\n", "MainIrSend", 2, static_cast<int>(s_stTimes.exchange(0)),
             static_cast<int>(s_stSum.exchange(0)), static_cast<int>(len));
    s_stSince = now;
  }
  return 0;
}

void SenderBody() {
  MAIN_SetThreadName("IrSend");
  MAIN_LivenessScope live("MainIrSend_Thread", 5000);
  for (;;) {
    live.CheckIn();
    std::vector<uint8_t> msg;
    {
      std::unique_lock<std::mutex> lock(s_q.m);
      // The 10 ms timeout lets the loop check in with liveness and notice g_bRun dropping to 0
      // even without a notify.
      s_q.cv.wait_for(lock, std::chrono::milliseconds(10), [] { return s_q.stop || !s_q.q.empty(); });
      // Stopping leaves any queued messages in the FIFO.
      if (s_q.stop || g_bRun.load() == 0) break;
      if (s_q.q.empty()) continue;
    }
    // The busy line is read without the queue lock (a file read).
    if (MAIN_Ir_isBufFull() != 0) {
      usleep(10 * 1000);
      continue;
    }
    // The link lock is taken before the pop, so a message leaves the queue only when it is about
    // to be written and no other writer can slip in between.
    std::lock_guard<std::mutex> link(s_linkMutex);
    {
      std::lock_guard<std::mutex> lock(s_q.m);
      // Init may have cleared the queue since the wait; continue releases both locks.
      if (s_q.q.empty()) continue;
      msg = std::move(s_q.q.front());
      s_q.q.pop_front();
      s_q.bytes -= static_cast<uint32_t>(msg.size());
    }
    WriteLink(msg.data(), static_cast<uint32_t>(msg.size()));
    // The controller raises its busy line after taking a message: the next queued message
    // waits one pass, so one message leaves per 10 ms while more are waiting.
    bool more;
    {
      std::lock_guard<std::mutex> lock(s_q.m);
      more = !s_q.q.empty();
    }
    if (more) usleep(10 * 1000);
  }
  std::lock_guard<std::mutex> lock(s_q.m);
  // Cleared on exit so SendData falls back to the direct path.
  s_q.running = false;
}

}  // namespace

int32_t MAIN_Ir_Init(MAIN_IR_S* pstIr) {
  if (pstIr == nullptr) return -1;
  // The busy line is driven by the controller: the device only reads it.
  GPIO_INIT(IR_BUSY_PIN);
  GPIO_INPUT(IR_BUSY_PIN);
  {
    std::lock_guard<std::mutex> lock(s_q.m);
    s_q.q.clear();
    s_q.bytes = 0;
  }
  pstIr->bInit = 1;
  return 0;
}

int32_t MAIN_Ir_isBufFull() {
  const int32_t v = GPIO_GET(IR_BUSY_PIN);
  // Readings 0 and 255 both count as not busy; any other value is busy.
  return (v != 0 && v != 255) ? 1 : 0;
}

bool MAIN_Ir_QueueRoom(uint32_t len) {
  std::lock_guard<std::mutex> lock(s_q.m);
  // A message must fit both caps: with 255 messages holding 65000 bytes, len 600 gives 65600 >
  // 65536, so false.
  return s_q.q.size() < IR_QUEUE_MAX_ENTRIES && s_q.bytes + len <= IR_QUEUE_MAX_BYTES;
}

int32_t MAIN_Ir_SendData(MAIN_IR_S* pstIr, const uint8_t* data, uint32_t len) {
  if (pstIr == nullptr || data == nullptr || len == 0 || len > IR_QUEUE_MAX_BYTES) return -1;
  bool direct = false;
  {
    std::lock_guard<std::mutex> lock(s_q.m);
    // Without the sender thread, a message goes out at once only when nothing waits before it.
    if (!s_q.running && s_q.q.empty() && MAIN_Ir_isBufFull() == 0) {
      direct = true;
    } else if (s_q.q.size() >= IR_QUEUE_MAX_ENTRIES || s_q.bytes + len > IR_QUEUE_MAX_BYTES) {
      // The drop log is limited to one line per 2 s, while dropped keeps the full count.
      ++s_q.dropped;
      const int64_t now = NowMs();
      if (now - s_q.lastDropLog >= 2000) {
        s_q.lastDropLog = now;
        MAIN_LOG("[%s]: IR queue full (%u messages), message of %u bytes dropped, %llu dropped in all\n",
                 static_cast<unsigned>(s_q.q.size()), len, static_cast<unsigned long long>(s_q.dropped));
      }
      return -1;
    } else {
      s_q.q.emplace_back(data, data + len);
      s_q.bytes += len;
    }
  }
  if (!direct) {
    s_q.cv.notify_one();
    return 0;
  }
  std::lock_guard<std::mutex> link(s_linkMutex);
  return WriteLink(data, len);
}

int32_t MAIN_IrSend_Start() {
  {
    std::lock_guard<std::mutex> lock(s_q.m);
    if (s_q.running) return 0;
    // running is set before the thread exists, so SendData queues from here on instead of writing
    // directly.
    s_q.running = true;
    s_q.stop = false;
  }
  try {
    s_thread = std::thread(SenderBody);
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(s_q.m);
    s_q.running = false;
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
    return e.code().value();
  }
  return 0;
}

void MAIN_IrSend_Stop() {
  {
    std::lock_guard<std::mutex> lock(s_q.m);
    s_q.stop = true;
  }
  // stop is set under the lock so the wait predicate cannot miss it.
  s_q.cv.notify_all();
  if (s_thread.joinable()) s_thread.join();
  std::lock_guard<std::mutex> lock(s_q.m);
  s_q.running = false;
  s_q.stop = false;
}

uint32_t MAIN_Ir_QueueDepth() {
  std::lock_guard<std::mutex> lock(s_q.m);
  return static_cast<uint32_t>(s_q.q.size());
}

uint64_t MAIN_Ir_Dropped() {
  std::lock_guard<std::mutex> lock(s_q.m);
  return s_q.dropped;
}

void MAIN_Ir_VoltageCmd(int32_t s32Val, uint8_t out[13]) {
  const uint8_t head[5] = {0xA5, 0x5B, 0x22, 0x01, static_cast<uint8_t>(s32Val & 0xff)};
  uint32_t sum = 0;
  for (int i = 0; i < 13; ++i) out[i] = 0;
  for (int i = 0; i < 5; ++i) {
    out[i] = head[i];
    sum += head[i];
  }
  // Example: if the five head bytes sum to 0x1F3, the low byte is 0xF3 and the check byte 0x0D,
  // bringing the total to 0x200; a low byte of 0 gives a check byte of 0.
  out[12] = static_cast<uint8_t>((256 - (sum & 0xff)) & 0xff);
}

int32_t MAIN_IR_set(int32_t s32Val) {
  MAIN_LOG("[%s]: [%s:%d] s32Val = %d\n", "MAIN_IR_set", __LINE__, s32Val);
  uint8_t cmd[13];
  MAIN_Ir_VoltageCmd(s32Val, cmd);
  return MAIN_Ir_SendData(&g_stMainServerAttr.stHalAttr.stIr, cmd, sizeof cmd) == 0 ? 0 : -1;
}

void MAIN_Ir_DefConfig() {
  MAIN_IR_S& ir = g_stMainServerAttr.stHalAttr.stIr;
  ir = MAIN_IR_S{};
  ir.s32Fd = -1;
}
