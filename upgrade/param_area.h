// The parameter area (installed image names, serial number, MAC address) kept in two copies,
// so that a power cut while it is written never loses it.
//
// Copy A is the partition "param" at 0x1FF0000 (where older firmware and the upgrade checks
// look), copy B the partition "param_b" in the erase block before it. Each copy is one 64 KiB
// erase block that ends in a trailer: "PRM2", a sequence number and a checksum. A write goes to
// the copy that is not the newest first, then to the other, both with the next sequence
// number; a reader takes the valid copy with the highest number (A when they are equal). A
// copy A without a trailer whose description has the image magic is the single-copy layout of
// older firmware and counts as sequence 0. A board whose flash has no "param_b" keeps one copy
// (A, with the trailer).
#pragma once

#include <cstdint>
#include <vector>

constexpr const char* PARAM_COPY_A = "param";
constexpr const char* PARAM_COPY_B = "param_b";
constexpr uint32_t PARAM_TRAILER_AT = 0xFFF0;  // magic, sequence (LE), CRC-32/MPEG-2 (LE), 0xFF x4
constexpr const char* PARAM_TRAILER_MAGIC = "PRM2";

// Which copy Param_Read took (diagnostics and tests).
struct PARAM_COPY_INFO_S {
  int32_t copy = -1;  // 0: A, 1: B, -1: none valid
  uint32_t sequence = 0;
  bool legacy = false;  // copy A in the single-copy layout
};

// Reads the newest valid copy (IMAGE_PARAM_SIZE bytes) into `area`; when no copy is valid,
// what copy A holds (an erased or foreign area, as firmware without copies saw it). False,
// with `area` all 0xFF, only when copy A cannot be read. The caller holds Flash_Lock().
bool Param_Read(std::vector<uint8_t>& area, PARAM_COPY_INFO_S* info = nullptr);

// Makes `area` (IMAGE_PARAM_SIZE bytes; its trailer is replaced) the content of the parameter
// area: the copy that is not the newest first, then the other. 0, or -1 when a copy could not
// be written (the newest valid copy is then still the old or the new content). The caller
// holds Flash_Lock().
int32_t Param_Write(const std::vector<uint8_t>& area);

// True for the partitions that hold a copy: an image's data for them goes through Param_Write.
bool Param_IsCopy(const char* partition);
