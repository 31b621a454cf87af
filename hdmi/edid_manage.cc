// The stored EDID slots, the choice of the presented EDID and the EDID commands.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "core/log.h"
#include "hdmi/edid.h"

namespace {

// The HDMI input's operations; copied under the lock, called outside it.
std::mutex s_sourceMutex;
// Both callbacks stay null until EDID_RegisterSource is called; PresentEdid then returns -2, and
// MAIN_EDID_RestoreDefault reports -2 too.
EDID_SOURCE_OPS_S s_sourceOps = {nullptr, nullptr};

// Returns a copy, so callbacks run without the lock held and a later registration cannot change a
// call already under way.
EDID_SOURCE_OPS_S SourceOps() {
  std::lock_guard<std::mutex> lock(s_sourceMutex);
  return s_sourceOps;
}

int32_t PresentEdid(void* pstSource, const uint8_t* edid) {
  const EDID_SOURCE_OPS_S ops = SourceOps();
  // -2 is what callers log as 0xfffffffe when no input is registered.
  if (ops.pfnSetEdid == nullptr) return -2;
  return ops.pfnSetEdid(pstSource, edid);
}

void* CurrentSource() { return g_stMainServerAttr.pAVSourceHandle; }

// An atomic view over the configured index, so the command threads and the presenting path read
// and write it without tearing.
std::atomic_ref<int32_t> EdidIndex() { return MAIN_Word(g_stConfigAttr.stManual.s32Edid_index); }

// Slot bytes are written by the command threads and read by the presenting path; a slot
// is always copied whole under this lock.
std::mutex s_slotMutex;

// Copies all EDID_BLOCK_LEN bytes under the lock, so a reader never sees a slot half replaced by
// SetSlot.
void GetSlot(const uint8_t* slot, uint8_t* out) {
  std::lock_guard<std::mutex> lock(s_slotMutex);
  std::memcpy(out, slot, EDID_BLOCK_LEN);
}

// Stores the slot and its hex text, then requests a save.
void SetSlot(uint8_t* slot, char* text, std::size_t width, const uint8_t* edid) {
  // Two hex digits per byte plus the terminating NUL. Each snprintf of size 3 writes its NUL where
  // the next pair starts, and the last one ends the string.
  char hex[2 * EDID_BLOCK_LEN + 1];
  for (std::size_t i = 0; i < EDID_BLOCK_LEN; ++i) std::snprintf(hex + 2 * i, 3, "%02x", edid[i]);
  {
    std::lock_guard<std::mutex> lock(s_slotMutex);
    // Only the binary copy is under the slot lock; the text and the save request follow outside
    // it.
    std::memcpy(slot, edid, EDID_BLOCK_LEN);
  }
  // The view is exactly 2 × EDID_BLOCK_LEN characters, leaving out the NUL.
  MAIN_CONFIG_SetString(text, width, std::string_view(hex, 2 * EDID_BLOCK_LEN));
  // Requests a save; the manage tests poll the file for it, so the write can happen later.
  MAIN_CONFIG_Update();
}

// 16 bytes per log line.
void DumpEdid(const uint8_t* edid) {
  for (std::size_t row = 0; row < EDID_BLOCK_LEN; row += 16) {
    // Each "%02x " takes 3 characters, so 16 bytes need 48 plus the NUL.
    char line[16 * 3 + 1];
    for (std::size_t i = 0; i < 16; ++i) std::snprintf(line + 3 * i, 4, "%02x ", edid[row + i]);
    MAIN_LOG("[%s]: %s\n", line);
  }
}

// Always returns 0. The index is presented again even when unchanged, and a save is requested only
// when CONFIG_SetEdidIndex reports a change by returning 1.
int32_t SelectIndex(int32_t index) {
  const bool changed = CONFIG_SetEdidIndex(index) == 1;
  MAIN_SetEDID_preset(CurrentSource());
  if (changed) MAIN_CONFIG_Update();
  return 0;
}

}  // namespace

void EDID_RegisterSource(const EDID_SOURCE_OPS_S* pstOps) {
  std::lock_guard<std::mutex> lock(s_sourceMutex);
  // A null pointer clears both callbacks.
  s_sourceOps = pstOps != nullptr ? *pstOps : EDID_SOURCE_OPS_S{nullptr, nullptr};
}

int32_t getEdid(uint8_t* out) {
  GetSlot(g_stMainServerAttr.au8RxEdid, out);
  return 0;
}

int32_t getUser1Edid(uint8_t* out) {
  GetSlot(g_stMainServerAttr.au8User1Edid, out);
  return 0;
}

int32_t getUser2Edid(uint8_t* out) {
  GetSlot(g_stMainServerAttr.au8User2Edid, out);
  return 0;
}

int32_t setEdid(const uint8_t* edid) {
  SetSlot(g_stMainServerAttr.au8RxEdid, g_stConfigAttrNew.azRxEdid, sizeof g_stConfigAttrNew.azRxEdid, edid);
  return 0;
}

int32_t setUser1Edid(const uint8_t* edid) {
  SetSlot(g_stMainServerAttr.au8User1Edid, g_stConfigAttrNew.azUser1Edid, sizeof g_stConfigAttrNew.azUser1Edid,
          edid);
  MAIN_LOG("[%s]: %s: azUser1Edid %s\n", __func__, g_stConfigAttrNew.azUser1Edid);
  return 0;
}

int32_t setUser2Edid(const uint8_t* edid) {
  SetSlot(g_stMainServerAttr.au8User2Edid, g_stConfigAttrNew.azUser2Edid, sizeof g_stConfigAttrNew.azUser2Edid,
          edid);
  return 0;
}

// Accepts 128 to EDID_UPLOAD_MAX bytes in multiples of 128 and writes out only on success, so a
// refused upload leaves the caller's slot as it was. The output is always EDID_BLOCK_LEN bytes,
// with block 1 zero for a 128-byte upload.
int32_t EDID_CheckUpload(const uint8_t* edid, std::size_t length, uint8_t* out) {
  if (edid == nullptr || length == 0 || length % 128 != 0 || length > EDID_UPLOAD_MAX) {
    MAIN_LOG("[%s]: edid refused: length %d is not 128, 256, 384 or 512\n", static_cast<int>(length));
    return -1;
  }
  uint8_t buf[EDID_BLOCK_LEN] = {};
  // Copies at most the base block and the first extension; further blocks are not kept.
  std::memcpy(buf, edid, length < EDID_BLOCK_LEN ? length : EDID_BLOCK_LEN);
  // A lone base block must announce no extensions.
  if (length == 128 && buf[126] != 0) {
    MAIN_LOG("[%s]: edid refused: %d extension blocks announced, none given\n", buf[126]);
    return -1;
  }
  if (length > EDID_BLOCK_LEN) {
    // A display with more than one extension block: its base block must announce the blocks
    // given. The device keeps the base block and the first extension (256 bytes), so the kept
    // base block announces that one extension (and its checksum follows).
    if (buf[126] != length / 128 - 1) {
      // For example, 384 bytes must announce 384 / 128 - 1 = 2 extensions; otherwise both counts
      // are logged.
      MAIN_LOG("[%s]: edid refused: %d extension blocks announced, %d given\n", buf[126],
               static_cast<int>(length / 128 - 1));
      return -1;
    }
    // Checked on the bytes as sent, before byte 126 is rewritten.
    if (!IsCheckSumRight(buf)) {
      MAIN_LOG("[%s]: edid refused: bad checksum\n");
      return -1;
    }
    buf[126] = 1;
    uint8_t sum = 0;
    // Block 0 must sum to zero modulo 256. If bytes 0 to 126 sum to 0x37, byte 127 becomes 0xC9; a
    // sum of 0 gives 0x100, which the cast turns into 0.
    for (int i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + buf[i]);
    buf[127] = static_cast<uint8_t>(0x100 - sum);
  }
  // For 128 and 256 bytes these two checks are the only ones on the content.
  if (!CheckEdidHead(buf)) {
    MAIN_LOG("[%s]: edid refused: bad header\n");
    return -1;
  }
  if (!IsCheckSumRight(buf)) {
    MAIN_LOG("[%s]: edid refused: bad checksum\n");
    return -1;
  }
  std::memcpy(out, buf, EDID_BLOCK_LEN);
  return 0;
}

int32_t MAIN_SetEDID_preset(void* pstSource) {
  const int32_t index = EdidIndex().load();
  MAIN_LOG("[%s]: MAIN_SetEDID_preset,g_stConfigAttr.stManual.s32Edid_index=%d\n", index);
  // Preset indices are presented straight from the table; a failed present is logged but still
  // returns 0.
  if (index >= 0 && index < EDID_PRESET_NUM) {
    const int32_t ret = PresentEdid(pstSource, Edid_4600M_Lib[index]);
    if (ret != 0) MAIN_LOG("[%s]: AVSource_setEdid failed with %#x!\n", ret);
    return 0;
  }
  uint8_t edid[EDID_BLOCK_LEN];
  // The slot indices present a snapshot of their slot; any other index presents nothing and
  // returns 0.
  switch (index) {
    case EDID_INDEX_COPY:
      getEdid(edid);
      break;
    case EDID_INDEX_USER1:
      getUser1Edid(edid);
      break;
    case EDID_INDEX_USER2:
      getUser2Edid(edid);
      MAIN_LOG("[%s]: %s: USER2 EDID %x %x %x %x\n", __func__, edid[0], edid[1], edid[2], edid[3]);
      break;
    default:
      return 0;
  }
  // An empty or damaged slot, such as one cleared by a configuration reset, is replaced by preset
  // 0 for this presentation only; the slot and the index stay as they are.
  if (!IsEdidRight(edid)) {
    MAIN_LOG("[%s]: edid wrong,use default edid\n");
    std::memcpy(edid, Edid_4600M_Lib[0], EDID_BLOCK_LEN);
  }
  const int32_t ret = PresentEdid(pstSource, edid);
  if (ret != 0) {
    MAIN_LOG("[%s]: AVSource_setEdid failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

int32_t Main_Protocolserver_onsetTxEdidIndex(void* /*context*/, int32_t s32Idx) {
  // Out of range is logged and answered with 0, leaving the index and the presentation unchanged.
  if (s32Idx < 0 || s32Idx >= EDID_INDEX_NUM) {
    MAIN_LOG("[%s]: Main_Protocolserver_onsetTxEdidIndex,out of range,s32Idx=%d\n", s32Idx);
    return 0;
  }
  return SelectIndex(s32Idx);
}

int32_t Main_Protocolserver_onsetEdidIndex(void* /*context*/, int32_t s32Index) {
  MAIN_LOG("[%s]: Main_Protocolserver_onsetEdidIndex,s32Index=%d\n", s32Index);
  if (s32Index < 0 || s32Index >= EDID_INDEX_NUM) {
    MAIN_LOG("[%s]: Main_Protocolserver_onsetEdidIndex,out of range,s32Index=%d\n", s32Index);
    return 0;
  }
  return SelectIndex(s32Index);
}

int32_t Main_Protocolserver_onsetUserEdid(void* /*context*/, const uint8_t* edid, int32_t length,
                                          int32_t usr_index) {
  MAIN_LOG("[%s]: set usr edid,usr_index=%d\n", usr_index);
  // Index 0 passes this check but stores nothing below; it only runs the upload check and the
  // filter.
  if (usr_index < 0 || usr_index >= 3) {
    MAIN_LOG("[%s]: out of usr_index range\n");
    return 0;
  }
  // A broken upload is refused before it can replace what the slot holds.
  uint8_t buf[EDID_BLOCK_LEN];
  // A negative length is refused before the cast, where it would wrap to a huge size_t.
  if (length < 0 || EDID_CheckUpload(edid, static_cast<std::size_t>(length), buf) != 0) return -1;
  MAIN_LOG("[%s]: before filter 4k\n");
  DumpEdid(buf);
  // Slots always hold the filtered bytes.
  EDID_Filte4k(buf);
  MAIN_LOG("[%s]: after filter 4k\n");
  DumpEdid(buf);
  if (usr_index == 1) {
    setUser1Edid(buf);
    // Presented at once only when this slot is the one in force.
    if (EdidIndex().load() == EDID_INDEX_USER1) MAIN_SetEDID_preset(CurrentSource());
  } else if (usr_index == 2) {
    setUser2Edid(buf);
    if (EdidIndex().load() == EDID_INDEX_USER2) MAIN_SetEDID_preset(CurrentSource());
  }
  return 0;
}

int32_t Main_Protocolserver_onsetEdid(void* /*context*/, const uint8_t* edid, int32_t length) {
  MAIN_LOG("[%s]: %s\n", __func__);
  uint8_t buf[EDID_BLOCK_LEN];
  if (length < 0 || EDID_CheckUpload(edid, static_cast<std::size_t>(length), buf) != 0) return -1;
  MAIN_LOG("[%s]: edid before filte4K\n");
  DumpEdid(buf);
  EDID_Filte4k(buf);
  MAIN_LOG("[%s]: edid after filte4K\n");
  DumpEdid(buf);
  // Presented first. The copy is stored and the index switched to the copy slot even when
  // presenting fails, and the call still returns 0.
  const int32_t ret = PresentEdid(CurrentSource(), buf);
  if (ret != 0) {
    MAIN_LOG("[%s]: AVSource_setEdid failed with %#x!\n", ret);
    MAIN_LOG("[%s]: AVSplitter_setEdid failed with %#x!\n", ret);
  }
  setEdid(buf);
  // The result of CONFIG_SetEdidIndex is ignored here, and a save is always requested.
  CONFIG_SetEdidIndex(EDID_INDEX_COPY);
  MAIN_CONFIG_Update();
  return 0;
}

void MAIN_EDID_RestoreDefault(void* pstSource) {
  const EDID_SOURCE_OPS_S ops = SourceOps();
  uint8_t edid[EDID_BLOCK_LEN];
  // -2 when no callback is registered, logged like any other failure.
  const int32_t got = ops.pfnGetDefaultEdid != nullptr ? ops.pfnGetDefaultEdid(pstSource, edid) : -2;
  if (got != 0) {
    MAIN_LOG("[%s]: AVSource_getDefaultEdid failed with %#x!\n", got);
    return;
  }
  // Only presented; no slot or index changes.
  const int32_t ret = PresentEdid(pstSource, edid);
  if (ret != 0) {
    MAIN_LOG("[%s]: AVSource_setEdid failed with %#x!\n", ret);
    MAIN_LOG("[%s]: AVSplitter_setEdid failed with %#x!\n", ret);
  }
}
