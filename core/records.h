// The device configuration record (every persistent setting) and the run-time record.
//
// Readers use the fields directly. A writer changes a field and then calls
// MAIN_CONFIG_Update() so the whole record is saved about 2 s later. String fields are
// written with MAIN_CONFIG_SetString() so that a save never sees half a string; words that
// other threads read while the streams run are written whole with MAIN_Store().
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "core/record_media.h"
#include "core/record_net.h"
#include "core/record_serial.h"

struct DEV_ATTR_S {
  char azDeviceName[128];
  char azDeviceId[32];
  char azAlias[128];
};

// Main and sub stream settings (sections mainattr and subattr).
struct STREAM_ATTR_S {
  uint32_t u32Enctype;       // 0 = H.264, other = H.265
  uint32_t u32Encres;
  uint32_t u32Width;
  uint32_t u32Height;
  uint32_t u32Fps;
  uint32_t u32Ratecontrol;   // 1 = CBR, other = VBR
  uint32_t u32Videobitrate;  // kbit/s
  uint32_t u32Audioinput;    // 1 = HDMI, 2 = external input
  uint32_t u32Audiocodec;    // 0 = PCM, other = AAC
  uint32_t u32Audiofreq;
  uint32_t u32Audiobitrate;
  uint32_t u32Audioenable;
};

struct NET_ATTR_S {
  int32_t bDhcpServer;
  int32_t enDHCP;
  char azIP[32];
  char azMask[32];
  char azGateway[32];
  uint32_t u32HttpPort;
};

struct SERIAL_ATTR_S {
  uint32_t u32Baudrate;
  uint32_t u32Databits;
  uint32_t u32Parity;
  uint32_t u32Stopbits;
};

// Serial and infrared source bindings of the matrix (not stored).
struct MATRIX_ATTR_S {
  int32_t s32SerialSource;
  char azSerialSourceId[32];
  int32_t s32IrSource;
  char azIrSourceId[32];
};

struct MANUAL_ATTR_S {
  int32_t s32ID;
  int32_t s32Edid_index;
  int32_t s32IrVoltage;
  int32_t s32LcdMode;
  int32_t s32LedDisplayMode;
};

struct MISC_ATTR_S {
  int32_t s32HdcpMode;
  int32_t bWeb;
  int32_t bHttps;
  int32_t bSsh;
  int32_t bTelnet;
  int32_t bDot1x;
  int32_t bPorts;
  int32_t s32TelnetPort;
  char azDot1xUser[64];
  char azDot1xPwd[64];
  char azWebUser[64];
  char azWebPsw[64];
  int32_t s32StreamDbg;
  int32_t s32RxHdcpMode;
  int32_t s32FileDebug;
};

struct CONFIG_ATTR_S {
  DEV_ATTR_S stDevAttr;
  STREAM_ATTR_S stMainAttr;
  STREAM_ATTR_S stSubAttr;
  NET_ATTR_S stNetAttr;
  SERIAL_ATTR_S stSerialAttr;
  MATRIX_ATTR_S stMatrixAttr;
  MANUAL_ATTR_S stManual;
  MISC_ATTR_S stMiscAttr;
};

// The three long EDID texts (section edidattr): 512 hexadecimal characters each.
struct CONFIG_ATTR_NEW_S {
  char azRxEdid[516];
  char azUser1Edid[516];
  char azUser2Edid[516];
};

constexpr std::size_t EDID_BLOCK_LEN = 256;

// Run-time record, zero-filled at start-up by MAIN_Var_Init.
struct MAIN_SERVER_ATTR_S {
  char azMac[48];        // "xx:xx:xx:xx:xx:xx"
  char azSerialNum[48];
  char azVersion[32];
  void* pAVSourceHandle;  // HDMI input handle
  int32_t bViCapStart;    // 1 while the video chain runs on a locked input
  int32_t bAiCapStart;
  int32_t bPcmSend;
  int32_t enSample;       // running audio sample rate, 48001 when none
  MEDIA_ATTR_S stMainMediaAttr;
  NET_SERVER_ATTR_S stNetServer;
  HAL_ATTR_S stHalAttr;
  int32_t s32KvmFd;
  uint8_t au8RxEdid[EDID_BLOCK_LEN];
  uint8_t au8User1Edid[EDID_BLOCK_LEN];
  uint8_t au8User2Edid[EDID_BLOCK_LEN];
};

extern CONFIG_ATTR_S g_stConfigAttr;
extern CONFIG_ATTR_NEW_S g_stConfigAttrNew;
extern MAIN_SERVER_ATTR_S g_stMainServerAttr;

// Process-wide words polled by many threads.
extern std::atomic<int32_t> g_bRun;
extern std::atomic<int32_t> g_enBoardType;
extern std::atomic<int32_t> g_bRequestIDR[2];
extern std::atomic<int32_t> g_snap_file;

enum { BOARD_TYPE_BUTT = 4 };

// A plain 32-bit word of a record that other threads poll (bViCapStart, bUsbSkip, ...):
// loads and stores through this view are whole-word and race-free.
inline std::atomic_ref<int32_t> MAIN_Word(int32_t& w) { return std::atomic_ref<int32_t>(w); }

// Whole-word store into a word of a record that another thread reads with an atomic_ref load
// (the stream sizes, rates and codecs the publisher and the control paths ask for while the
// streams run).
template <typename T>
inline void MAIN_Store(T& w, std::type_identity_t<T> v) {
  std::atomic_ref<T>(w).store(v);
}

// Whole-word load of a word that another thread stores with MAIN_Store().
template <typename T>
inline T MAIN_Load(const T& w) {
  return std::atomic_ref<const T>(w).load();
}

// Puts a whole record of 32-bit words back one whole-word store at a time, so a reader of any
// of its words never sees half a copy (e.g. an encoder setting restored while a stream runs).
template <typename T>
inline void MAIN_StoreWords(T& dst, const T& src) {
  static_assert(std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T> &&
                    sizeof(T) % sizeof(uint32_t) == 0 && alignof(T) == alignof(uint32_t),
                "a record of 32-bit words");
  const auto words = std::bit_cast<std::array<uint32_t, sizeof(T) / sizeof(uint32_t)>>(src);
  auto* out = reinterpret_cast<uint32_t*>(&dst);
  for (std::size_t i = 0; i < words.size(); ++i) std::atomic_ref<uint32_t>(out[i]).store(words[i]);
}

// Takes a copy of a whole record one whole-word load at a time, so a snapshot taken while
// other threads store single words with MAIN_Store() reads each word whole instead of racing
// them with a plain struct copy (the settings save, an encoder setting kept to put back).
// Text fields are copied byte for byte within their words; they are written under
// MAIN_CONFIG_Mutex(), which a caller that needs them whole holds around the copy.
template <typename T>
inline void MAIN_CopyWords(T& dst, const T& src) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(uint32_t) == 0 &&
                    alignof(T) >= alignof(uint32_t),
                "a record made of whole 32-bit words");
  std::array<uint32_t, sizeof(T) / sizeof(uint32_t)> words;
  const auto* in = reinterpret_cast<const uint32_t*>(&src);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = std::atomic_ref<const uint32_t>(in[i]).load();
  std::memcpy(&dst, words.data(), sizeof(T));
}

// Guards string fields of the configuration records against a save reading them half
// written: string setters and the save's copy of the records take it.
std::mutex& MAIN_CONFIG_Mutex();

// Copies `value` into a string field, cut to its width minus one, under the record lock.
void MAIN_CONFIG_SetString(char* field, std::size_t width, std::string_view value);
template <std::size_t N>
inline void MAIN_CONFIG_SetString(char (&field)[N], std::string_view value) {
  MAIN_CONFIG_SetString(field, N, value);
}

// True when `value` can be stored in a quoted settings value and read back unchanged: no
// double quote and no control character (a line break would add keys to app.ini, a quote
// would cut the value). Every path that stores a text from outside checks it first.
bool MAIN_CONFIG_TextStorable(std::string_view value);

// Bounded copy that always terminates (the device's usual strncpy + NUL).
void MAIN_CopyString(char* dst, std::size_t width, std::string_view src);
template <std::size_t N>
inline void MAIN_CopyString(char (&dst)[N], std::string_view src) {
  MAIN_CopyString(dst, N, src);
}
