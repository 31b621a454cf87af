#include "upgrade/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "panel/gpio.h"
#include "platform/board_root.h"
#include "upgrade/flash.h"
#include "upgrade/param_area.h"
#include "upgrade/image_check.h"
#include "upgrade/image_info.h"

std::atomic<int32_t> g_board_version{0};
char g_azModel[32];

namespace {

constexpr std::size_t kMacLen = 17;
constexpr std::size_t kSlotLen = 32;
constexpr std::size_t kSnMax = 31;

struct BoardName {
  int32_t type;
  const char* image;    // board image name of old boards
  const char* variant;  // in the log lines
  const char* board;    // board name reported
};

constexpr BoardName kBoards[] = {
    {0, "KTR-A4700MTX", "A4700M", "sm4700m_32m"},
    {1, "KTR-A4700MSTX", "A4700MS", "sm4700ms_32m"},
    {2, "KTR-A4700CTX", "A4700C", "sm4700c_32m"},
    {3, "KTR-A4700CSTX", "A4700CS", "sm4700cs_32m"},
};

// Copies a field read from flash into `out` (width bytes): always terminated, and an erased
// field (0xFF) reads as empty.
void CopyField(char* out, std::size_t width, const char* field, std::size_t fieldLen) {
  std::size_t n = 0;
  if (static_cast<unsigned char>(field[0]) != 0xFF) {
    while (n < fieldLen && n + 1 < width && field[n] != '\0') ++n;
  }
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Reads the whole parameter area (its newest valid copy) under the flash lock held by the caller.
bool ReadParamArea(std::vector<unsigned char>& area) { return Param_Read(area); }

// A checksum of the description: the CRC-32 of every byte before it, stored big-endian.
uint32_t ParamCrc(const std::vector<unsigned char>& area, std::size_t at) {
  return getCrc32(0xFFFFFFFFu, area.data(), static_cast<uint32_t>(at));
}
bool ParamCrcHolds(const std::vector<unsigned char>& area, std::size_t at) {
  const uint32_t stored = (uint32_t{area[at]} << 24) | (uint32_t{area[at + 1]} << 16) | (uint32_t{area[at + 2]} << 8) |
                          uint32_t{area[at + 3]};
  return stored == ParamCrc(area, at);
}
void PutParamCrc(std::vector<unsigned char>& area, std::size_t at) {
  const uint32_t crc = ParamCrc(area, at);
  for (int i = 0; i < 4; ++i) area[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
}

// Reads one slot of the description into `out` (width bytes); false (and `out` empty) when
// the parameter area cannot be read.
bool ReadParamSlot(std::size_t offset, char* out, std::size_t width) {
  std::vector<unsigned char> area;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(Flash_Lock());
    ok = ReadParamArea(area);
  }
  if (!ok) {
    out[0] = '\0';
    return false;
  }
  CopyField(out, width, reinterpret_cast<const char*>(area.data() + offset), kSlotLen);
  return true;
}

// Writes `text` (at most 31 characters, the rest of the slot cleared) into one slot of the
// parameter area. The whole area is read and written back so nothing else in it changes;
// unchanged flash blocks are not rewritten.
int32_t WriteParamSlot(std::size_t offset, const char* text) {
  std::lock_guard<std::mutex> lock(Flash_Lock());
  std::vector<unsigned char> area;
  if (!ReadParamArea(area)) return -1;
  // The description's checksums cover the slots; those that held before the change are
  // computed again, so the area stays valid for the upgrade checks.
  const bool crcOk = ParamCrcHolds(area, offsetof(ImageInfo_S, ii_crc));
  const bool hybridOk = ParamCrcHolds(area, offsetof(ImageInfo_S, ii_crc_hybrid));
  std::memset(area.data() + offset, 0, kSlotLen);
  std::strncpy(reinterpret_cast<char*>(area.data() + offset), text, kSlotLen - 1);
  if (crcOk) PutParamCrc(area, offsetof(ImageInfo_S, ii_crc));
  if (hybridOk) PutParamCrc(area, offsetof(ImageInfo_S, ii_crc_hybrid));
  return Param_Write(area);
}

// Reads up to 128 bytes of a device file; false if it cannot be opened or is empty.
bool ReadSmallFile(const char* devicePath, std::string& out) {
  const int fd = open(platform::BoardPath(devicePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[128];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return false;
  out.assign(buf, static_cast<std::size_t>(n));
  // The texts end at the first zero byte, as C strings do.
  const std::size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return true;
}

// Replaces the content of a device file with `text` (no line end). The new content is
// written beside it and renamed over it, so a failed write never leaves it empty.
bool ReplaceFile(const char* devicePath, const char* text) {
  const std::string path = platform::BoardPath(devicePath);
  const std::string tmp = path + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::size_t len = std::strlen(text);
  const bool ok = write(fd, text, len) == static_cast<ssize_t>(len) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool IsZeroMac(const char* text) {
  return std::strncmp(text, "00:00:00:00:00:00", kMacLen) == 0 ||
         std::strncmp(text, "00-00-00-00-00-00", kMacLen) == 0;
}

// A random value for a generated address. Reseeding the C library generator with the
// current microseconds before each draw (as older firmware did) gives the same value for
// draws within one microsecond and so only a few hundred distinct addresses; the kernel's
// random source keeps the three values independent.
unsigned FreshRandom() {
  static std::random_device rd;
  return rd();
}

// First line of a device file, at most 15 characters (a line end that fits stays).
bool ReadFirstLine(const char* devicePath, char* out) {
  FILE* fp = std::fopen(platform::BoardPath(devicePath).c_str(), "r");
  if (fp == nullptr) return false;
  if (std::fgets(out, 16, fp) == nullptr) out[0] = '\0';
  std::fclose(fp);
  return true;
}

}  // namespace

const char* MAIN_BoardName(int32_t boardType) {
  for (const BoardName& b : kBoards) {
    if (b.type == boardType) return b.board;
  }
  return "sm4700ms_32m";
}

int32_t MAIN_board_type_pin_init() {
  for (int32_t pin : {GPIO_PIN_BOARD_STRAP0, GPIO_PIN_BOARD_STRAP1, GPIO_PIN_BOARD_STRAP2}) {
    GPIO_INIT(pin);
    GPIO_INPUT(pin);
  }
  return 0;
}

int32_t GetParamImageName(char* name, char* hybrid) {
  ImageInfo_S info;
  std::vector<unsigned char> area;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(Flash_Lock());
    ok = ReadParamArea(area);
  }
  if (ok) std::memcpy(&info, area.data(), sizeof info);
  else std::memset(&info, 0, sizeof info);
  CopyField(name, kSlotLen, info.ii_name, sizeof info.ii_name);
  CopyField(hybrid, kSlotLen, info.ii_name_hybrid, sizeof info.ii_name_hybrid);
  MAIN_LOG("[%s]: Image name: [ %s ]\n", name);
  MAIN_LOG("[%s]: Image ii_name_hybrid: [ %s ]\n", hybrid);
  return 0;
}

int32_t MAIN_get_board_type() {
  char name[kSlotLen];
  char hybrid[kSlotLen];
  GetParamImageName(name, hybrid);
  MAIN_LOG("[%s]: azName [ %s ],azName_Hybrid [ %s ]\n", name, hybrid);
  int32_t type = BOARD_TYPE_BUTT;
  int32_t oldBoard;
  if (std::strcmp(hybrid, IMAGE_NAME_HYBRID) == 0) {
    oldBoard = 0;
    g_board_version.store(2);
    MAIN_LOG("[%s]: [%s,%d]: new borad\n", __func__, __LINE__);
    const int32_t a = GPIO_GET(GPIO_PIN_BOARD_STRAP0);
    const int32_t b = GPIO_GET(GPIO_PIN_BOARD_STRAP1);
    MAIN_LOG("[%s]: pm_gpio3 %d,pm_gpio4 %d,pm_gpio7 %d\n", a, b, GPIO_GET(GPIO_PIN_BOARD_STRAP1));
    if (a == 1 && b == 1) {
      type = 0;
    } else if (a == 1 && b == 0) {
      type = 1;
    } else if (a == 0 && b == 0) {
      type = 3;
    } else if (a == 0 && b == 1) {
      type = 2;
    }
    if (type == BOARD_TYPE_BUTT) {
      MAIN_LOG("[%s]: GPIO ERROR,GET BOARD_TYPE_BUTT\n");
    } else if (type == 0) {
      MAIN_LOG("[%s]: GPIO GET A4700M\n");
    } else if (type == 1) {
      MAIN_LOG("[%s]: GPIO GET A4700MS\n");
    } else if (type == 2) {
      MAIN_LOG("[%s]: GPIO GET A4700C\n");
    } else {
      MAIN_LOG("[%s]: GPIO GET A4700CS\n");
    }
    MAIN_LOG("[%s]: g_enBoardType %d\n", type);
  } else {
    oldBoard = 1;
    g_board_version.store(1);
    for (const BoardName& b : kBoards) {
      if (std::strcmp(name, b.image) == 0) {
        type = b.type;
        MAIN_LOG("[%s]: [%s,%d]: old borad,%s\n", __func__, __LINE__, b.variant);
        break;
      }
    }
  }
  g_enBoardType.store(type);
  MAIN_LOG("[%s]: g_old_board %d,g_enBoardType %d\n", oldBoard, type);
  return 0;
}

bool Check_MacStr_Valid(const char* text) {
  if (text == nullptr || std::strlen(text) < kMacLen) return false;
  for (std::size_t pos : {2u, 5u, 8u, 11u, 14u}) {
    if (text[pos] != ':' && text[pos] != '-') return false;
  }
  return true;
}

int32_t Mac_hyphen_convert_colon(char* text) {
  if (text == nullptr || std::strlen(text) < kMacLen) return 0;
  int32_t converted = 0;
  for (std::size_t pos : {2u, 5u, 8u, 11u, 14u}) {
    if (text[pos] == '-') {
      text[pos] = ':';
      converted = 1;
    }
  }
  return converted;
}

int32_t getVersion(char* out) {
  if (!ReadFirstLine("/customer/info/version", out)) {
    MAIN_LOG("[%s]: fopen /customer/info/version err!\n");
    return -1;
  }
  MAIN_LOG("[%s]: %s: getversion sucessful\n", __func__);
  return 0;
}

int32_t getModel(char* out) {
  if (!ReadFirstLine("/customer/info/model", out)) {
    MAIN_LOG("[%s]: fopen /customer/info/model err!\n");
    return -1;
  }
  return 0;
}

int32_t setMac(const char* mac) {
  if (mac == nullptr) return -1;
  // /etc/mac first (replaced whole, never half written): getMac reads it before the flash, so a
  // power cut during the flash write that follows still leaves a readable address.
  const bool etcOk = ReplaceFile("/etc/mac", mac);
  if (!etcOk) {
    perror("open /etc/mac");
    MAIN_LOG("[%s]: %s: set mac fail\n", __func__);
  }
  if (WriteParamSlot(offsetof(ImageInfo_S, ii_mac), mac) != 0) {
    MAIN_LOG("[%s]: %s: set mac fail\n", __func__);
  }
  MAIN_LOG("[%s]: %s: set %s\n", __func__, mac);
  return etcOk ? 0 : -1;
}

int32_t getMac(char* out) {
  // 1. /etc/mac, unless it holds the all-zero address (or is not an address at all).
  std::string etc;
  if (ReadSmallFile("/etc/mac", etc)) {
    MAIN_LOG("[%s]: /etc/mac %s\n", etc.c_str());
    if (!IsZeroMac(etc.c_str()) && Check_MacStr_Valid(etc.c_str())) {
      MAIN_CopyString(out, kMacLen + 1, etc);
      MAIN_LOG("[%s]: %s: get etc mac %s\n", __func__, out);
      if (Mac_hyphen_convert_colon(out)) MAIN_LOG("[%s]: %s: convert etc mac %s\n", __func__, out);
      return 0;
    }
  }
  // 2. The MAC slot of the parameter area, stored back into /etc/mac.
  char slot[kSlotLen];
  const bool flashOk = ReadParamSlot(offsetof(ImageInfo_S, ii_mac), slot, sizeof slot);
  MAIN_LOG("[%s]: Image MAC: %s\n", slot);
  if (Check_MacStr_Valid(slot) && !IsZeroMac(slot)) {
    MAIN_LOG("[%s]: %s: use old mac %s\n", __func__, slot);
    setMac(slot);
    MAIN_CopyString(out, kMacLen + 1, slot);
    MAIN_LOG("[%s]: %s: get image mac %s\n", __func__, out);
    if (Mac_hyphen_convert_colon(out)) MAIN_LOG("[%s]: %s: convert image mac %s\n", __func__, out);
    return 0;
  }
  MAIN_LOG("[%s]: %s: mac %s invalid\n", __func__, slot);
  // 3. A generated, locally administered address, stored in both places.
  const unsigned x = FreshRandom() % 16;
  const unsigned yy = FreshRandom() % 256;
  const unsigned zz = FreshRandom() % 256;
  char mac[kSlotLen];
  std::snprintf(mac, sizeof mac, "%s:0%x:%02x:%02x", IDENTITY_MAC_PREFIX, x, yy, zz);
  // With the parameter area unreadable the slot may still hold the device's address: the
  // generated one serves this run only, so /etc/mac never hides the stored one.
  if (flashOk) setMac(mac);
  MAIN_CopyString(out, kMacLen + 1, mac);
  MAIN_LOG("[%s]: %s: use random mac %s\n", __func__, out);
  return 0;
}

int32_t setSn(const char* sn) {
  if (sn == nullptr) return -1;
  if (WriteParamSlot(offsetof(ImageInfo_S, ii_sn), sn) != 0) {
    MAIN_LOG("[%s]: %s: set sn fail\n", __func__);
  }
  MAIN_LOG("[%s]: %s: set %s\n", __func__, sn);
  if (!ReplaceFile("/etc/sn", sn)) {
    perror("open /etc/sn");
    MAIN_LOG("[%s]: %s: set sn fail\n", __func__);
    return -1;
  }
  return 0;
}

int32_t getSn(char* out) {
  char slot[kSlotLen];
  const bool flashOk = ReadParamSlot(offsetof(ImageInfo_S, ii_sn), slot, sizeof slot);
  MAIN_LOG("[%s]: Image SN: %s\n", slot);
  struct stat st;
  if (stat(platform::BoardPath("/etc/sn").c_str(), &st) == 0) {
    std::string etc;
    ReadSmallFile("/etc/sn", etc);
    MAIN_CopyString(out, kSnMax + 1, etc);
    MAIN_LOG("[%s]: %s: get etc sn %s\n", __func__, out);
    return 0;
  }
  MAIN_LOG("[%s]: %s: use old sn %s\n", __func__, slot);
  // An unreadable parameter area is not an empty serial number: nothing is stored then.
  if (flashOk) setSn(slot);
  MAIN_CopyString(out, kSnMax + 1, slot);
  MAIN_LOG("[%s]: %s: get image sn %s\n", __func__, out);
  return 0;
}

std::string MAIN_VersionShown(const char* text, size_t size) {
  const std::string_view v(text, strnlen(text, size));
  return std::string(v.substr(0, v.find_first_of("\r\n")));
}

DEVICE_IDENTITY_TEXT_S MAIN_IdentityText() {
  // Both can change while a request is answered ("config set model", an RS-232 SET MODEL).
  std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
  DEVICE_IDENTITY_TEXT_S id;
  id.model.assign(g_azModel, strnlen(g_azModel, sizeof g_azModel));
  id.version = MAIN_VersionShown(g_stMainServerAttr.azVersion, sizeof g_stMainServerAttr.azVersion);
  return id;
}

int32_t MAIN_Device_Info(MAIN_SERVER_ATTR_S* record) {
  if (record == nullptr) return -1;
  getVersion(record->azVersion);
  std::memset(g_azModel, 0, sizeof g_azModel);
  getModel(g_azModel);
  char mac[kMacLen + 1] = {};
  getMac(mac);
  MAIN_CopyString(record->azMac, mac);
  getSn(record->azSerialNum);
  MAIN_LOG("[%s]: %s: get verison %s mac %s, serialNum %s\n", __func__, record->azVersion, record->azMac,
           record->azSerialNum);
  return 0;
}
