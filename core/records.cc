/*
 * Defines the configuration and run-time records and the polled atomic words, presets the matrix
 * source IDs, and provides the record lock and bounded string copy.
 */
#include "core/records.h"

#include <cstring>

CONFIG_ATTR_S g_stConfigAttr;
CONFIG_ATTR_NEW_S g_stConfigAttrNew;
MAIN_SERVER_ATTR_S g_stMainServerAttr;

std::atomic<int32_t> g_bRun{1};
std::atomic<int32_t> g_enBoardType{BOARD_TYPE_BUTT};
std::atomic<int32_t> g_bRequestIDR[2] = {0, 0};
std::atomic<int32_t> g_snap_file{0};

namespace {
// The matrix bindings start unbound (they are not stored in the file).
const bool s_matrixInit = [] {
  // Runs once during static initialisation; g_stConfigAttr is defined above in this file, so it is
  // built first.
  MAIN_CopyString(g_stConfigAttr.stMatrixAttr.azSerialSourceId, "000000000000");
  MAIN_CopyString(g_stConfigAttr.stMatrixAttr.azIrSourceId, "000000000000");
  return true;
}();
}  // namespace

std::mutex& MAIN_CONFIG_Mutex() {
  static std::mutex m;
  return m;
}

void MAIN_CopyString(char* dst, std::size_t width, std::string_view src) {
  if (dst == nullptr || width == 0) return;
  // Keeps one byte for the terminator: width 8 with a 10-character source copies 7 bytes and
  // writes NUL at index 7.
  const std::size_t n = src.size() < width - 1 ? src.size() : width - 1;
  std::memmove(dst, src.data(), n);
  dst[n] = '\0';
}

bool MAIN_CONFIG_TextStorable(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"') return false;
  }
  return true;
}

void MAIN_CONFIG_SetString(char* field, std::size_t width, std::string_view value) {
  std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
  MAIN_CopyString(field, width, value);
}
