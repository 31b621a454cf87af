// The HDMI repeater kit of board types 0 and 1: the GSV2002 repeater between the HDMI input
// and the IT6616 receiver, on I2C bus 0 (8-bit address 0xB0). Register map: docs/repeater.md.
//
// Every kit call takes one kit mutex, so the kit's service thread ("gsvstart") and the status
// thread never interleave register sequences. An I2C failure ends the call at once and is
// passed up; the callers report it and retry on their next pass.
#pragma once

#include <atomic>
#include <cstdint>

namespace gsv {
constexpr uint8_t ADDR8 = 0xB0;  // 8-bit I2C address
constexpr unsigned BUS = 0;
enum : uint8_t {
  REG_CHIP_ID0 = 0x00,  // 0x20
  REG_CHIP_ID1 = 0x01,  // 0x02
  REG_ROUTE = 0x08,     // bit0 input->port 4, bit1 ->port 5, bit2 ->port 8
  REG_RX_HDCP_MODE = 0x09,
  REG_TX5_HDCP_MODE = 0x0A,
  REG_TX4_HDCP_MODE = 0x0B,
  REG_RX_STATUS = 0x10,  // bit0 5 V, bit1 lock, bit2 video information valid
  REG_RX_HDCP = 0x11,    // 0 none, 1 HDCP 1.4, 2 HDCP 2.x
  REG_WIDTH_LO = 0x12,
  REG_WIDTH_HI = 0x13,
  REG_HEIGHT_LO = 0x14,
  REG_HEIGHT_HI = 0x15,
  REG_FPS = 0x16,
  REG_AUDIO_RATE = 0x17,  // code: 0 none, 1 32 kHz, 2 44.1 kHz, 3 48 kHz
  REG_TX4_STATUS = 0x20,  // bit0 video locked on port 4
};
constexpr uint8_t CHIP_ID0 = 0x20, CHIP_ID1 = 0x02;
constexpr uint8_t ROUTE_ALL = 0x07;
constexpr int32_t STATUS_REGS = REG_AUDIO_RATE - REG_RX_STATUS + 1;
}  // namespace gsv

// Repeater status record as the kit's status read fills it (compared whole for change).
struct GSV_VIDEO_MSG_S {
  uint8_t u85V;
  uint8_t u8Lock;
  uint8_t u8Hdcp;
  uint16_t u16Width;
  uint16_t u16Height;
  uint16_t u16Fps;
  uint8_t u8Valid;
  uint32_t u32AudioRate;  // Hz, 0 = none
  // Member by member: the padding bytes of a copy carry no meaning.
  bool operator==(const GSV_VIDEO_MSG_S&) const = default;
};

extern GSV_VIDEO_MSG_S g_stLocalVideoMsg;

// I2C access of the kit on bus 0: 0 or 255. A two-byte register address (flag 1) is refused
// with 255: the repeater's registers are all one byte wide.
uint8_t i2c_read(uint8_t addr8, uint16_t reg, uint8_t* buf, uint32_t len, uint8_t twoByte);
uint8_t i2c_write(uint8_t addr8, uint16_t reg, const uint8_t* buf, uint32_t len, uint8_t twoByte);

// Kit operations (0 on success, -1 on failure unless said otherwise).
int32_t GSV_Kit_Init();                       // chip check, routing, default modes
int32_t GSV_Kit_StartService();               // "gsvstart": 2 s, then a step every 80 ms
int32_t GSV_Kit_StopService();                // 0
int32_t GSV_Kit_ReadStatus(GSV_VIDEO_MSG_S* out);
int32_t GSV_Kit_SetTxHdcpMode(int32_t port, int32_t mode);
int32_t GSV_Kit_SetRxHdcpMode(int32_t mode);
uint8_t GSV_Kit_GetConnectStatus();
void GSV_Kit_ClearConnectStatus();
bool GSV_Kit_Initialised();
// One service step (also run by the service thread): keeps the routing after a chip reset and
// sets the connection-status flag when port 4 loses its video lock.
int32_t GSV_Kit_ServiceStep();

// Where the status thread announces the HDCP state to the decoders (the media side's in-band
// notice, registered by the application; nullptr: nowhere).
void GSV_SetHdcpNotice(void (*pfnNotice)(uint8_t u8HdcpState));

// Repeater reset (GPIO 13 low for 50 ms), kit initialisation and service (start-up step).
int32_t MAIN_GSV_Start();
// Status thread ("GsvStatus"). 0 or -1.
int32_t MAIN_GSV_GetStatus_Start();
int32_t MAIN_GSV_GetStatus_Stop();

// What one status pass decides from a status record (the status thread's steps 3 and 4).
struct GSV_STATUS_STATE_S {
  GSV_VIDEO_MSG_S stLast;
  int32_t s32Incompatible;  // g_video_incompatible
  uint8_t u8HdcpState;      // g_hdcp_state
};
// Applies a new record: returns true when it differed from stLast (copied then). Sets
// *pbStopSend to 1 when sending must stop (5 V gone) and *ps32Lock to the lock to pass on.
bool GSV_ApplyStatus(GSV_STATUS_STATE_S* st, const GSV_VIDEO_MSG_S& msg, bool* pbStopSend, int32_t* ps32Lock);
// Input HDCP mode the kit gets for the s32RxHdcpMode setting.
int32_t GSV_RxHdcpKitMode(int32_t setting);
