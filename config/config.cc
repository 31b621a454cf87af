// Loading, filling and saving the configuration records through /etc/app.ini.
#include "config/config.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "config/ini.h"
#include "core/log.h"
#include "config/default_ip.h"
#include "platform/board_root.h"

namespace {

// Tells how a field's bytes are reached: U32 and S32 as a 32-bit word at the offset, Str as a char
// array of `width` bytes. Config_default and Config_get switch on all three, while
// DefaultDictionary and Config_set only tell text from number.
enum class Kind { U32, S32, Str };

// One stored field: where it lives in the record, its key, and its two defaults.
struct Field {
  const char* section;
  const char* key;
  Kind kind;
  // Byte offset into CONFIG_ATTR_S taken with offsetof, so one loop over kFields reaches every
  // member. The member at that offset must have the type that `kind` names.
  std::size_t offset;
  // Taken from the member's sizeof, and passed as the bound to MAIN_CopyString,
  // MAIN_CONFIG_SetString and strnlen.
  std::size_t width;  // strings only
  long newValue;      // number written to a new file
  // Differs from newValue for a few fields: dhcp and irvoltage are 1 in a new file but 0 when
  // their key is missing, and subattr audiofreq is 0 in a new file but 48000 when missing.
  long missingValue;  // number taken when the key is missing
  // Null marks a text computed from the MAC by TextDefault; alias and ip are the only such
  // entries.
  const char* text;   // string default (new file and missing key alike)
  // Appears only in the log line of a failed DefaultDictionary add.
  const char* addName;  // "section:key" as the default-dictionary messages spell it
};

// Leaves width 0 and text null, which keeps a number field out of every text path.
#define NUM(sec, key, kind, member, nv, mv, add) \
  Field{sec, key, kind, offsetof(CONFIG_ATTR_S, member), 0, nv, mv, nullptr, add}
// Takes width from the member's own sizeof, so the table follows the record when an array changes
// size. The number defaults are 0 and never read.
#define STR(sec, key, member, def, add) \
  Field{sec, key, Kind::Str, offsetof(CONFIG_ATTR_S, member), sizeof(CONFIG_ATTR_S::member), 0, 0, def, add}
// Field table in the order of a new file. The defaults of a freshly created file and of a
// missing key differ on purpose for a few fields (for example main videobitrate 20480/8192).
#define MS(member) stMainAttr.member
#define SS(member) stSubAttr.member
// The order of this table is the key order of a new file, since DefaultDictionary adds keys in it,
// and also the order in which Config_set stores them.
const Field kFields[] = {
    STR("devattr", "devicename", stDevAttr.azDeviceName, "KTR-A4600MTX", "DevAttr:DeviceName"),
    STR("devattr", "deviceid", stDevAttr.azDeviceId, "00:00:00:00:00:00", "DevAttr:DeviceId"),
    STR("devattr", "alias", stDevAttr.azAlias, nullptr, "DevAttr:alias"),  // from the MAC

    NUM("mainattr", "audiobitrate", Kind::U32, MS(u32Audiobitrate), 128000, 128000, "mainattr:audiobitrate"),
    NUM("mainattr", "audiocodec", Kind::U32, MS(u32Audiocodec), 0, 0, "mainattr:audiocodec"),
    NUM("mainattr", "audiofreq", Kind::U32, MS(u32Audiofreq), 48000, 48000, "mainattr:audiofreq"),
    NUM("mainattr", "audioinput", Kind::U32, MS(u32Audioinput), 1, 1, "mainattr:audioinput"),
    NUM("mainattr", "videobitrate", Kind::U32, MS(u32Videobitrate), 20480, 8192, "mainattr:videobitrate"),
    NUM("mainattr", "encres", Kind::U32, MS(u32Encres), 1, 1, "mainattr:encres"),
    NUM("mainattr", "enctype", Kind::U32, MS(u32Enctype), 1, 1, "mainattr:enctype"),
    NUM("mainattr", "fps", Kind::U32, MS(u32Fps), 60, 60, "mainattr:fps"),
    NUM("mainattr", "height", Kind::U32, MS(u32Height), 1080, 1080, "mainattr:height"),
    NUM("mainattr", "ratecontrol", Kind::U32, MS(u32Ratecontrol), 1, 1, "mainattr:ratecontrol"),
    NUM("mainattr", "width", Kind::U32, MS(u32Width), 1920, 1920, "mainattr:width"),
    NUM("mainattr", "audioenable", Kind::U32, MS(u32Audioenable), 1, 1, "mainattr:audioenable"),

    NUM("subattr", "audiobitrate", Kind::U32, SS(u32Audiobitrate), 0, 128000, "subattr:audiobitrate"),
    NUM("subattr", "audiocodec", Kind::U32, SS(u32Audiocodec), 1, 1, "subattr:audiocodec"),
    NUM("subattr", "audiofreq", Kind::U32, SS(u32Audiofreq), 0, 48000, "subattr:audiofreq"),
    NUM("subattr", "audioinput", Kind::U32, SS(u32Audioinput), 0, 1, "subattr:audioinput"),
    NUM("subattr", "videobitrate", Kind::U32, SS(u32Videobitrate), 1024, 1024, "subattr:videobitrate"),
    NUM("subattr", "encres", Kind::U32, SS(u32Encres), 0, 1, "subattr:encres"),
    NUM("subattr", "enctype", Kind::U32, SS(u32Enctype), 1, 1, "subattr:enctype"),
    NUM("subattr", "fps", Kind::U32, SS(u32Fps), 60, 60, "subattr:fps"),
    NUM("subattr", "height", Kind::U32, SS(u32Height), 360, 360, "subattr:height"),
    NUM("subattr", "ratecontrol", Kind::U32, SS(u32Ratecontrol), 1, 1, "subattr:ratecontrol"),
    NUM("subattr", "width", Kind::U32, SS(u32Width), 640, 640, "subattr:width"),
    NUM("subattr", "audioenable", Kind::U32, SS(u32Audioenable), 1, 1, "subattr:audioenable"),

    NUM("netattr", "dhcp", Kind::S32, stNetAttr.enDHCP, 1, 0, "netattr:dhcp"),
    STR("netattr", "gateway", stNetAttr.azGateway, "169.254.100.1", "netattr:gateway"),
    STR("netattr", "ip", stNetAttr.azIP, nullptr, "netattr:ip"),  // from the MAC
    STR("netattr", "submask", stNetAttr.azMask, "255.255.0.0", "netattr:submask"),
    NUM("netattr", "httpport", Kind::U32, stNetAttr.u32HttpPort, 80, 80, "NetAttr:httpport"),

    NUM("serialattr", "baudrate", Kind::U32, stSerialAttr.u32Baudrate, 115200, 115200, "SerialAttr:baudrate"),
    NUM("serialattr", "databits", Kind::U32, stSerialAttr.u32Databits, 8, 8, "SerialAttr:databits"),
    NUM("serialattr", "parity", Kind::U32, stSerialAttr.u32Parity, 0, 0, "SerialAttr:parity"),
    NUM("serialattr", "stopbits", Kind::U32, stSerialAttr.u32Stopbits, 1, 1, "SerialAttr:stopbits"),

    NUM("manualattr", "edidindex", Kind::S32, stManual.s32Edid_index, 0, 0, "ManualAttr:edidindex"),
    NUM("manualattr", "id", Kind::S32, stManual.s32ID, 0, 0, "ManualAttr:id"),
    NUM("manualattr", "irvoltage", Kind::S32, stManual.s32IrVoltage, 1, 0, "ManualAttr:irvoltage"),
    NUM("manualattr", "lcdmode", Kind::S32, stManual.s32LcdMode, 1, 1, "ManualAttr:lcdmode"),
    NUM("manualattr", "ledmode", Kind::S32, stManual.s32LedDisplayMode, 1, 1, "ManualAttr:ledmode"),

    STR("miscattr", "webpsw", stMiscAttr.azWebPsw, "plonk", "MiscAttr:webpsw"),
    STR("miscattr", "webuser", stMiscAttr.azWebUser, "admin", "MiscAttr:webuser"),
    NUM("miscattr", "dot1x", Kind::S32, stMiscAttr.bDot1x, 0, 0, "MiscAttr:dot1x"),
    NUM("miscattr", "https", Kind::S32, stMiscAttr.bHttps, 0, 0, "MiscAttr:https"),
    NUM("miscattr", "ports", Kind::S32, stMiscAttr.bPorts, 1, 1, "MiscAttr:ports"),
    NUM("miscattr", "ssh", Kind::S32, stMiscAttr.bSsh, 1, 1, "MiscAttr:ssh"),
    NUM("miscattr", "telnet", Kind::S32, stMiscAttr.bTelnet, 1, 1, "MiscAttr:telnet"),
    NUM("miscattr", "web", Kind::S32, stMiscAttr.bWeb, 1, 1, "MiscAttr:web"),
    STR("miscattr", "dot1xpwd", stMiscAttr.azDot1xPwd, "", "MiscAttr:dot1xpwd"),
    NUM("miscattr", "hdcpmode", Kind::S32, stMiscAttr.s32HdcpMode, 0, 0, "MiscAttr:hdcpmode"),
    NUM("miscattr", "telnetport", Kind::S32, stMiscAttr.s32TelnetPort, 23, 23, "MiscAttr:telnetport"),
    STR("miscattr", "dot1xuser", stMiscAttr.azDot1xUser, "", "MiscAttr:dot1xuser"),
    NUM("miscattr", "streamdbg", Kind::S32, stMiscAttr.s32StreamDbg, 0, 0, "MiscAttr:streamdbg"),
    NUM("miscattr", "rxhdcpmode", Kind::S32, stMiscAttr.s32RxHdcpMode, 0, 0, "MiscAttr:rxhdcpmode"),
    NUM("miscattr", "filedebug", Kind::S32, stMiscAttr.s32FileDebug, 0, 0, "MiscAttr:filedebug"),
};
#undef MS
#undef SS
#undef NUM
#undef STR

// The save writes the EDID texts just before these keys.
constexpr const char* kEdidBeforeKey = "streamdbg";

// EDID texts live in CONFIG_ATTR_NEW_S under section edidattr and have no defaults: a missing key
// reads as empty text.
struct EdidField {
  const char* key;
  std::size_t offset;
};
const EdidField kEdidFields[] = {
    {"rxedid", offsetof(CONFIG_ATTR_NEW_S, azRxEdid)},
    {"user1edid", offsetof(CONFIG_ATTR_NEW_S, azUser1Edid)},
    {"user2edid", offsetof(CONFIG_ATTR_NEW_S, azUser2Edid)},
};
// Used as the bound for all three texts, both when saving and in Config_DecodeEdid.
constexpr std::size_t kEdidWidth = sizeof(CONFIG_ATTR_NEW_S::azRxEdid);

// Null until Config_init succeeds and again after Config_deinit. Config_get and Config_set return
// -1 while it is null.
std::unique_ptr<IniDictionary> g_dict;
// The unmapped device path from Config_init, used by later writes. Config_reset refuses while it
// is empty.
std::string g_path;
// Config_init, Config_deinit, Config_get, Config_set and Config_reset each hold it for their whole
// run, so no store meets a dictionary being swapped.
std::mutex g_dictMutex;  // the save thread and the factory reset

template <typename T>
T& At(void* base, std::size_t off) {
  // Reads base plus off as a T. The offsets come from offsetof on the same struct as base, and T
  // must match the field's kind.
  return *reinterpret_cast<T*>(static_cast<char*>(base) + off);
}
template <typename T>
const T& At(const void* base, std::size_t off) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(base) + off);
}

// "Encoder_" and the last three octets of the MAC text.
void MakeAlias(char* out, std::size_t width, const char* mac) {
  // Zero-filled, so a null MAC, or a text that sscanf matches only in part, leaves the unmatched
  // octets at 0. A null MAC gives "Encoder_000000".
  unsigned int o[6] = {0, 0, 0, 0, 0, 0};
  if (mac != nullptr) std::sscanf(mac, "%x:%x:%x:%x:%x:%x", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]);
  // Masking keeps each octet to two hex digits even when the text held a larger number; for
  // example, 1ab prints as ab.
  std::snprintf(out, width, "Encoder_%02x%02x%02x", o[3] & 0xffu, o[4] & 0xffu, o[5] & 0xffu);
}

// String default of a field; the alias and the address come from the MAC.
std::string TextDefault(const Field& f, const char* mac) {
  if (f.text != nullptr) return f.text;
  char buf[128];
  if (std::strcmp(f.key, "alias") == 0) {
    MakeAlias(buf, sizeof buf, mac);
  } else {
    getDefaultIp(buf, mac);
  }
  return buf;
}

// Builds the default file by filling a record through Config_default and turning each field into
// text in table order, so a new file and Config_default cannot disagree. Returns null at the first
// failed add.
std::unique_ptr<IniDictionary> DefaultDictionary(const char* mac) {
  auto rec = std::make_unique<CONFIG_ATTR_S>();
  auto edid = std::make_unique<CONFIG_ATTR_NEW_S>();
  Config_default(rec.get(), edid.get(), mac);
  auto dict = std::make_unique<IniDictionary>();
  for (const Field& f : kFields) {
    std::string value;
    if (f.kind == Kind::Str) {
      value = &At<char>(rec.get(), f.offset);
    } else {
      // Both number kinds are read as unsigned words. Every S32 new-file default in kFields is 0
      // or positive, so the text equals the signed value.
      value = std::to_string(At<uint32_t>(rec.get(), f.offset));
    }
    if (!dict->Add(f.section, f.key, value)) {
      MAIN_LOG("[%s]: add %s failed\n", f.addName);
      return nullptr;
    }
  }
  return dict;
}

// Maps the device path through platform::BoardPath at each write. Callers keep and pass the
// unmapped path.
bool WriteDictionary(const IniDictionary& dict, const std::string& path) {
  if (!dict.Save(platform::BoardPath(path))) {
    MAIN_LOG("[%s]: fopen ini failed!\n");
    return false;
  }
  return true;
}

// Integer reading with base detection: 0x.. hexadecimal, 0.. octal, anything else decimal;
// text that is not a number reads as 0. 64 bits wide on every CPU (long is 32 bits on the
// board), so an unsigned setting written as 0x80000000..0xFFFFFFFF reads the same everywhere.
long long ParseInt(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 0); }

}  // namespace

// Clears the record first, so members outside kFields start at zero. It then applies each new-file
// default, sets the few members the table lacks, and only clears the EDID record when one is
// given.
void Config_default(CONFIG_ATTR_S* record, CONFIG_ATTR_NEW_S* edid, const char* mac) {
  *record = CONFIG_ATTR_S{};
  for (const Field& f : kFields) {
    switch (f.kind) {
      case Kind::U32:
        At<uint32_t>(record, f.offset) = static_cast<uint32_t>(f.newValue);
        break;
      case Kind::S32:
        At<int32_t>(record, f.offset) = static_cast<int32_t>(f.newValue);
        break;
      case Kind::Str:
        MAIN_CopyString(&At<char>(record, f.offset), f.width, TextDefault(f, mac));
        break;
    }
  }
  record->stNetAttr.bDhcpServer = 0;
  MAIN_CopyString(record->stMatrixAttr.azSerialSourceId, "000000000000");
  MAIN_CopyString(record->stMatrixAttr.azIrSourceId, "000000000000");
  if (edid != nullptr) *edid = CONFIG_ATTR_NEW_S{};
}

// A file that loads is kept as it is. Only when Load fails is a default dictionary built and
// written. g_dict and g_path change only on success, so a failure leaves them as they were.
int32_t Config_init(const char* path, const char* mac) {
  std::lock_guard<std::mutex> lock(g_dictMutex);
  if (path == nullptr) return -1;
  auto dict = std::make_unique<IniDictionary>();
  if (!dict->Load(platform::BoardPath(path))) {
    MAIN_LOG("[%s]: %s ini not file\n", path);
    // A file that loads keeps only the keys it has. The others get their missing-key defaults in
    // Config_get and are added by the next Config_set.
    dict = DefaultDictionary(mac);
    if (!dict) {
      MAIN_LOG("[%s]: get default dictionary failed\n");
      return -1;
    }
    if (!WriteDictionary(*dict, path)) {
      MAIN_LOG("[%s]: save default dictionary failed\n");
      return -1;
    }
  }
  g_dict = std::move(dict);
  g_path = path;
  return 0;
}

void Config_deinit() {
  std::lock_guard<std::mutex> lock(g_dictMutex);
  g_dict.reset();
  g_path.clear();
}

// Each field is filled on its own: a present key goes through ParseInt, an absent one takes
// missingValue or TextDefault. No range is checked here, and the EDID record is optional.
int32_t Config_get(CONFIG_ATTR_S* record, CONFIG_ATTR_NEW_S* edid, const char* mac) {
  if (record == nullptr) {
    MAIN_LOG("[%s]: param err!\n");
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_dictMutex);
  if (!g_dict) {
    MAIN_LOG("[%s]: config not init!\n");
    return -1;
  }
  for (const Field& f : kFields) {
    const std::string* v = g_dict->Get(f.section, f.key);
    switch (f.kind) {
      case Kind::U32:
        // The cast keeps the low 32 bits. "-1294967296", which Config_set writes for 3000000000,
        // reads back as 3000000000.
        At<uint32_t>(record, f.offset) = static_cast<uint32_t>(v ? ParseInt(*v) : f.missingValue);
        break;
      case Kind::S32:
        At<int32_t>(record, f.offset) = static_cast<int32_t>(v ? ParseInt(*v) : f.missingValue);
        break;
      case Kind::Str:
        MAIN_CONFIG_SetString(&At<char>(record, f.offset), f.width, v ? *v : TextDefault(f, mac));
        break;
    }
  }
  if (edid != nullptr) {
    for (const EdidField& e : kEdidFields) {
      const std::string* v = g_dict->Get("edidattr", e.key);
      MAIN_CONFIG_SetString(&At<char>(edid, e.offset), kEdidWidth, v ? *v : std::string());
    }
  }
  return 0;
}

// Both records are required. Values go into g_dict first, and the whole dictionary is then written
// once. A failure after some stores leaves those values in g_dict and the file untouched.
int32_t Config_set(const CONFIG_ATTR_S* record, const CONFIG_ATTR_NEW_S* edid) {
  if (record == nullptr || edid == nullptr) {
    MAIN_LOG("[%s]: param err!\n");
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_dictMutex);
  if (!g_dict) {
    MAIN_LOG("[%s]: config not init!\n");
    return -1;
  }
  // Set keeps an existing key in its place, with its comments around it. Add appends keys the file
  // lacks, such as the edidattr section on the first save.
  auto store = [](const char* section, const char* key, const std::string& value) {
    if (g_dict->Get(section, key) != nullptr) {
      if (!g_dict->Set(section, key, value)) {
        MAIN_LOG("[%s]: set %s:%s failed\n", section, key);
        return false;
      }
    } else if (!g_dict->Add(section, key, value)) {
      MAIN_LOG("[%s]: add %s:%s failed\n", section, key);
      return false;
    }
    return true;
  };
  for (const Field& f : kFields) {
    // The three EDID texts are stored when the loop reaches streamdbg, before that key's own
    // value.
    if (std::strcmp(f.key, kEdidBeforeKey) == 0) {
      for (const EdidField& e : kEdidFields) {
        const char* text = &At<char>(edid, e.offset);
        // strnlen keeps the read inside the array even when a text fills it without a terminator.
        if (!store("edidattr", e.key, std::string(text, strnlen(text, kEdidWidth)))) {
          MAIN_LOG("[%s]: config save failed!\n");
          return -1;
        }
      }
    }
    std::string value;
    if (f.kind == Kind::Str) {
      const char* text = &At<char>(record, f.offset);
      value.assign(text, strnlen(text, f.width));
      // A text that would not read back as written (a quote, a line break) never reaches the
      // file: the value stored before stays, and the rest of the settings are saved.
      if (!MAIN_CONFIG_TextStorable(value)) {
        MAIN_LOG("[%s]: %s:%s not storable, stored value kept\n", f.section, f.key);
        continue;
      }
    } else {
      char buf[64];
      // Every number, U32 ones too, is written as a signed 32-bit value: 3000000000 becomes
      // "-1294967296", which Config_get turns back into 3000000000.
      std::snprintf(buf, sizeof buf, "%d", At<int32_t>(record, f.offset));
      value = buf;
    }
    if (!store(f.section, f.key, value)) {
      MAIN_LOG("[%s]: config save failed!\n");
      return -1;
    }
  }
  // The file is written even when some texts were refused, so the other settings still reach it.
  if (!WriteDictionary(*g_dict, g_path)) {
    MAIN_LOG("[%s]: config save ini failed!\n");
    return -1;
  }
  return 0;
}

// Builds the defaults, writes them, and only then swaps g_dict, so a failed write keeps the old
// dictionary. The records in memory are not touched.
int32_t Config_reset(const char* mac) {
  std::lock_guard<std::mutex> lock(g_dictMutex);
  auto dict = DefaultDictionary(mac);
  if (!dict) return -1;
  if (g_path.empty() || !WriteDictionary(*dict, g_path)) return -1;
  g_dict = std::move(dict);
  return 0;
}

// Byte i comes from characters 2i and 2i+1, and only when both lie inside the text. strtoul stops
// at the first non-hex character, so "zz" gives 0 and "1g" gives 1. For "00FFzz1g7", of length 9,
// byte 4 (a lone "7") and every byte after it are 0. Null text gives an all-zero block. The block
// must hold EDID_BLOCK_LEN bytes.
void Config_DecodeEdid(const char* text, uint8_t* block) {
  const std::size_t len = text != nullptr ? strnlen(text, kEdidWidth) : 0;
  for (std::size_t i = 0; i < EDID_BLOCK_LEN; ++i) {
    if (2 * i + 1 < len) {
      const char pair[3] = {text[2 * i], text[2 * i + 1], 0};
      block[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
    } else {
      block[i] = 0;
    }
  }
}

int32_t MAIN_CONFIG_Recv(CONFIG_ATTR_S* record, CONFIG_ATTR_NEW_S* edid) {
  // The computed text defaults use the MAC held in g_stMainServerAttr.
  const int32_t ret = Config_get(record, edid, g_stMainServerAttr.azMac);
  if (ret != 0) {
    MAIN_LOG("[%s]: Config_get failed with %#x!\n", ret);
    return -1;
  }
  // An empty or missing EDID text decodes to an all-zero block.
  if (edid != nullptr) {
    Config_DecodeEdid(edid->azRxEdid, g_stMainServerAttr.au8RxEdid);
    Config_DecodeEdid(edid->azUser1Edid, g_stMainServerAttr.au8User1Edid);
    Config_DecodeEdid(edid->azUser2Edid, g_stMainServerAttr.au8User2Edid);
  }
  return 0;
}

int32_t MAIN_CONFIG_Save_all(const CONFIG_ATTR_S* record, const CONFIG_ATTR_NEW_S* edid) {
  // A null record or EDID goes straight to Config_set, which logs the error and returns -1.
  if (record == nullptr || edid == nullptr) return Config_set(record, edid);
  // Work on a copy taken under the record lock so no string is saved half written. Words of
  // the record are stored by other threads without that lock (MAIN_Store), so the copy reads
  // it word by word; the EDID texts are only ever written under the lock.
  auto recCopy = std::make_unique<CONFIG_ATTR_S>();
  auto edidCopy = std::make_unique<CONFIG_ATTR_NEW_S>();
  {
    std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
    MAIN_CopyWords(*recCopy, *record);
    *edidCopy = *edid;
  }
  // Runs after the record lock is released, holding only g_dictMutex, so other threads may change
  // the record while the file is written without touching this copy.
  const int32_t ret = Config_set(recCopy.get(), edidCopy.get());
  if (ret != 0) {
    MAIN_LOG("[%s]: Config_set failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

int32_t MAIN_CONFIG_Reset() {
  // The defaults use the MAC held in g_stMainServerAttr. The records in memory keep their values.
  const int32_t ret = Config_reset(g_stMainServerAttr.azMac);
  if (ret != 0) {
    MAIN_LOG("[%s]: Config_reset failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}
