/*
 * Builds and maintains the board directory's file tree and its flash. That covers the fixed
 * partition layout, the factory identity block at the start of the param partition, derived MACs,
 * serials and link-local addresses, and the GPIO, LED and carrier files reset at each power-on.
 * BuildBoardDir creates what is missing without touching existing flash files of the right size.
 * WriteIdentity later overwrites only the param copies and the model file, and PowerOnReset
 * restores the volatile state. ReadSmall, ReadNumber and WriteInPlace are small helpers for
 * reading and rewriting those files in place.
 */
#include "tools/boardsim/board_image.h"

#include "tools/boardsim/customer_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace boardsim {
namespace fs = std::filesystem;

const std::vector<FlashPartition>& FlashLayout() {
  // Built once on the first call. Offsets follow the list order: BOOT at 0, KERNEL at 0x60000,
  // rootfs at 0x500000, and param, last, at 0x1ff0000, the whole list summing to 0x2000000.
  // Reordering entries moves every later partition and its mtd number.
  static const std::vector<FlashPartition> layout = [] {
    std::vector<FlashPartition> parts = {
        {"BOOT", 0x00060000, 0},       {"KERNEL", 0x004a0000, 0},     {"rootfs", 0x00a00000, 0},
        {"customer", 0x00800000, 0},   {"appconfigs", 0x008e0000, 0}, {"param_b", 0x00010000, 0},
        {"param", 0x00010000, 0},
    };
    uint32_t at = 0;
    for (auto& p : parts) {
      p.offset = at;
      at += p.size;
    }
    return parts;
  }();
  return layout;
}

// One line per partition, numbered from mtd0 in layout order, so /dev/mtdN and line N always
// match; size and erase size are printed as eight hex digits.
std::string ProcMtdText() {
  std::string text = "dev:    size   erasesize  name\n";
  char line[96];
  int i = 0;
  for (const auto& p : FlashLayout()) {
    std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", i++, p.size, kFlashEraseSize, p.name);
    text += line;
  }
  return text;
}

// Bitwise CRC-32 with polynomial 0x04C11DB7, most significant bit first, with no reflection and no
// final inversion; the caller's crc is the start value, so a result can be fed back in to continue
// over more data.
uint32_t Crc32Mpeg2(std::span<const uint8_t> data, uint32_t crc) {
  for (uint8_t b : data) {
    crc ^= static_cast<uint32_t>(b) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
  }
  return crc;
}

namespace {

constexpr const char* kImageNames[kBoardTypes] = {"KTR-A4700MTX", "KTR-A4700MSTX", "KTR-A4700CTX",
                                                  "KTR-A4700CSTX"};
constexpr const char* kModels[kBoardTypes] = {"A4700M", "A4700MS", "A4700C", "A4700CS"};

// Any board type outside 0..kBoardTypes-1 is read as type 1, which BoardImageName and BoardModel
// inherit.
int ClampType(int t) { return (t >= 0 && t < kBoardTypes) ? t : 1; }

// Little-endian: byte 0 gets the lowest 8 bits, so 0x0100 is stored as 00 01 00 00.
void PutLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Big-endian, used for the CRC fields: 0x12345678 is stored as 12 34 56 78.
void PutBe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A NUL-terminated string inside a fixed field; longer text is cut to leave the terminator.
void PutText(uint8_t* at, size_t field, std::string_view text) {
  // No terminator is written; callers rely on the field already being zero, as it is in
  // BuildImageInfo's value-initialised array. A 40-character text in a 32-byte field keeps its
  // first 31 characters.
  const size_t n = std::min(text.size(), field - 1);
  if (n > 0) std::memcpy(at, text.data(), n);  // an empty text may have no storage at all
}

// 64-bit FNV-1a with the standard offset basis and prime; the same seed always gives the same
// hash, so derived MACs and serials stay the same for a directory path.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

void WriteWhole(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void MakeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw std::runtime_error("cannot create " + path + ": " + ec.message());
}

// A flash partition file of `size` bytes of erased flash (0xFF), `head` written at its start.
void MakeFlashFile(const std::string& path, uint32_t size, std::span<const uint8_t> head) {
  // Written to PATH.new and renamed over PATH, so an interrupted write never leaves a partial
  // partition under the real name; a head longer than size is cut to size.
  std::vector<uint8_t> data(size, 0xFF);
  if (!head.empty() && size > 0) std::memcpy(data.data(), head.data(), std::min<size_t>(head.size(), size));
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) throw std::runtime_error("cannot create " + path + ": " + ec.message());
}

}  // namespace

const char* BoardImageName(int boardType) { return kImageNames[ClampType(boardType)]; }
const char* BoardModel(int boardType) { return kModels[ClampType(boardType)]; }

// Types 0, 2 and 3 have their own pair; type 1 and any other value take {1, 0}.
std::pair<int, int> StrapLevels(int boardType) {
  switch (boardType) {
    case 0: return {1, 1};
    case 2: return {0, 1};
    case 3: return {0, 0};
    default: return {1, 0};
  }
}

std::array<uint8_t, kImageInfoSize> BuildImageInfo(const BoardIdentity& id) {
  // Starts all zero, which gives every text field its terminator and every unused byte the value
  // 0.
  std::array<uint8_t, kImageInfoSize> ii{};
  uint8_t* p = ii.data();
  // The device reads these bytes as its ImageInfo_S: every offset comes from that layout.
  PutLe32(p + offsetof(ImageInfo_S, ii_magic), IMAGE_MAGIC);
  PutLe32(p + offsetof(ImageInfo_S, ii_version), 0x0100);  // 1.0
  PutText(p + offsetof(ImageInfo_S, ii_sn), 32, id.serial);
  PutText(p + offsetof(ImageInfo_S, ii_name), 32, id.oldBoard ? BoardImageName(id.boardType) : kHybridName);
  PutText(p + offsetof(ImageInfo_S, ii_mac), 32, id.mac);
  PutLe32(p + offsetof(ImageInfo_S, ii_size), kFlashSize);
  // Each CRC is stored big-endian and computed over bytes already written, so a field must be
  // written before any CRC whose range covers it; moving a step can invalidate a CRC.
  constexpr size_t crc = offsetof(ImageInfo_S, ii_crc);
  PutBe32(p + crc, Crc32Mpeg2({p, crc}));
  PutText(p + offsetof(ImageInfo_S, ii_name_hybrid), 32, id.oldBoard ? "" : kHybridName);
  constexpr size_t crcHybrid = offsetof(ImageInfo_S, ii_crc_hybrid);
  PutBe32(p + crcHybrid, Crc32Mpeg2({p, crcHybrid}));
  constexpr size_t model = offsetof(ImageInfo_S, ii_name_model);
  PutText(p + model, 32, BoardModel(id.boardType));
  // The model CRC covers only the model name field, not the bytes before it.
  PutBe32(p + offsetof(ImageInfo_S, ii_crc_model), Crc32Mpeg2({p + model, sizeof(ImageInfo_S::ii_name_model)}));
  return ii;
}

std::string DerivedMac(std::string_view seed) {
  // The low six bytes of the hash, lowest first, become the octets; the first octet's two low bits
  // are then forced to binary 10.
  const uint64_t h = Fnv1a(seed);
  uint8_t b[6];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(h >> (8 * i));
  b[0] = static_cast<uint8_t>((b[0] & 0xFC) | 0x02);  // locally administered, unicast
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

std::string DerivedSerial(std::string_view seed) {
  char text[16];
  // The top 32 bits of the hash as eight upper-case hex digits after "SIM": 11 characters, well
  // inside text[16].
  std::snprintf(text, sizeof text, "SIM%08X", static_cast<unsigned>(Fnv1a(seed) >> 32));
  return text;
}

std::optional<std::string> NormaliseMac(std::string_view text) {
  // Accepts exactly 17 characters, with ':' or '-' at positions 2, 5, 8, 11 and 14 and hex digits
  // elsewhere: "AA-BB-CC-DD-EE-0F" becomes "aa:bb:cc:dd:ee:0f", and anything else gives nullopt.
  if (text.size() != 17) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (i % 3 == 2) {
      if (c != ':' && c != '-') return std::nullopt;
      out[i] = ':';
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string LinkLocalFromMac(std::string_view mac) {
  const auto norm = NormaliseMac(mac);
  if (!norm) return {};
  // Uses the fifth and sixth octets: for ...:12:34, o5 = 18 and o6 = 52, giving 169.254.53.18.
  const unsigned o5 = static_cast<unsigned>(std::stoul(norm->substr(12, 2), nullptr, 16));
  const unsigned o6 = static_cast<unsigned>(std::stoul(norm->substr(15, 2), nullptr, 16));
  if (o6 == 255 && o5 == 0) return "169.254.0.128";
  if (o6 == 254 && o5 == 255) return "169.254.255.127";
  return "169.254." + std::to_string((o6 + 1) % 256) + "." + std::to_string(o5);
}

int PowerOnLevel(int pin, int boardType) {
  // Pins 65 and 66 read the strap pair for the board type, the three key pins read 1 (released),
  // and every other pin reads 0.
  const auto [a, b] = StrapLevels(boardType);
  switch (pin) {
    case 65: return a;
    case 66: return b;
    case kPinKeyReset:
    case kPinKeyUp:
    case kPinKeyDown: return 1;
    default: return 0;
  }
}

bool WriteInPlace(const std::string& path, std::string_view text) {
  // Opens without O_CREAT or O_TRUNC: a missing file returns false with nothing created, and bytes
  // beyond text in a longer file stay as they were.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

void BuildBoardDir(const std::string& dir, const BoardIdentity& id) {
  for (const char* d : {"/etc", "/customer/info", "/root", "/tmp", "/dev", "/proc",
                        "/sys/class/gpio", "/sys/class/leds/led-blink", "/sys/class/net/eth0", "/.boardsim/bin"}) {
    MakeDirs(dir + d);
  }
  // Every GPIO pin directory from 0 to kGpioCount-1 exists, whether or not anything exports it.
  for (int pin = 0; pin < kGpioCount; ++pin) MakeDirs(dir + "/sys/class/gpio/gpio" + std::to_string(pin));
  for (const char* f : {"/sys/class/gpio/export", "/sys/class/gpio/unexport"}) {
    if (!fs::exists(dir + f)) WriteWhole(dir + f, "");
  }
  // Read-only identity of the firmware; kept when the directory already has it.
  if (!fs::exists(dir + "/customer/info/version")) WriteWhole(dir + "/customer/info/version", "1.0.0");
  if (!fs::exists(dir + "/customer/info/model")) WriteWhole(dir + "/customer/info/model", BoardModel(id.boardType));
  // The kernel's partition list always reflects the flash chip.
  WriteWhole(dir + "/proc/mtd", ProcMtdText());
  const auto& layout = FlashLayout();
  for (size_t i = 0; i < layout.size(); ++i) {
    const std::string path = dir + "/dev/mtd" + std::to_string(i);
    std::error_code ec;
    // A partition file of the expected size is left as is, so flash written by the board survives
    // restarts; a missing or wrong-sized one is rebuilt erased, and the param partition gets the
    // identity block at its start.
    if (fs::exists(path) && fs::file_size(path, ec) == layout[i].size) continue;  // flash content survives
    if (layout[i].offset == kParamAddress) {
      const auto info = BuildImageInfo(id);
      MakeFlashFile(path, layout[i].size, info);
    } else {
      MakeFlashFile(path, layout[i].size, {});
    }
  }
  // The customer partition carries the /customer tree; an erased one gets what the tree holds
  // now (the firmware the board was built with).
  const std::string customer = CustomerPartitionPath(dir);
  std::ifstream probe(customer, std::ios::binary);
  // Only a partition whose first byte reads 0xFF is filled; a missing file gives EOF, which does
  // not compare equal, and written content is kept.
  if (probe.get() == 0xFF) {
    std::ifstream v(dir + "/customer/info/version", std::ios::binary);
    const std::string version((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
    if (!WriteCustomerPartition(customer, {{"info/version", version}}))
      throw std::runtime_error("cannot write " + customer);
  }
}

std::string PartitionPath(const std::string& dir, const char* name) {
  const auto& layout = FlashLayout();
  for (size_t i = 0; i < layout.size(); ++i)
    if (std::strcmp(layout[i].name, name) == 0) return dir + "/dev/mtd" + std::to_string(i);
  return {};
}

std::string CustomerPartitionPath(const std::string& dir) { return PartitionPath(dir, "customer"); }

void WriteIdentity(const std::string& dir, const BoardIdentity& id) {
  const auto info = BuildImageInfo(id);
  // The factory description in copy A as the single-copy layout has it (no trailer), and
  // copy B erased, so that the device reads exactly this identity.
  const std::string param = PartitionPath(dir, "param");
  // Only the first erase block of each copy is erased, and the rest of both partition files is
  // untouched; the files must already exist, since open does not create them.
  const std::vector<uint8_t> erased(kFlashEraseSize, 0xFF);
  const int fd = ::open(param.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::pwrite(fd, erased.data(), erased.size(), 0) == static_cast<ssize_t>(erased.size()) &&
            ::pwrite(fd, info.data(), info.size(), 0) == static_cast<ssize_t>(info.size());
  if (fd >= 0) ::close(fd);
  const int fdB = ::open(PartitionPath(dir, "param_b").c_str(), O_WRONLY | O_CLOEXEC);
  ok = ok && fdB >= 0 && ::pwrite(fdB, erased.data(), erased.size(), 0) == static_cast<ssize_t>(erased.size());
  if (fdB >= 0) ::close(fdB);
  if (!ok) throw std::runtime_error("cannot write " + param);
  WriteWhole(dir + "/customer/info/model", BoardModel(id.boardType));
}

void PowerOnReset(const std::string& dir, int boardType) {
  std::error_code ec;
  const std::string tmp = dir + "/tmp";
  // Clears the contents of /tmp but keeps the directory; errors are ignored, so a file that cannot
  // be removed does not stop the power-on.
  if (fs::exists(tmp)) {
    for (const auto& e : fs::directory_iterator(tmp, ec)) fs::remove_all(e.path(), ec);
  }
  MakeDirs(tmp);
  for (int pin = 0; pin < kGpioCount; ++pin) {
    const std::string g = dir + "/sys/class/gpio/gpio" + std::to_string(pin);
    MakeDirs(g);
    // Every pin, exported or not, gets its power-on level and direction "in", so any values the
    // board wrote before the cycle are lost.
    WriteWhole(g + "/value", std::to_string(PowerOnLevel(pin, boardType)) + "\n");
    WriteWhole(g + "/direction", "in\n");
  }
  // The LED class timer trigger starts with its default 500/500 ms blink.
  const std::string led = dir + "/sys/class/leds/led-blink";
  MakeDirs(led);
  WriteWhole(led + "/trigger", "timer\n");
  WriteWhole(led + "/brightness", "1\n");
  WriteWhole(led + "/delay_on", "500\n");
  WriteWhole(led + "/delay_off", "500\n");
  MakeDirs(dir + "/sys/class/net/eth0");
  WriteWhole(dir + "/sys/class/net/eth0/carrier", "1\n");
}

std::string ReadSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[512];  // a command line with a long program path fits
  // A single pread from offset 0 reads at most 512 bytes; an unreadable or empty file gives "".
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

long ReadNumber(const std::string& path) {
  const std::string s = ReadSmall(path);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
  long v = 0;
  // Stops taking digits once v reaches 100000000, so it cannot overflow: "1234567890" gives
  // 123456789, " 42x" gives 42, and "x" or an empty file gives -1.
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && v < 100000000; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace boardsim
