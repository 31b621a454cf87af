// The RS-232 port on the network: the UART relay (TCP 7888) and its takeover port (TCP 6752).
#pragma once

#include <atomic>
#include <cstdint>

#include "relay/relay_server.h"

constexpr uint32_t UART_RELAY_PORT = 7888;
constexpr uint32_t UART_GUEST_PORT = 6752;

extern SOIP2_SERVER_S g_stUartServer;
extern SOIP2_SERVER_S g_stUartGuestServer;
// The RS-232 port belongs to the takeover port while set.
extern std::atomic<int32_t> bUartGuest;

using UART_DATA_PFN = int32_t (*)(const uint8_t* data, uint32_t len, int32_t fd);

int32_t MAIN_UartTcpServer_Start(int32_t* pFd, UART_DATA_PFN pfnDeviceData, int32_t (*pfnRestart)());
int32_t MAIN_UartGuestTcpServer_Start(int32_t* pFd);
// Asks the UART relay to reopen the port with the record's settings (web, control protocol).
void MAIN_UartTcpServer_Restart();
