// Serial port driver: the termios links "/dev/ttyS%d" of the board.
//
// Device 2 is the RS-232 control and relay port, device 1 the link to the IR controller. A
// device is opened at most once; later opens return the stored descriptor. Every descriptor is
// non-blocking, so no writer or reader of a slow or absent peer ever blocks a relay thread:
// writes wait for the port with a bounded poll instead.
//
// A reopen (settings changed) closes the descriptor while other threads may still be about to
// write to it. Every read and write therefore goes through this driver by device number and
// holds the device's lifetime lock, so a closed number is never written to (and a number the
// kernel reused for another file is never touched).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/record_serial.h"

constexpr int32_t UART_DEV_MAX = 4;

// Baud rate of a speed index; 0 for an index outside the table.
uint32_t Uart_IndexToBaud(int32_t enBaud);

int32_t UartOpen(int32_t s32UartDev);
int32_t UartClose(int32_t s32UartDev);
int32_t UartSetAttribute(int32_t s32UartDev, const UART_ATTR_S* pstAttr);
// Writes all bytes, waiting at most 1000 ms each time the port is not writable. A short write
// is completed; the output queue is never flushed (other writers' bytes stay). 0 or -1.
int32_t UartSend(int32_t s32UartDev, const void* data, int32_t s32Len);
// As UartSend, but waits at most 2 s in all for the port.
int32_t UartSend_select(int32_t s32UartDev, const void* data, int32_t s32Len);
// Writes all bytes waiting at most `waitMs` per attempt; returns the bytes written (all, or
// fewer when the port did not take them in time), or -1 when the device is not open.
int32_t Uart_WriteTimed(int32_t s32UartDev, const void* data, std::size_t len, int32_t waitMs);
// Writes what the port takes now without waiting; returns the count (0 when full), or -1 on
// an error or a closed device.
int32_t Uart_WriteSome(int32_t s32UartDev, const void* data, std::size_t len);
// One non-blocking read: the count, 0 when nothing is waiting, or -1 on an error (errno set;
// EBADF when the device is closed).
int32_t UartRecv(int32_t s32UartDev, void* buf, std::size_t size);
// Current descriptor of the device (-1 while closed); for poll sets only, never for I/O.
int32_t Uart_Fd(int32_t s32UartDev);
// Settings last applied to the device (false when none were applied since it opened).
bool Uart_AppliedAttr(int32_t s32UartDev, UART_ATTR_S* out);
