// Start-up sequence, supervision loop and supervision thread of the device.
#pragma once

#include <cstdint>

int32_t MAIN_Var_Init();
int32_t MAIN_Hal_DefConifg();
int32_t MAIN_Init_SysPassword();
// Device IDs run from 0 to 762; a larger stored ID starts as 0 (in the record only).
int32_t MAIN_Check_ID();
int32_t MAIN_Misc_Start();
// Stops Main_Misc_Thread (tests; on the device it runs until the restart).
void MAIN_Misc_Stop();

// One pass of the supervision loop (watchdog, relay drop flag, run LED, snapshot).
// One feed of the watchdog, skipped while a watched thread is late (start-up and supervision).
void MAIN_FeedIfAlive();
void MAIN_Supervise_Pass();

// Recovery mode after an interrupted upgrade: the device serves only upgrades on TCP 5888
// until an image has been written. Does not return.
[[noreturn]] void MAIN_Upgrade_Recovery();

// The process entry: runs the start-up steps, then the supervision loop. Returns -1 after a
// fatal start-up failure and 0 when an interrupted upgrade is found.
int MAIN_Main();

// HDCP state filter and announcement of Main_Misc_Thread (one Pass per 10 ms pass).
struct MAIN_Hdcp_Announce {
  uint8_t stable = 255;
  uint8_t announced = 255;
  int32_t lastMode = -1;
  int32_t counter = 0;
  int32_t sendCounter = 0;
  bool sending = false;
  void (*pfnSend)(uint8_t u8HdcpState) = nullptr;  // the media side's notice on the main stream
  void Pass(uint8_t u8HdcpState, int32_t s32HdcpMode, int32_t s32BoardType);
};
