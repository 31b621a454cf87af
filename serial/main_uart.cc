// The device's serial links (see main_uart.h).
#include "serial/main_uart.h"
#include "serial/serial_settings.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/records.h"
#include "serial/uart.h"

namespace {

// The command buffers of the two records: allocated once, for the life of the process.
uint8_t g_cmdBuf[2][UART_CMD_BUF_LEN];

// Every access to the record's descriptor goes through this atomic view or MAIN_Uart_Fd, because
// the relays' poll threads read it while Init and DeInit change it.
std::atomic_ref<int32_t> FdOf(MAIN_UART_S* u) { return std::atomic_ref<int32_t>(u->s32Fd); }

// Each field is read with its own relaxed atomic load because the settings setter stores them as
// whole words from other threads; each field is whole, but the four are not one snapshot.
UART_ATTR_S LoadAttr(UART_ATTR_S& a) {
  UART_ATTR_S r;
  r.enBaud = std::atomic_ref<int32_t>(a.enBaud).load(std::memory_order_relaxed);
  r.s32DataBits = std::atomic_ref<int32_t>(a.s32DataBits).load(std::memory_order_relaxed);
  r.enParity = std::atomic_ref<int32_t>(a.enParity).load(std::memory_order_relaxed);
  r.enStopBits = std::atomic_ref<int32_t>(a.enStopBits).load(std::memory_order_relaxed);
  return r;
}

}  // namespace

int32_t MAIN_Uart_Fd(const MAIN_UART_S* u) {
  return std::atomic_ref<int32_t>(const_cast<MAIN_UART_S*>(u)->s32Fd).load();
}

int32_t MAIN_Uart_Init(MAIN_UART_S* u) {
  if (u == nullptr) return -1;
  // An open record keeps the settings it was opened with, so new ones need a close first, as
  // MAIN_Uart_Restart does.
  if (u->bInit != 0 && FdOf(u).load() >= 0) return 0;
  MAIN_LOG("[%s]: %s: open uart dev %d\n", __func__, u->s32UartDev);
  const int32_t fd = UartOpen(u->s32UartDev);
  if (fd < 0) {
    MAIN_LOG("[%s]: UartOpen failed!\n");
    return -1;
  }
  const UART_ATTR_S attr = LoadAttr(u->stAttr);
  if (UartSetAttribute(u->s32UartDev, &attr) != 0) {
    MAIN_LOG("[%s]: UartSetAttribute failed!\n");
    // Closes the driver's descriptor again, so a failed setup leaves the record without one.
    UartClose(u->s32UartDev);
    return -1;
  }
  // Only devices 2 (port A) and 1 (port B) get a command buffer, each its own row of g_cmdBuf,
  // cleared on every open.
  if (u->s32UartDev == 2 || u->s32UartDev == 1) {
    uint8_t* buf = g_cmdBuf[u->s32UartDev == 2 ? 0 : 1];
    std::memset(buf, 0, UART_CMD_BUF_LEN);
    u->pu8CmdBuf = buf;
  }
  u->u32CmdLen = 0;
  u->u32Reserved = 0;  // the command parser's resynchronisation flag
  // The descriptor is published after the buffer and counters are set. Because the store is
  // sequentially consistent, a thread that sees it non-negative also sees them.
  FdOf(u).store(fd);
  u->bInit = 1;
  return 0;
}

int32_t MAIN_Uart_DeInit(MAIN_UART_S* u) {
  if (u == nullptr) return -1;
  // Fields are cleared before the close so pollers stop using the descriptor, and UartClose then
  // waits for reads and writes in progress. The call returns -1 only for a device number out of
  // range.
  u->bInit = 0;
  u->pu8CmdBuf = nullptr;
  u->u32CmdLen = 0;
  FdOf(u).store(-1);
  if (UartClose(u->s32UartDev) != 0) {
    MAIN_LOG("[%s]: UartClose failed!\n");
    return -1;
  }
  return 0;
}

int32_t MAIN_Uart_Restart() {
  MAIN_UART_S* u = &g_stMainServerAttr.stHalAttr.stUartA;
  MAIN_LOG("[%s]: [%s]1\n", __func__);
  // The DeInit result is ignored. Init reloads stAttr, and this is how a settings change reaches
  // the port.
  MAIN_Uart_DeInit(u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int32_t ret = MAIN_Uart_Init(u);
  if (ret != 0) MAIN_LOG("[%s]: %s: MAIN_Uart_Init failed with %#x!\n", __func__, ret);
  return ret;
}

bool MAIN_Uart_SettingsPending() {
  MAIN_UART_S* u = &g_stMainServerAttr.stHalAttr.stUartA;
  UART_ATTR_S applied;
  // A port that is closed or never configured counts as not pending, because the driver forgets
  // applied settings on open and close.
  if (!Uart_AppliedAttr(u->s32UartDev, &applied)) return false;
  const UART_ATTR_S want = LoadAttr(u->stAttr);
  return std::memcmp(&applied, &want, sizeof want) != 0;
}

int32_t MAIN_Uart_SendData(MAIN_UART_S* u, const void* data, int32_t len) {
  if (u == nullptr || u->bInit == 0 || FdOf(u).load() < 0) {
    MAIN_LOG("[%s]: Uart not open\n");
    return -1;
  }
  if (UartSend(u->s32UartDev, data, len) != 0) {
    MAIN_LOG("[%s]: UartSend failed!\n");
    return -1;
  }
  return 0;
}

int32_t MAIN_Uart_SendData_select(MAIN_UART_S* u, const void* data, int32_t len) {
  if (u == nullptr || u->bInit == 0 || FdOf(u).load() < 0) {
    MAIN_LOG("[%s]: Uart not open\n");
    return -1;
  }
  // Unlike SendData, which waits up to 1000 ms per stall with no overall limit, this bounds the
  // whole write to 2000 ms.
  if (UartSend_select(u->s32UartDev, data, len) != 0) {
    MAIN_LOG("[%s]: UartSend failed!\n");
    return -1;
  }
  return 0;
}

void MAIN_Uart_HexText(const uint8_t* data, std::size_t len, char* out, std::size_t outCap) {
  if (outCap == 0) return;
  out[0] = '\0';
  std::size_t used = 0;
  // The test used + 4 < outCap keeps room for one more " xx" and the terminator. With outCap 100
  // and 32 bytes, used is 2 + 3k after byte k, so byte 31 starts at 92 < 96 and the text ends at
  // 95.
  for (std::size_t i = 0; i < len && used + 4 < outCap; ++i) {
    used += static_cast<std::size_t>(std::snprintf(out + used, outCap - used, i ? " %02x" : "%02x", data[i]));
  }
}

int32_t MAIN_Uart_SerialSink(const uint8_t* data, uint32_t length) {
  // Bytes from the network are binary: logged as length and hex, never as a text.
  char hex[3 * 32 + 4];
  MAIN_Uart_HexText(data, length < 32 ? length : 32, hex, sizeof hex);
  MAIN_LOG("[%s]: UART recv %u bytes: %s\n", length, hex);
  const int32_t ret = MAIN_Uart_SendData(&g_stMainServerAttr.stHalAttr.stUartA, data, static_cast<int32_t>(length));
  if (ret != 0) MAIN_LOG("[%s]: MAIN_Uart_SendData failed with %#x!\n", ret);
  return ret;
}

void MAIN_Uart_DefConfig() {
  HAL_ATTR_S& hal = g_stMainServerAttr.stHalAttr;
  // Port A: the RS-232 control and relay port, from the settings (corrected when invalid).
  MAIN_Serial_CorrectStored();
  hal.stUartA.s32UartDev = 2;
  // Port B: the link to the IR controller, 57600 8N1.
  hal.stUartB.s32UartDev = 1;
  // Index 9 is 57600 in the driver's table; then 8 data bits, parity 0 (none) and stop code 0 (one
  // stop bit).
  MAIN_StoreWords(hal.stUartB.stAttr, UART_ATTR_S{9, 8, 0, 0});
}
