// Video timings a virtual HDMI source can send, and the EDID reading a source does to choose
// one (plus a small EDID builder for tests and the virtual board's tools).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hwmodels {

// One timing. Vertical values are per field for interlaced timings (a frame has two fields
// and, for the CTA interlaced timings, one extra line).
struct VideoTiming {
  uint16_t u16HActive, u16HFp, u16HSync, u16HBp;
  uint16_t u16VActive, u16VFp, u16VSync, u16VBp;
  uint32_t u32PclkKhz;
  bool bInterlace;
  bool bHPos, bVPos;
  uint8_t u8Vic;     // CTA-861 VIC, 0 for DMT/CVT timings
  uint8_t u8VicAlt;  // second VIC of the same timing (other aspect ratio), 0 if none

  uint32_t HTotal() const { return u16HActive + u16HFp + u16HSync + u16HBp; }
  // Lines per field (per frame when progressive).
  uint32_t VTotal() const { return u16VActive + u16VFp + u16VSync + u16VBp; }
  // Lines per frame.
  uint32_t FrameLines() const { return bInterlace ? 2 * VTotal() + 1 : VTotal(); }
  // Picture height: active lines per frame.
  uint32_t Height() const { return bInterlace ? 2U * u16VActive : u16VActive; }
  // Frame rate (field rate for interlaced), rounded to whole hertz.
  uint32_t Rate() const;
};

// The standard timings (CTA-861, DMT, CVT reduced blanking) the source knows.
std::span<const VideoTiming> StandardTimings();
// Finds width x height @ rate (height per frame: 1080 for 1080i); null when unknown.
const VideoTiming* FindStandardTiming(uint32_t width, uint32_t height, uint32_t rate, bool interlace);
// 640x480@60, the timing every sink must take.
const VideoTiming& SafeTiming();

// Timing names as users type them: "1920x1080@60", "1920x1080@60i" (height per frame).
// ParseTimingName checks the form only (not whether the timing is a standard one); false for
// anything else.
bool ParseTimingName(std::string_view name, uint32_t* width, uint32_t* height, uint32_t* rate, bool* interlace);
std::string TimingName(const VideoTiming& t);

// What a source learns from an EDID.
struct EdidInfo {
  bool bValid = false;               // header and block-0 checksum good
  std::vector<VideoTiming> dtds;     // detailed timings, block 0 first; dtds[0] is preferred
  std::vector<uint8_t> vics;         // VICs of the CTA video data blocks
  bool bHdmi = false;                // CTA HDMI vendor block present
};
EdidInfo ParseEdid(std::span<const uint8_t, 256> edid);
// True when the EDID lists this timing as a detailed timing or a VIC.
bool EdidOffers(const EdidInfo& info, const VideoTiming& t);

// Builds a valid two-block EDID (one block when `cta` is false): the first of `dtds` is the
// preferred timing; `vics` go into a video data block; `hdmi` adds an HDMI vendor block with
// physical address `pa`.
struct EdidLayout {
  std::vector<VideoTiming> dtds;
  std::vector<uint8_t> vics;
  bool cta = true;
  bool hdmi = true;
  uint16_t pa = 0x1000;
};
std::array<uint8_t, 256> BuildEdid(const EdidLayout& layout);

}  // namespace hwmodels
