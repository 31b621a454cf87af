// The device's two serial links: the RS-232 control and relay port (port A, device 2) and the
// link to the IR controller (port B, device 1), kept in g_stMainServerAttr.stHalAttr.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/record_serial.h"

constexpr uint32_t UART_CMD_BUF_LEN = 2048;

// Opens the link of the record and applies its settings; 0 when already open or opened.
// Start-up defaults of the two links in the run-time record: port A (device 2) with the
// corrected RS-232 settings, port B (device 1) to the IR controller at 57600 8N1.
void MAIN_Uart_DefConfig();
int32_t MAIN_Uart_Init(MAIN_UART_S* pstUart);
int32_t MAIN_Uart_DeInit(MAIN_UART_S* pstUart);
// Closes the RS-232 port, waits 500 ms, opens it with the record's current settings. Called
// only by the RS-232 relay thread.
int32_t MAIN_Uart_Restart();
// True when the RS-232 port is open with settings other than those of its record (a settings
// change from the web or the control protocol that has not reached the port yet).
bool MAIN_Uart_SettingsPending();
int32_t MAIN_Uart_SendData(MAIN_UART_S* pstUart, const void* data, int32_t s32Len);
int32_t MAIN_Uart_SendData_select(MAIN_UART_S* pstUart, const void* data, int32_t s32Len);
// Bytes of a control-protocol "serial data" request for the RS-232 port.
int32_t MAIN_Uart_SerialSink(const uint8_t* data, uint32_t length);
// Current descriptor of a record (read by other threads: the relays' poll sets).
int32_t MAIN_Uart_Fd(const MAIN_UART_S* pstUart);

// Hex text of at most `max` bytes of binary data ("41 42 ..."), for log lines.
void MAIN_Uart_HexText(const uint8_t* data, std::size_t len, char* out, std::size_t outCap);
