// The framed command server on TCP (port 5888 on the device): each message is "$", a type
// byte, a 16-bit little-endian payload length (at most 4096) and the payload, and goes to one
// registered callback. When a client leaves, the callback is called once more with type 255
// and 32 zero bytes.
//
// A server is an object so that further framed services can run their own; the Tcpserver_*
// operations drive the device's one server on 5888. Each server has one thread
// ("TcpSrvThread"), at most TCPSERVER_MAX_CLIENTS clients, one connection per peer address,
// and closes clients that stay silent for TCPSERVER_IDLE_MS.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

constexpr uint32_t TCPSERVER_MAX_PAYLOAD = 4096;
constexpr int32_t TCPSERVER_MAX_CLIENTS = 16;
constexpr int32_t TCPSERVER_IDLE_MS = 60000;
constexpr int32_t TCPSERVER_PART_MS = 1000;  // a started message must be complete within this
constexpr int32_t TCPSERVER_TYPE_CLOSED = 255;

// pfn(socket, type, payload, length)
using TcpserverProc = int32_t (*)(int32_t s32Socket, int32_t s32Type, const uint8_t* pu8Data, uint32_t u32Len);

struct TCPSERVER_S {
  std::atomic<int32_t> s32Running{0};
  std::atomic<int32_t> s32Port{0};  // the bound port (useful with port 0 in tests)
  uint16_t u16Port = 0;
  TcpserverProc pfnProc = nullptr;
  int32_t s32IdleMs = TCPSERVER_IDLE_MS;
  std::thread thread;
  std::mutex lock;  // start/stop
};

int32_t TcpServer_Start(TCPSERVER_S* pstServer, uint16_t port, TcpserverProc pfnProc);
int32_t TcpServer_Stop(TCPSERVER_S* pstServer);

// Takes every complete message off the front of `buf` (bytes received from one client) and
// passes each to pfn(socket, type, payload, length). A byte that cannot start a message is
// skipped, a header whose length is above TCPSERVER_MAX_PAYLOAD is dropped; what stays is the
// start of one unfinished message (fewer than 4 + TCPSERVER_MAX_PAYLOAD bytes). Returns the
// number of bytes taken off.
std::size_t Tcpserver_TakeMessages(std::vector<uint8_t>& buf, int32_t s32Socket, TcpserverProc pfn);

// The liveness registration of the calling server thread (-1 outside one).
int32_t Tcpserver_LivenessId();

// Writes all bytes to a client, waiting at most 1 s for each chance to write. 0 or -1.
int32_t Tcpserver_send(int32_t s32Socket, const void* data, uint32_t length);

// The device's server.
int32_t Tcpserver_init();
int32_t Tcpserver_registerCallback(TcpserverProc pfn);
int32_t Tcpserver_start(uint16_t port);
int32_t Tcpserver_stop();
int32_t Tcpserver_deInit();
// The device's handler on 5888, the firmware upgrade: flag bit 0x40 marks upgrade data, 0x01
// the first, 0x04 the last chunk; type 255 is a client that left. Each chunk goes to the upgrade
// flow (Image_RecvFrom); a refused chunk and the last one are answered.
int32_t MAIN_FUNC_TcpserverProc(int32_t client, int32_t flags, const uint8_t* data, uint32_t length);
int32_t MAIN_TcpServer_start(uint16_t port);
int32_t MAIN_TcpServer_stop();
