// IT6616 HDMI-to-MIPI CSI-2 receiver, driven from user space over I2C bus 1.
//
// A polled driver: the AV source steps it every 50 ms with it6616_fsm() and reads its state.
// One context (a static singleton) lives for the process; it6616_init()/it6616_init_by_edid()
// (re)initialise it and always return it, also when the chip is not found.
#pragma once

#include <cstdint>

#include "hdmi/avsource.h"

struct it6616_dev;

// Built-in EDID of the receiver (256 bytes).
extern const uint8_t it6616_default_edid[256];

it6616_dev* it6616_init();
it6616_dev* it6616_init_by_edid(const uint8_t* edid, uint32_t length);
// One polling step: the AV-mute poll, then the event handler.
void it6616_fsm(it6616_dev* dev);
// True while the MIPI output is enabled and the transmitter reports stable video.
bool it6616_get_run(it6616_dev* dev);
// Fills the timing record from the measured timing; -1 for a null record.
int it6616_get_video_msg(it6616_dev* dev, AVSOURCE_VIDEO_MSG_S* pstMsg);
// Non-zero while the input is HDCP-encrypted.
int it6616_get_hdcp_status(it6616_dev* dev);
// 0 when the source is disconnected.
int it6616_get_conect_sta(it6616_dev* dev);
void it6616_disable_mipi(it6616_dev* dev);
void it6616_enable_mipi(it6616_dev* dev);
void it6616_set_hpd(it6616_dev* dev, int level);
// When the bytes differ and length is 256: hot-plug low, load the EDID, wait 1200 ms, hot-plug
// high. Returns 0 when applied, 1 when unchanged, -1 for a bad argument.
int it6616_update_edid_data(it6616_dev* dev, const uint8_t* edid, uint32_t length);
// Copies up to `length` bytes (at most 256) of the EDID in force; returns the count.
int it6616_read_edid(it6616_dev* dev, uint8_t* out, uint32_t length);

// ---- Service hooks (tests and the board's reset path).

// Replaces the driver's waits (100 ms calibration, 10 ms clock readings, 400 ms settle,
// 1200 ms hot-plug low); null restores the real sleep.
using it6616_sleep_fn = void (*)(uint32_t ms);
void it6616_set_sleep_hook(it6616_sleep_fn fn);
// Closes the I2C bus device; the next register access opens it again.
void it6616_i2c_release();

// EDID registers 0xC6-0xCA for a 256-byte EDID: the offset of the source physical address in
// the CTA-861 HDMI vendor block (0 when there is none) with its two bytes, the block-0 checksum,
// and the block-1 checksum without the two address bytes. -1 for a null argument.
struct it6616_edid_regs {
  uint8_t u8PaOffset;
  uint8_t u8PaAB;
  uint8_t u8PaCD;
  uint8_t u8Sum0;
  uint8_t u8Sum1;
};
int it6616_edid_compute_regs(const uint8_t* edid, it6616_edid_regs* out);

// MIPI transmitter set-up derived from the pixel clock (step 1-3 of the enable sequence).
struct it6616_mipi_setup {
  uint8_t u8Lanes;         // lanes after any automatic reduction
  uint8_t u8Pll;           // bus configuration PLL setting: prediv << 5 | plldiv
  uint32_t u32MclkKhz;     // MIPI byte clock
  uint8_t u8MclkInv;       // 1 when the MIPI clock is at most 200 MHz
  uint8_t u8HsPrepZero;    // D-PHY HS-prepare + HS-zero, byte clocks
  uint8_t u8HsTrail;       // D-PHY HS-trail, byte clocks
  uint8_t u8P2mDelay;      // pixel-to-MIPI delay
  bool bPhyOk;             // pixel clock inside the PLL's range
};
// Returns -1 when no bus configuration entry exists for (lanes, data type) or pclk is 0.
int it6616_mipi_compute(uint32_t pclk_khz, uint8_t lanes, uint8_t data_type, bool auto_lane_reduce,
                        it6616_mipi_setup* out);
