// EDIDs reach the receiver from uploads and from decoders: the register values derived from
// any 256 bytes stay inside the buffer and are consistent with it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hdmi/it6616.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t edid[256] = {};
  std::memcpy(edid, data, size < sizeof edid ? size : sizeof edid);
  it6616_edid_regs r{};
  if (it6616_edid_compute_regs(edid, &r) != 0) abort();
  unsigned sum0 = r.u8Sum0;
  for (int i = 0; i < 127; ++i) sum0 += edid[i];
  if ((sum0 & 0xFF) != 0) abort();
  // The block-1 sum leaves out the two address bytes: the chip adds each port's own.
  unsigned sum1 = r.u8Sum1;
  for (int i = 128; i < 255; ++i) {
    if (r.u8PaOffset != 0 && (i == r.u8PaOffset || i == r.u8PaOffset + 1)) continue;
    sum1 += edid[i];
  }
  if ((sum1 & 0xFF) != 0) abort();
  if (r.u8PaOffset != 0) {
    // The address lies inside the extension's data-block area, right after the HDMI OUI.
    if (r.u8PaOffset < 136 || r.u8PaOffset + 1 >= 128 + edid[130] || r.u8PaOffset + 1 > 254) abort();
    if (edid[r.u8PaOffset - 3] != 0x03 || edid[r.u8PaOffset - 2] != 0x0C || edid[r.u8PaOffset - 1] != 0x00) abort();
    if (r.u8PaAB != edid[r.u8PaOffset] || r.u8PaCD != edid[r.u8PaOffset + 1]) abort();
  } else if (r.u8PaAB != 0 || r.u8PaCD != 0) {
    abort();
  }
  return 0;
}
