// Raw flash access: the MTD partitions listed in /proc/mtd, addressed by flat flash address
// (a partition starts where the ones listed before it end).
#pragma once

#include <cstdint>
#include <mutex>

constexpr int32_t FLASH_MAX_PARTS = 10;
constexpr uint32_t FLASH_MAX_ADDR = 0x2000000;  // 32 MiB
constexpr uint32_t FLASH_MIN_PART = 0x10000;

struct MTD_PART_S {
  int32_t s32Fd;  // -1 when closed
  int32_t s32Index;
  uint32_t u32Start;
  uint32_t u32Size;
  uint32_t u32EraseSize;
  char azName[32];
  char azDevPath[32];
};

// Reads /proc/mtd and opens the partitions. 0, or -1 if /proc/mtd is unusable.
int32_t FlashInit();
// Closes every partition and clears the selection. 0.
int32_t FlashDestroy();
// Start address and size of the partition `name`. 0, or -1 if there is none.
int32_t FlashGetStartAddrByName(const char* name, uint32_t* start, uint32_t* size);
// Reads `count` bytes at the flat address. Returns `count`, or -1.
int32_t FlashRead(uint32_t address, void* buffer, uint32_t count);
// Writes `count` bytes at the flat address, which must start an erase block of its
// partition. Blocks whose content is already the same are neither erased nor written.
// 0 or -1.
int32_t FlashWrite(uint32_t address, const void* data, uint32_t count);

// The flash lock: held around every read, write or erase sequence of the flash.
std::mutex& Flash_Lock();

// Partition table entry `i` (nullptr past the end); for diagnostics and tests.
const MTD_PART_S* Flash_GetPart(int32_t i);

// The erase and program operations (the platform's by default); tests wrap them to count
// operations, make them fail or cut them short. nullptr restores the platform's.
using FlashEraseFn = int (*)(int fd, uint32_t offset, uint32_t length);
void Flash_SetEraseFn(FlashEraseFn fn);
using FlashWriteFn = int (*)(int fd, const void* data, uint32_t count, uint32_t offset);
void Flash_SetWriteFn(FlashWriteFn fn);
