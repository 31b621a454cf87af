// Feeds arbitrary bytes, cut into arbitrary chunks, through the RS-232 line assembler and the
// command interpreter. The command buffer must keep its terminator and never hold more than it
// can; requests for other devices are counted, never sent.
//
// Build as fuzz/README.md says, then: build-fuzz/rs232_fuzz -max_total_time=60 -max_len=8192
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "core/log.h"
#include "core/records.h"
#include "platform/board_root.h"
#include "serial/main_uart.h"
#include "app/rs232_cmd.h"

namespace {

uint8_t g_buf[UART_CMD_BUF_LEN];
std::size_t g_written = 0;

void Count(const char*, std::size_t len) { g_written += len; }
int32_t Ignore(int32_t, int32_t) { return 0; }
const RS232_REMOTE_OPS_S kOps{Ignore, Ignore, Ignore, Ignore, Ignore, Ignore, Ignore};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool once = [] {
    // "SET MAC" stores the address in the board root's /etc/mac: a private one here.
    char dir[] = "/tmp/rs232-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    platform::SetBoardRoot(dir);
    g_bFileDebugOn.store(-1);
    RS232_SetWriter(Count);
    RS232_SetRemoteOps(&kOps);
    g_stConfigAttr.stManual.s32ID = 0;  // no command addresses this encoder itself
    return true;
  }();
  (void)once;
  MAIN_UART_S& u = g_stMainServerAttr.stHalAttr.stUartA;
  std::memset(g_buf, 0, sizeof g_buf);
  u.pu8CmdBuf = g_buf;
  u.u32CmdLen = 0;
  u.u32Reserved = 0;
  if (size == 0) return 0;
  // The first byte picks the chunk sizes (1 to 4096 bytes).
  const std::size_t step = 1 + (static_cast<std::size_t>(data[0]) * 17) % 4096;
  for (std::size_t off = 1; off < size; off += step) {
    const std::size_t n = size - off < step ? size - off : step;
    MAIN_PARSE_RS232(data + off, static_cast<uint32_t>(n), -1);
    if (u.u32CmdLen >= UART_CMD_BUF_LEN || g_buf[UART_CMD_BUF_LEN - 1] != 0) std::abort();
    for (uint32_t i = 0; i < u.u32CmdLen; ++i)
      if (g_buf[i] == 0) std::abort();  // zero bytes never enter the buffer
    for (uint32_t i = u.u32CmdLen; i < UART_CMD_BUF_LEN; ++i)
      if (g_buf[i] != 0) std::abort();  // the rest stays zero: the held text is terminated
  }
  return 0;
}
