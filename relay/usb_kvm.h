// The USB keyboard and mouse relay (TCP 7890): framed messages from the clients become HID
// input reports on the board's gadget devices (/dev/hidg0 keyboard, /dev/hidg1 relative mouse,
// /dev/hidg2 absolute pointer); the keyboard LED report goes back to the clients.
//
// Frame: 00 00 FE FE, u16 little-endian total length L (6..2048), then a message of L - 6
// bytes: 8 report bytes and a type byte ("K", "B"/"M", "m") at offset 8.
#pragma once

#include <atomic>
#include <cstdint>

#include "relay/relay_server.h"
#include "core/record_serial.h"

constexpr uint32_t KVM_RELAY_PORT = 7890;
constexpr uint32_t USB_REASM_BUF = 2048;

extern SOIP2_SERVER_S g_stKvmServer;
// Drop messages after a failed write (cleared by the supervision loop) / a keyboard write failed.
extern std::atomic<int32_t> bUsbSkip;
extern std::atomic<int32_t> g_keyboard_fail_flag;

// Opens /dev/hidg<n> (n = 0..2) read/write and non-blocking; never creates it. Descriptor or -1.
int32_t UsbOpen(int32_t s32UsbDev);
int32_t UsbClose(int32_t* pFd);
// Opens whatever gadget is not open yet. 0 when all three are open, else -1 (the relay tries
// the missing ones again once a second).
// Start-up defaults of the USB block of the run-time record: no gadget open (0 would be
// stdin), mode 1, last device 2.
void MAIN_Usb_DefConfig();
int32_t MAIN_Usb_Init(MAIN_USB_S* pstUsb);
int32_t MAIN_Usb_DeInit(MAIN_USB_S* pstUsb);

// The relay's write function: reassembles frames from a chunk and writes their messages. 0.
int32_t Main_WriteToUSBKVM(int32_t kbdFd, int32_t mouseFd, int32_t absFd, const uint8_t* data, uint32_t len);
// Writes one message. 0, or -1 after a failed keyboard or mouse write.
int32_t WriteToUSBKVM(int32_t kbdFd, int32_t mouseFd, int32_t absFd, const uint8_t* message, uint32_t len);
// All keys and buttons up (client gone, keyboard failure).
void Usb_ReleaseAll(int32_t kbdFd, int32_t mouseFd, int32_t absFd);
// Supervision loop, every 500 ms: the third pass that finds the drop flag set clears it.
void MAIN_Usb_SkipTick();
// Forgets reassembly, LED and pending-release state (tests).
void Usb_ResetState();

int32_t MAIN_KvmTcpServer_Start(int32_t* pFd, int32_t* pFd2, int32_t* pFd3);
