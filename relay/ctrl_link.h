// The controller link: once a control box has asked "config get device" with "ctrl", the
// device connects to that box on TCP 18888 and sends {"mac":"<device id>"} every 30 s. It
// never reads from the connection.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t CTRL_LINK_PORT = 18888;

// Connected non-blocking TCP socket, or -2 (no connection within 2 s), -1 or the negated
// socket error.
int32_t connect_to_host(const char* hostip, uint32_t port);
// Writes every byte (1 s writability waits). `length`, or -1.
int32_t safe_write(int fd, const void* data, uint32_t length);
int32_t Tcp_Send(int fd, const void* data, uint32_t length);
// The registration message for a device id ({"mac":"..."} without whitespace).
std::string Ctrl_RegistrationText(const char* deviceId);

// Where the link learns the address of the control box that last asked: copies it into `out`
// (at least 32 bytes) and returns 0, or -1 while there is none (the control protocol's record,
// given by the application).
using CTRL_LINK_ADDR_PFN = int32_t (*)(char* out);

// Starts the link thread ("CtrlLinkClient"). 0, the thread error, or -1 without `pfnCtrlIp`.
// `port` 0: 18888 (tests pass another).
int32_t MAIN_ContorllerTcpClient_Start(CTRL_LINK_ADDR_PFN pfnCtrlIp, uint32_t port = 0);
// Stops and joins the link (tests).
void MAIN_ContorllerTcpClient_Stop();
