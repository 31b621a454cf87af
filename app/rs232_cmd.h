// RS-232 command language: the line assembler for the bytes read from the RS-232 port and the
// text commands it interprets (this encoder, other encoders and the decoders, by device ID).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t RS232_ID_MAX = 762;
constexpr uint32_t RS232_LINE_MAX = 256;  // a command line, its CR included
constexpr uint32_t RS232_REPLY_LEN = 512;

// Requests to other devices (the decoder-control client by default). Each returns 0 when sent.
struct RS232_REMOTE_OPS_S {
  int32_t (*pfnSwitch)(int32_t decoderId, int32_t encoderId);  // the four routing requests
  int32_t (*pfnSetRxId)(int32_t decoderId, int32_t newId);
  int32_t (*pfnSetRxScale)(int32_t decoderId, int32_t res);
  int32_t (*pfnSetRxPermission)(int32_t decoderId, int32_t encoderId);
  int32_t (*pfnSetTxId)(int32_t encoderId, int32_t newId);
  int32_t (*pfnSetEncodeEdidIndex)(int32_t encoderId, int32_t edid);
  int32_t (*pfnCopyEdid)(int32_t encoderId, int32_t decoderId);
};
// Replaces the requests to other devices (nullptr: the decoder-control client).
void RS232_SetRemoteOps(const RS232_REMOTE_OPS_S* ops);

// Where answers go (nullptr: the RS-232 port with the short-wait writer).
using RS232_WRITER_PFN = void (*)(const char* text, std::size_t len);
void RS232_SetWriter(RS232_WRITER_PFN fn);

// Data callback of the RS-232 relay: every chunk read from the port.
int32_t MAIN_Uart_Cb(const uint8_t* data, uint32_t len, int32_t fd);
// Line assembler on the RS-232 record's command buffer. 0, or -1 when the chunk was refused.
int32_t MAIN_PARSE_RS232(const uint8_t* data, uint32_t len, int32_t fd);
// Interprets one line (ending with CR). Fills `reply` (RS232_REPLY_LEN bytes, empty for no
// answer) or writes the help text itself.
int32_t Main_Proc_UartCmd(const char* line, char* reply, int32_t fd);
// Writes a text to the RS-232 port, waiting at most 10 ms per attempt; the rest of a text the
// port does not take in time is dropped.
void Main_block_write(int32_t fd, const char* text);

// 1 for "xx:xx:xx:xx:xx:xx" or "xx-xx-xx-xx-xx-xx" (one separator style) naming a single
// device (not a group address, not all zeros); else 0.
int32_t is_valid_mac_addr(const char* text);

extern const char g_res_str[20][32];
