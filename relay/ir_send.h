// The IR controller's send path: every IR code and front-panel display frame reaches the IR
// controller link (serial port B) through MAIN_Ir_SendData, which orders the writes.
#pragma once

#include <cstdint>

#include "serial/hal_attr.h"

// Sends one whole message to the IR controller. 0 on success.
int32_t MAIN_Ir_SendData(MAIN_IR_S* pstIr, const uint8_t* data, uint32_t len);
