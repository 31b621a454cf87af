// The INI reader on arbitrary file content: no crash, no overrun, and what a save writes reads
// back to the same file after one round (the written layout is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  IniDictionary d1;
  d1.Parse(text, "fuzz");
  IniDictionary d2;
  d2.Parse(d1.Render(), "fuzz");
  const std::string r2 = d2.Render();
  IniDictionary d3;
  d3.Parse(r2, "fuzz");
  if (d3.Render() != r2) std::abort();
  return 0;
}
