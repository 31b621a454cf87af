// Board identification (board type and version) and device identity (firmware version,
// model, MAC address, serial number).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/records.h"

// 1: old board (type from the image name), 2: new board (type from the straps).
extern std::atomic<int32_t> g_board_version;
// Model string from /customer/info/model.
extern char g_azModel[32];

constexpr const char* IDENTITY_MAC_PREFIX = "02:4b:54";  // locally administered

int32_t MAIN_board_type_pin_init();
int32_t MAIN_get_board_type();
// Installed image names of the parameter area; `name` and `hybrid` hold 32 bytes each.
int32_t GetParamImageName(char* name, char* hybrid);

int32_t MAIN_Device_Info(MAIN_SERVER_ATTR_S* record);
// `out` holds at least 32 bytes.
int32_t getVersion(char* out);
int32_t getModel(char* out);
// `out` holds at least 18 bytes.
int32_t getMac(char* out);
int32_t setMac(const char* mac);
// `out` holds at least 32 bytes.
int32_t getSn(char* out);
int32_t setSn(const char* sn);

bool Check_MacStr_Valid(const char* text);
// Replaces '-' by ':' between the octets; non-zero if any was replaced.
int32_t Mac_hyphen_convert_colon(char* text);

// The model and firmware version as every interface of the device shows them (discovery, the
// web pages and API, the upgrade check): the model string as it stands now (start-up file,
// "config set model", SET MODEL) and the version text read at start-up without its line end.
struct DEVICE_IDENTITY_TEXT_S {
  std::string model;
  std::string version;
};
DEVICE_IDENTITY_TEXT_S MAIN_IdentityText();
// A version text as shown: the text up to its first line end.
std::string MAIN_VersionShown(const char* text, size_t size);

// Board name reported for the board type in the web and control answers.
const char* MAIN_BoardName(int32_t boardType);
