// The virtual board's file tree: flash layout, parameter area and the power-on state of the
// sysfs files the device drives.
//
// Everything here is plain data and file work, without namespaces or processes, so that it can
// be checked on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "upgrade/image_info.h"
#include <string_view>
#include <vector>

namespace boardsim {

// One partition of the board's 32 MiB NOR flash, as the kernel lists it in /proc/mtd.
struct FlashPartition {
  const char* name;
  uint32_t size;
  uint32_t offset;  // flat flash address of the first byte
};

constexpr uint32_t kFlashEraseSize = 0x10000;
constexpr uint32_t kFlashSize = 0x2000000;
constexpr uint32_t kParamAddress = IMAGE_PARAM_ADDR;
constexpr size_t kImageInfoSize = sizeof(ImageInfo_S);

const std::vector<FlashPartition>& FlashLayout();

// The text of /proc/mtd exactly as Linux prints it ("dev:" header line first).
std::string ProcMtdText();

// CRC-32/MPEG-2 (poly 0x04C11DB7, init 0xFFFFFFFF, no reflection, no final xor), continuing `crc`.
uint32_t Crc32Mpeg2(std::span<const uint8_t> data, uint32_t crc = 0xFFFFFFFFu);

// Board types 0..3 (M, MS, C, CS).
constexpr int kBoardTypes = 4;
const char* BoardImageName(int boardType);  // "KTR-A4700MTX", ...
const char* BoardModel(int boardType);      // "A4700M", ...
constexpr const char* kHybridName = IMAGE_NAME_HYBRID;

// Levels of the board-type straps on GPIO 65 and 66 for a board type.
std::pair<int, int> StrapLevels(int boardType);

struct BoardIdentity {
  int boardType = 1;
  bool oldBoard = false;
  std::string mac;     // "02:xx:..", stored in the parameter area's MAC slot
  std::string serial;  // stored in the serial-number slot
};

// The 848-byte description at the start of the parameter area, as the factory leaves it.
std::array<uint8_t, kImageInfoSize> BuildImageInfo(const BoardIdentity& id);

// A stable locally administered unicast MAC derived from a text (the board directory).
std::string DerivedMac(std::string_view seed);
// A serial number derived from the same seed.
std::string DerivedSerial(std::string_view seed);
// Parses "aa:bb:cc:dd:ee:ff" (also with '-'); returns the lower-case colon form or nothing.
std::optional<std::string> NormaliseMac(std::string_view text);
// The link-local address the device derives from its MAC (169.254.(o6+1).o5 with the two
// exceptions for .0.0 and .255.255).
std::string LinkLocalFromMac(std::string_view mac);

// Power-on values of the GPIO pins: key inputs idle high (keys are active low), straps as
// wired, everything else low. `pin` 0..96.
int PowerOnLevel(int pin, int boardType);
constexpr int kGpioCount = 97;
constexpr int kPinRunLed = 68;
constexpr int kPinStatusLed = 3;
constexpr int kPinKeyReset = 79;
constexpr int kPinKeyUp = 80;
constexpr int kPinKeyDown = 81;

// Creates the board directory if parts of it are missing; existing files (settings, flash)
// are kept. Throws std::runtime_error with a readable text on failure.
void BuildBoardDir(const std::string& dir, const BoardIdentity& id);

// Host path of the file of the flash partition `name` ("" when the layout has none).
std::string PartitionPath(const std::string& dir, const char* name);
// Host path of the partition file that holds the /customer tree (see customer_tree.h).
std::string CustomerPartitionPath(const std::string& dir);

// Rewrites the factory identity (parameter-area description and model file) of an existing
// board directory, keeping the rest of the flash.
void WriteIdentity(const std::string& dir, const BoardIdentity& id);

// The power-on state: tmp/ emptied, GPIO values and directions and the LED class files back to
// their reset values, link carrier up. Settings and flash are untouched.
void PowerOnReset(const std::string& dir, int boardType);

// Writes `text` over the start of an existing file without truncating it first, so that a
// reader holding the file open never sees it empty. Returns false on failure.
bool WriteInPlace(const std::string& path, std::string_view text);

// The first 512 bytes of a small file (a sysfs-style value, a /proc command line); "" when it
// cannot be read.
std::string ReadSmall(const std::string& path);
// The leading decimal number of a sysfs-style file, or -1.
long ReadNumber(const std::string& path);

}  // namespace boardsim
