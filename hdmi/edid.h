// EDID management: the built-in presets, the filter chain that trims a sink's EDID to what
// the encoder can take, the stored slots (copied EDID, two user EDIDs) and the choice of the
// EDID the HDMI source sees.
//
// The EDID reaches the receiver only through the HDMI input (AVSource_setEdid). Until the
// input registers itself with EDID_RegisterSource(), presenting an EDID fails with -2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/edid_index.h"
#include "core/records.h"

constexpr int32_t EDID_PRESET_NUM = 6;
constexpr int32_t EDID_INDEX_NUM = 9;
constexpr std::size_t EDID_NAME_LEN = 64;
constexpr std::size_t EDID_DTD_LEN = 18;

// Built-in presets 0..5 (read-only) and the receiver's sample EDID (initial and factory EDID).
extern const uint8_t Edid_4600M_Lib[EDID_PRESET_NUM][EDID_BLOCK_LEN];
extern const uint8_t Default_Edid_Block[EDID_BLOCK_LEN];
// Names of the nine indexes as the RS-232 answers show them.
extern const char g_edid_str[EDID_INDEX_NUM][EDID_NAME_LEN];
// The two detailed timing descriptors the filters write.
extern const uint8_t g_au8Dtd1080p60[EDID_DTD_LEN];
extern const uint8_t g_au8Dtd1200p60[EDID_DTD_LEN];

// --- checks ---------------------------------------------------------------------------------

// 1 when bytes 0-7 are the EDID header 00 FF FF FF FF FF FF 00, else 0.
int32_t CheckEdidHead(const uint8_t* edid);
// Block 0 alone when it announces no extension (byte 126 = 0), else all 256 bytes sum to 0.
int32_t IsCheckSumRight(const uint8_t* edid);
// Header and checksum both right.
int32_t IsEdidRight(const uint8_t* edid);

// --- filter chain ---------------------------------------------------------------------------

// Removes from a 256-byte EDID what the encoder cannot take (timings above 154 MHz, 4K and
// HDMI 2.0, YCbCr 4:2:0, HDR, extended colorimetry, Dolby Vision, multichannel and compressed
// audio) and rewrites both checksums. Every move stays inside the buffer, whatever the bytes.
void EDID_Filte4k(uint8_t* edid);

// --- link to the HDMI input -----------------------------------------------------------------

// What the EDID management needs of the HDMI input. Both return 0 on success.
struct EDID_SOURCE_OPS_S {
  int32_t (*pfnSetEdid)(void* pstSource, const uint8_t* pu8Edid);   // AVSource_setEdid, 256 bytes
  int32_t (*pfnGetDefaultEdid)(void* pstSource, uint8_t* pu8Edid);  // AVSource_getDefaultEdid
};

// Registers the HDMI input's operations (copied); null unregisters.
void EDID_RegisterSource(const EDID_SOURCE_OPS_S* pstOps);

// --- stored slots ---------------------------------------------------------------------------

// Copy the stored slot (256 bytes) into `out`; return 0.
int32_t getEdid(uint8_t* out);
int32_t getUser1Edid(uint8_t* out);
int32_t getUser2Edid(uint8_t* out);
// Store 256 bytes in the slot, rewrite its hex text and request a save; return 0.
int32_t setEdid(const uint8_t* edid);
int32_t setUser1Edid(const uint8_t* edid);
int32_t setUser2Edid(const uint8_t* edid);

// Largest EDID taken from outside: four blocks (displays with three extension blocks exist).
constexpr std::size_t EDID_UPLOAD_MAX = 512;
// Checks an EDID that arrives from outside before it may enter a slot: 128 bytes (one block,
// no extension announced), 256 bytes, or 384 or 512 bytes whose base block announces the
// blocks given; header and checksums right. On success fills the 256-byte `out` (a one-block
// EDID padded with zeros; of a longer one the base block and the first extension, the base
// block then announcing one extension) and returns 0; otherwise logs the reason and returns -1.
int32_t EDID_CheckUpload(const uint8_t* edid, std::size_t length, uint8_t* out);

// --- selection ------------------------------------------------------------------------------

// Presents the EDID selected by g_stConfigAttr.stManual.s32Edid_index to the source.
int32_t MAIN_SetEDID_preset(void* pstSource);
// Select an index 0..8 (stored and saved only when it changes; always re-presented).
int32_t Main_Protocolserver_onsetTxEdidIndex(void* context, int32_t s32Idx);
int32_t Main_Protocolserver_onsetEdidIndex(void* context, int32_t s32Index);
// Uploads a user EDID to user slot 1 or 2 (index 0 only runs the filter).
int32_t Main_Protocolserver_onsetUserEdid(void* context, const uint8_t* edid, int32_t length, int32_t usr_index);
// Presents an EDID given in a request and keeps it in the copy slot (index 6).
int32_t Main_Protocolserver_onsetEdid(void* context, const uint8_t* edid, int32_t length);

// Factory reset: fetch the HDMI input's default EDID and present it. Failures are logged;
// the reset goes on in any case.
void MAIN_EDID_RestoreDefault(void* pstSource);
