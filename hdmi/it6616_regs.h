// Register map of the IT6616 HDMI-to-MIPI receiver as this firmware uses it.
//
// Shared by the driver (hdmi/it6616.cc) and the virtual board's register model
// (tools/hwmodels/it6616_model.cc); docs/it6616-registers.md describes every register and bit.
#pragma once

#include <cstdint>

namespace it6616reg {

// 8-bit bus addresses of the three register maps on I2C bus 1.
constexpr uint8_t ADDR_HDMI = 0x90;
constexpr uint8_t ADDR_MIPI = 0xAC;
constexpr uint8_t ADDR_EDID = 0xA8;
constexpr unsigned I2C_BUS = 1;

// ---- HDMI receiver map (0x90). Registers 0x00-0x0F are common to every bank; registers
// 0x10-0xFF are banked by 0x0F bits 2-0 (everything below is bank 0 unless noted).
constexpr uint8_t H_ID0 = 0x00;  // 0x54, 0x49, 0x16, 0x66 in 0x00-0x03
constexpr uint8_t H_REV = 0x04;
constexpr uint8_t H_INT0 = 0x05;  // write 1 to clear
constexpr uint8_t INT0_PWR5V_CHG = 0x01;
constexpr uint8_t INT0_CLK_OFF = 0x02;
constexpr uint8_t INT0_CLK_CHG = 0x04;
constexpr uint8_t INT0_MODE_CHG = 0x10;
constexpr uint8_t INT0_ECC_ERR = 0x20;
constexpr uint8_t H_INT1 = 0x06;  // write 1 to clear; logged only
constexpr uint8_t H_INT2 = 0x08;  // write 1 to clear; logged only
constexpr uint8_t H_INT3 = 0x09;  // HDCP, write 1 to clear
constexpr uint8_t INT3_AUTH_START = 0x01;
constexpr uint8_t INT3_AUTH_DONE = 0x02;
constexpr uint8_t INT3_ENC_CHG = 0x04;
constexpr uint8_t INT3_ENC_OFF = 0x08;
constexpr uint8_t H_BANK = 0x0F;  // bits 2-0
constexpr uint8_t H_INT4 = 0x10;  // write 1 to clear
constexpr uint8_t INT4_SCDT_CHG = 0x02;
constexpr uint8_t INT4_AVMUTE_SET = 0x10;
constexpr uint8_t INT4_AVMUTE_CLR = 0x20;
constexpr uint8_t INT4_AUD_FIFO_ERR = 0x80;
constexpr uint8_t H_INT5 = 0x11;  // write 1 to clear
constexpr uint8_t INT5_DEPTH_DET = 0x08;
constexpr uint8_t H_INT6 = 0x12;  // bit 0 write 1 to clear; bit 7 clears when 0x98 is read
constexpr uint8_t INT6_NEW_AVI = 0x01;
constexpr uint8_t INT6_VID_CHG = 0x80;
constexpr uint8_t H_STATUS = 0x13;
constexpr uint8_t STATUS_PWR5V = 0x01;
constexpr uint8_t STATUS_HDMI_MODE = 0x02;
constexpr uint8_t H_SYS = 0x19;
constexpr uint8_t SYS_CLK_STABLE = 0x40;
constexpr uint8_t SYS_SCDT = 0x80;
constexpr uint8_t H_REFCLK_MHZ = 0x1E;  // bits 5-0
constexpr uint8_t H_PWR = 0x20;         // bit 0 receiver PHY on
constexpr uint8_t H_CSC = 0x22;         // bits 1-0: 0 bypass, 1 RGB->YUV BT.601, 2 RGB->YUV BT.709
constexpr uint8_t CSC_BYPASS = 0;
constexpr uint8_t CSC_RGB2YUV_601 = 1;
constexpr uint8_t CSC_RGB2YUV_709 = 2;
constexpr uint8_t H_RST = 0x23;  // bit 1 decoder reset, bit 2 audio reset (pulses)
constexpr uint8_t RST_DECODER = 0x02;
constexpr uint8_t RST_AUDIO = 0x04;
constexpr uint8_t H_EDID_CTRL = 0x4B;  // 0xA9 EDID RAM open to the host, 0xA8 closed
constexpr uint8_t EDID_RAM_ON = 0xA9;
constexpr uint8_t EDID_RAM_OFF = 0xA8;
constexpr uint8_t H_HPD = 0x4C;  // bit 0 hot-plug output level
constexpr uint8_t H_AVMUTE = 0x4F;  // bit 5 AV mute in force
constexpr uint8_t AVMUTE_ON = 0x20;
constexpr uint8_t H_REFCNT_CTRL = 0x58;  // bit 7 starts a 100 ms reference-clock count
constexpr uint8_t H_REFCNT0 = 0x59;      // 24-bit count, 0x59 low .. 0x5B high
constexpr uint8_t H_VSTABLE = 0x69;      // bits 6-5 video-stable condition
constexpr uint8_t H_REV_ALT = 0x6F;      // bit 6 alternate revision marking
constexpr uint8_t H_AUDIO = 0x81;        // bit 0 I2S output on
constexpr uint8_t H_VID_STATUS = 0x98;   // bits 7-4 depth code, 3 vpol, 2 hpol, 1 interlaced
constexpr uint8_t H_PCLK_CNT = 0x99;     // 12 bits (0x99 low, 0x9A bits 3-0)
constexpr uint8_t H_HTOTAL = 0x9B;       // 13-bit pairs, low byte first
constexpr uint8_t H_HACTIVE = 0x9D;
constexpr uint8_t H_HFP = 0x9F;
constexpr uint8_t H_HSYNC = 0xA1;
constexpr uint8_t H_VTOTAL = 0xA3;  // 12-bit pairs, low byte first
constexpr uint8_t H_VACTIVE = 0xA5;
constexpr uint8_t H_VFP = 0xA7;
constexpr uint8_t H_VSYNC = 0xA8;
constexpr uint8_t H_TMDS_CNT = 0xA9;  // 12 bits (0xA9 low, 0xAA bits 3-0)
constexpr uint8_t H_EDID_UPD = 0xC5;  // bit 4 latches 0xC6-0xCA
constexpr uint8_t EDID_UPD_LATCH = 0x10;
constexpr uint8_t H_PA_OFFSET = 0xC6;  // 0: no physical address in the EDID
constexpr uint8_t H_PA_AB = 0xC7;
constexpr uint8_t H_PA_CD = 0xC8;
constexpr uint8_t H_EDID_SUM0 = 0xC9;
constexpr uint8_t H_EDID_SUM1 = 0xCA;
constexpr uint8_t H_HDCP = 0xCF;  // bit 5 input encrypted
constexpr uint8_t HDCP_ENCRYPTED = 0x20;
// Bank 2: the last AVI infoframe (type, version, length, checksum, PB1..PB13, reserved).
constexpr uint8_t B2_AVI_TYPE = 0x12;
constexpr uint8_t B2_AVI_LEN = 18;

// ---- MIPI transmitter map (0xAC).
constexpr uint8_t M_ID = 0x00;
constexpr uint8_t M_CTRL = 0x05;  // 0x36 transmitter held off, 0x00 running
constexpr uint8_t M_CTRL_OFF = 0x36;
constexpr uint8_t M_PHY = 0x06;  // bit 0 D-PHY powered
constexpr uint8_t M_STATUS = 0x09;  // bit 6 video stable
constexpr uint8_t M_STATUS_STABLE = 0x40;
constexpr uint8_t M_INT0 = 0x0A;  // write 1 to clear; bit 0 FIFO error (logged)
constexpr uint8_t M_INT1 = 0x0B;  // write 1 to clear
constexpr uint8_t M_INT1_STABLE_CHG = 0x10;
constexpr uint8_t M_BUS = 0x10;    // bit 0: 0 CSI-2, 1 DSI
constexpr uint8_t M_DTYPE = 0x11;  // CSI-2 data type
constexpr uint8_t M_LPCMD = 0x20;  // initial LP command bytes, written in sequence
constexpr uint8_t M_LANES = 0x21;  // bits 5-4 lanes - 1, bit 1 P/N swap, bit 0 lane swap
constexpr uint8_t M_CLKCFG = 0x22;  // bit 0 pixel-clock inversion, 1 MIPI-clock inversion, 4 continuous clock
constexpr uint8_t M_PLL = 0x23;    // bits 7-5 prediv, 4-0 plldiv
constexpr uint8_t M_LPX = 0x24;
constexpr uint8_t M_HS_PREP = 0x25;
constexpr uint8_t M_HS_PREP_ZERO = 0x26;
constexpr uint8_t M_HS_TRAIL = 0x27;
constexpr uint8_t M_P2M_DELAY = 0x28;
constexpr uint8_t M_BCLK_CNT = 0x30;  // 12 bits (0x30 low, 0x31 bits 3-0): reference clocks per 512 byte clocks

constexpr uint8_t DT_YUV422_8 = 0x1E;
constexpr uint8_t DT_RGB888 = 0x24;

// D-PHY minimums (ns and unit intervals) the transmitter's counts must meet.
constexpr uint32_t DPHY_PREP_ZERO_NS = 145;
constexpr uint32_t DPHY_PREP_ZERO_UI = 10;
constexpr uint32_t DPHY_TRAIL_NS = 60;
constexpr uint32_t DPHY_TRAIL_UI = 4;
constexpr uint32_t DPHY_TRAIL_MIN_UI = 8;

}  // namespace it6616reg
