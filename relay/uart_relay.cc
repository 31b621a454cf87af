// The RS-232 port on the network (see uart_relay.h).
#include "relay/uart_relay.h"

#include <termios.h>

#include "core/records.h"
#include "serial/main_uart.h"
#include "serial/uart.h"

SOIP2_SERVER_S g_stUartServer;
SOIP2_SERVER_S g_stUartGuestServer;
// Shared by both servers through pbGuest.
std::atomic<int32_t> bUartGuest{0};

namespace {

// Read on every call, so the device number always comes from the current record.
int32_t Dev() { return g_stMainServerAttr.stHalAttr.stUartA.s32UartDev; }

int32_t ReadPort(SOIP2_SERVER_S*, uint8_t* buf, uint32_t size) { return UartRecv(Dev(), buf, size); }
int32_t WritePort(SOIP2_SERVER_S*, const uint8_t* data, uint32_t len) { return Uart_WriteSome(Dev(), data, len); }
// What a departed client left in the port's output queue is not sent at line speed any more.
void DropPortOutput(SOIP2_SERVER_S*) {
  const int fd = Uart_Fd(Dev());
  if (fd >= 0) tcflush(fd, TCOFLUSH);
}

// Both servers get the same port read, write and output-drop functions and the same guest flag.
// They differ only in port and start routine.
void Fill(SOIP2_SERVER_S* s, uint32_t port, int32_t* pFd) {
  s->enTcpServerType = SOIP2_TYPE_UART;
  s->pFd = pFd;
  s->u32Port = port;
  s->pfnRead = ReadPort;
  s->pfnWrite = WritePort;
  s->pfnDropOutput = DropPortOutput;
  s->pbGuest = &bUartGuest;
}

}  // namespace

int32_t MAIN_UartTcpServer_Start(int32_t* pFd, UART_DATA_PFN pfnDeviceData, int32_t (*pfnRestart)()) {
  SOIP2_SERVER_S* s = &g_stUartServer;
  // A port already set before start is kept; otherwise 7888 is used.
  Fill(s, s->u32Port != 0 ? s->u32Port : UART_RELAY_PORT, pFd);
  s->pfnDeviceData = pfnDeviceData;
  s->pfnRestart = pfnRestart;
  s->pfnNeedRestart = MAIN_Uart_SettingsPending;
  return Soip2_HostStart(s);
}

int32_t MAIN_UartGuestTcpServer_Start(int32_t* pFd) {
  SOIP2_SERVER_S* s = &g_stUartGuestServer;
  Fill(s, s->u32Port != 0 ? s->u32Port : UART_GUEST_PORT, pFd);
  return Soip2_GuestStart(s);
}

// Only sets the bRestart flag; nothing is reopened in this call.
void MAIN_UartTcpServer_Restart() { g_stUartServer.bRestart.store(1); }
