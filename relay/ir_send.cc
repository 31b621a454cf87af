#include "relay/ir_send.h"

#include <mutex>

#include "core/log.h"
#include "core/records.h"
#include "serial/main_uart.h"

namespace {
// Orders the messages on the IR controller link: each goes out whole, in call order.
std::mutex s_irMutex;
}  // namespace

int32_t MAIN_Ir_SendData(MAIN_IR_S* pstIr, const uint8_t* data, uint32_t len) {
  if (pstIr == nullptr || data == nullptr || len == 0 || len > 0x7fffffff) return -1;
  std::lock_guard<std::mutex> lock(s_irMutex);
  const int32_t ret = MAIN_Uart_SendData(&g_stMainServerAttr.stHalAttr.stUartB, data, static_cast<int32_t>(len));
  if (ret != 0) MAIN_LOG("[%s]: %s: MAIN_Uart_SendData failed with %#x!\n", __func__, ret);
  return ret;
}
