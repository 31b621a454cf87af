// Relay servers: a device's byte stream (serial port, IR controller link, keyboard gadget)
// offered to TCP clients, and the takeover ports that give one client the device to itself.
//
// One loop (`do_soip2_host`) serves the UART, IR and keyboard/mouse relays; one loop
// (`do_soip2_guest_host`) serves the takeover ports. Each runs in its own thread, multiplexes
// its listener, its clients and the device with poll, and never blocks on a peer: every client
// has a bounded output queue (a client whose backlog does not run dry within a second is closed,
// and a client whose queue is full loses its own data, never the others'), and client data for the device
// waits in a bounded queue while the device is busy (TCP flow control holds the senders back).
//
// Idle clients: a client that neither sent nor received anything for the idle time is closed;
// when the table is full, a new connection takes the place of the client that has sent nothing
// for the longest time, if that is at least the push-out time (else the newcomer is closed).
// A takeover client that expires gives the device back.
//
// A client that hangs up is seen at once, even while its data waits for a slow device; what it
// left queued for the device (and, for the takeover ports, in the device's own output buffer)
// is dropped.
//
// Ownership: a client that writes to the device owns it and receives the device's output alone
// until the monotonic clock's second has changed three times without further input from it
// (2 to 3 s); then output is broadcast again and any client may write. The keyboard/mouse
// relay's status frames always go to every client.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

constexpr int32_t SOIP2_TYPE_UART = 0;
constexpr int32_t SOIP2_TYPE_IR = 1;
constexpr int32_t SOIP2_TYPE_KVM = 2;

constexpr int32_t SOIP2_MAX_CLIENTS = 32;          // per server (see the idle rules below)
constexpr uint32_t SOIP2_IDLE_MS = 120000;         // a client with no bytes either way this long is closed
constexpr uint32_t SOIP2_PUSH_OUT_IDLE_MS = 10000; // when full, a newcomer replaces a client silent this long
constexpr uint32_t SOIP2_CHUNK = 4096;             // reads of the relay loop
constexpr uint32_t SOIP2_GUEST_CHUNK = 1280;       // reads of the takeover loop
constexpr uint32_t SOIP2_CLIENT_QUEUE = 65536;     // output waiting for one client
constexpr uint32_t SOIP2_DEVICE_QUEUE = 16384;     // client data waiting for the device
constexpr int32_t SOIP2_STALL_MS = 1000;           // a client whose backlog lasts this long is closed

struct SOIP2_SERVER_S;

// Emits one unit of device output to the clients (see pfnFrame).
using SOIP2_EMIT_PFN = void (*)(void* ctx, const uint8_t* data, uint32_t len);

struct SOIP2_SERVER_S {
  int32_t enTcpServerType = SOIP2_TYPE_UART;
  int32_t* pFd = nullptr;   // device descriptor, read afresh on every pass (for poll only)
  int32_t* pFd2 = nullptr;  // keyboard/mouse: the mouse gadgets
  int32_t* pFd3 = nullptr;
  uint32_t u32Port = 0;     // 0: any free port (tests); the port in use is u32BoundPort
  std::atomic<int32_t> bRestart{0};  // set by others: reopen the device (UART)
  int32_t (*pfnRestart)() = nullptr;
  bool (*pfnNeedRestart)() = nullptr;  // polled each pass: device settings changed elsewhere
  // Every chunk read from the device before it is relayed (UART: the RS-232 commands).
  int32_t (*pfnDeviceData)(const uint8_t* data, uint32_t len, int32_t fd) = nullptr;
  // Device I/O. Read: count, 0 when nothing waits, -1 on an error. Write: bytes taken (0 when
  // the device is busy), -1 on an error.
  int32_t (*pfnRead)(SOIP2_SERVER_S* s, uint8_t* buf, uint32_t size) = nullptr;
  int32_t (*pfnWrite)(SOIP2_SERVER_S* s, const uint8_t* data, uint32_t len) = nullptr;
  // Turns device output into the units sent to clients (IR frames, keyboard status frames);
  // nullptr sends every chunk as read.
  void (*pfnFrame)(SOIP2_SERVER_S* s, const uint8_t* data, uint32_t len, SOIP2_EMIT_PFN emit, void* ctx) = nullptr;
  // A client connected (keyboard: the last status byte) / a client's connection ended.
  void (*pfnNewClient)(SOIP2_SERVER_S* s, SOIP2_EMIT_PFN emit, void* ctx) = nullptr;
  void (*pfnClientGone)(SOIP2_SERVER_S* s) = nullptr;
  // Called once per pass of the relay loop (keyboard: a failure flagged by the USB writer).
  void (*pfnPass)(SOIP2_SERVER_S* s) = nullptr;
  // Drops what waits in the device's own output buffer (UART: the tty's output queue) when the
  // client it came from has gone; nullptr: nothing to drop.
  void (*pfnDropOutput)(SOIP2_SERVER_S* s) = nullptr;
  // Hand-over flag shared with the takeover port: the device belongs to it while set.
  std::atomic<int32_t>* pbGuest = nullptr;
  // Idle rules (tests change them while the loop runs).
  std::atomic<uint32_t> u32IdleMs{SOIP2_IDLE_MS};
  std::atomic<uint32_t> u32PushOutIdleMs{SOIP2_PUSH_OUT_IDLE_MS};
  void* pUser = nullptr;

  // Run state (owned by the server).
  std::atomic<int32_t> bRun{0};
  std::atomic<uint32_t> u32BoundPort{0};
  std::atomic<int32_t> s32Clients{0};
  std::thread tThread;
};

// Starts the relay loop / the takeover loop on the record. 0, or the error of the thread start.
int32_t Soip2_HostStart(SOIP2_SERVER_S* s);
int32_t Soip2_GuestStart(SOIP2_SERVER_S* s);
// Start of a device relay whose hooks are set: its type and device descriptor, its default port
// unless one was chosen before (tests), then the relay loop (`guest`: the takeover loop). A
// thread that could not start is logged. 0, or the error of the thread start.
int32_t Soip2_StartRelay(SOIP2_SERVER_S* s, int32_t type, int32_t* pFd, uint32_t defaultPort, bool guest);
// Stops and joins (tests; on the device the relays run for good).
void Soip2_Stop(SOIP2_SERVER_S* s);
