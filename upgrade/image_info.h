// Layout of the image description (ImageInfo_S) that starts the last 64 KiB of an upgrade
// image and the flash parameter area at 0x1FF0000.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t IMAGE_MAGIC = 0x27051956;
constexpr uint32_t IMAGE_PARAM_ADDR = 0x1FF0000;  // flat flash address of the parameter area
constexpr uint32_t IMAGE_PARAM_SIZE = 0x10000;
constexpr const char* IMAGE_NAME_HYBRID = "KTR-A4700HYTX";

struct PartInfo_S {
  uint32_t pi_flag;
  uint32_t pi_reserved;
  char pi_name[32];
  uint32_t pi_offset;
  uint32_t pi_size;
  uint32_t pi_datasize;
  uint32_t pi_addr;
  uint32_t pi_crc;
};
static_assert(sizeof(PartInfo_S) == 60);

struct ImageInfo_S {
  uint32_t ii_magic;
  uint32_t ii_version;
  char ii_sn[32];  // on the device's flash: serial number
  char ii_name[32];
  char ii_mac[32];  // on the device's flash: MAC address text
  uint32_t ii_size;
  uint32_t ii_reserved;
  PartInfo_S ii_part[10];
  uint8_t ii_reserved2[60];
  uint32_t ii_crc;
  char ii_name_hybrid[32];
  uint32_t ii_crc_hybrid;
  char ii_name_model[32];
  uint32_t ii_crc_model;
};
static_assert(sizeof(ImageInfo_S) == 848);
static_assert(offsetof(ImageInfo_S, ii_sn) == 8);
static_assert(offsetof(ImageInfo_S, ii_name) == 40);
static_assert(offsetof(ImageInfo_S, ii_mac) == 72);
static_assert(offsetof(ImageInfo_S, ii_part) == 112);
static_assert(offsetof(ImageInfo_S, ii_crc) == 772);
static_assert(offsetof(ImageInfo_S, ii_name_hybrid) == 776);
static_assert(offsetof(ImageInfo_S, ii_crc_hybrid) == 808);
static_assert(offsetof(ImageInfo_S, ii_name_model) == 812);
static_assert(offsetof(ImageInfo_S, ii_crc_model) == 844);
