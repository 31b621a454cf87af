// Feeds arbitrary bytes through the EDID checks, the upload check and the filter chain.
//
// Build as fuzz/README.md says, then: build-fuzz/edid_fuzz -max_total_time=60 -max_len=300
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "hdmi/edid.h"

namespace {

uint8_t Sum(const uint8_t* p, std::size_t n) {
  unsigned s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  g_bFileDebugOn.store(-1);  // the filter's log lines are not the point here

  // The upload check takes any length without reading past it.
  uint8_t checked[EDID_BLOCK_LEN];
  uint8_t* exact = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(exact, data, size);
  (void)EDID_CheckUpload(exact, size, checked);
  std::free(exact);

  // Exactly the 256-byte buffer the device works on, on the heap so ASan sees its edges.
  uint8_t* edid = static_cast<uint8_t*>(std::malloc(EDID_BLOCK_LEN));
  std::memset(edid, 0, EDID_BLOCK_LEN);
  std::memcpy(edid, data, size < EDID_BLOCK_LEN ? size : EDID_BLOCK_LEN);
  (void)IsEdidRight(edid);
  const int d = edid[130] > 127 ? 127 : edid[130];
  EDID_Filte4k(edid);

  // Both checksums right; d inside the extension and never larger than before.
  if (Sum(edid, 128) != 0 || Sum(edid + 128, 128) != 0) std::abort();
  if (edid[130] > 127 || edid[130] > d) std::abort();
  std::free(edid);
  return 0;
}
