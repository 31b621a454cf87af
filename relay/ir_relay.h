// The IR relay (TCP 7889), its takeover port (TCP 6753, Pronto CCF codes) and the conversion
// of CCF codes to the IR controller's frames.
//
// Controller frame: 00 00 FF FF, u16 total length, u16 carrier code, EC 40 (or 00 00 in each
// half of a split code), u16 burst durations in 5.2 us units (bit 14 set on off periods) and,
// from the takeover path, the trailer 01 C0. Multi-byte fields are little-endian.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "relay/relay_server.h"

constexpr uint32_t IR_RELAY_PORT = 7889;
constexpr uint32_t IR_GUEST_PORT = 6753;
constexpr uint32_t IR_GUEST_BUF = 2064;       // takeover reassembly: the largest frame (2053) fits
constexpr uint32_t IR_RETURN_BUF = 8192;      // controller output waiting for a whole frame
constexpr uint32_t IR_CCF_OUT_MAX = 1022;     // converted code, header and bursts
constexpr uint32_t IR_SPLIT_ABOVE = 240;      // longer codes go out as two frames
constexpr uint32_t IR_FRAME_MAX = 2048;       // relay frames longer than this are not frames

extern SOIP2_SERVER_S g_stIrServer;
extern SOIP2_SERVER_S g_stIrGuestServer;
// IR belongs to the takeover port while set.
extern std::atomic<int32_t> IrGuestMode;

// Pronto CCF (binary, big-endian words) to a controller frame. 1 converted (outLen set),
// -1 rejected: missing pointers, word 0 not 0000, frequency word outside 50-206, no pairs,
// pair counts beyond the payload, or an output longer than `outCap` or IR_CCF_OUT_MAX.
int32_t zlk_ccf_to_itu_code(const uint8_t* ccf, uint32_t ccfLen, uint8_t* out, uint32_t outCap, uint32_t* outLen);
// The frames the takeover path sends for one converted code (one frame with the trailer, or
// two halves for a code above 240 bytes).
std::vector<std::vector<uint8_t>> Ir_TakeoverFrames(const uint8_t* code, uint32_t len);

// Write functions of the relay (7889), the takeover port (6753) and the control protocol's IR
// data. They return the bytes taken (0 while the send queue is full).
int32_t Main_IrSend_Func(const uint8_t* data, uint32_t len);
int32_t Main_GuestIrSend_Func(const uint8_t* data, uint32_t len);
int32_t Main_Protocolserver_onrecvIrData(void* ctx, const uint8_t* data, uint32_t len);
// For Protocol_RegisterIrSink: 0 or -1.
int32_t Main_IrProtocolSink(const uint8_t* data, uint32_t len);
// Forgets the reassembly state of the relay and the takeover path (tests).
void Main_Ir_ResetBuffers();

// Return path: joins controller output and emits it in whole frames (see the relay loop).
// State is the caller's buffer (at most IR_RETURN_BUF bytes are kept).
void Ir_ReturnFrames(std::vector<uint8_t>* buf, const uint8_t* data, uint32_t len,
                     void (*emit)(void* ctx, const uint8_t* d, uint32_t n), void* ctx);

int32_t MAIN_IrTcpServer_Start(int32_t* pFd);
int32_t MAIN_IrGuestTcpServer_Start(int32_t* pFd);
