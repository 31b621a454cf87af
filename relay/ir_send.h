// The IR controller's send path: every IR code and front-panel display frame reaches the IR
// controller link (serial port B) through MAIN_Ir_SendData, which keeps the call order.
//
// Messages wait in one bounded FIFO; the sender thread ("IrSend") writes them whole, in
// order, while GPIO 63 (the controller's busy line, an input) reads 0. The queue's lock is
// never held across a write to the link. Before the sender thread runs (unit tests, early
// start-up) a message is written at once when nothing waits, else queued.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/record_serial.h"

constexpr uint32_t IR_QUEUE_MAX_ENTRIES = 256;   // messages waiting for the controller
constexpr uint32_t IR_QUEUE_MAX_BYTES = 65536;   // their bytes together
constexpr int32_t IR_BUSY_PIN = 63;

// GPIO 63 as an input (the controller drives it), the queue emptied, bInit set. 0.
// Start-up defaults of the IR block of the run-time record (no device open).
void MAIN_Ir_DefConfig();
int32_t MAIN_Ir_Init(MAIN_IR_S* pstIr);
// 1 while the controller's buffer is full (GPIO 63 reads 1), else 0. A line that cannot be
// read counts as not busy, so IR never stalls behind a missing pin.
int32_t MAIN_Ir_isBufFull();
// Queues one whole message for the controller. 0, or -1 when it is empty or the queue is full
// (the message is dropped and the drop logged).
int32_t MAIN_Ir_SendData(MAIN_IR_S* pstIr, const uint8_t* data, uint32_t len);
// True while the queue can take a message of `len` bytes (relays hold their clients back
// instead of losing data).
bool MAIN_Ir_QueueRoom(uint32_t len);
// Starts the sender thread ("IrSend"). 0 or the thread error.
int32_t MAIN_IrSend_Start();
// Stops and joins the sender thread (tests).
void MAIN_IrSend_Stop();
// Messages waiting / dropped since start (status, tests).
uint32_t MAIN_Ir_QueueDepth();
uint64_t MAIN_Ir_Dropped();

// The 13-byte IR voltage command for a value (A5 5B 22 01 v, seven zeros, a check byte that
// makes all 13 bytes sum to 0 modulo 256).
void MAIN_Ir_VoltageCmd(int32_t s32Val, uint8_t out[13]);
// Sends the voltage command with the value's low byte. 0 or -1.
int32_t MAIN_IR_set(int32_t s32Val);
