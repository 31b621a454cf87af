/*
 * Keeps a table of the MTD partitions listed in /proc/mtd, each with its device opened, and maps a
 * flat flash address onto a partition: each partition starts where the ones before it end.
 * FlashInit rebuilds the table after FlashDestroy has closed and cleared it. FlashRead and
 * FlashWrite resolve the address through SelectPart, which also records the chosen partition in
 * file-scope variables. FlashWrite works one erase block at a time: it reads the block, skips it
 * if unchanged, and otherwise erases it and programs it through replaceable function pointers.
 * Nothing here takes Flash_Lock; the lock is only handed out for callers to hold.
 */
#include "upgrade/flash.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/records.h"
#include "platform/board_root.h"
#include "platform/mtd.h"

namespace {

// Entries [0, s_partCount) are valid and kept in /proc/mtd order; every other entry keeps
// descriptor -1.
MTD_PART_S s_parts[FLASH_MAX_PARTS];
int32_t s_partCount = 0;
// FlashInit raises this to the largest erase size listed; SelectPart then sets it to the selected
// partition's erase size.
uint32_t s_maxEraseSize = 0;

// Current selection (the partition the last flat address resolved to).
uint32_t g_mtd_start = 0;
uint32_t g_mtd_esize = 0;
// A copy of the selected entry's descriptor, not an owner: only FlashDestroy closes descriptors,
// and it does so through s_parts.
int32_t g_mtd_fd = -1;

// Flash_SetEraseFn and Flash_SetWriteFn replace these; passing nullptr restores the platform
// default, so a call never goes through null.
FlashEraseFn s_erase = platform::MtdErase;
FlashWriteFn s_write = platform::MtdWrite;

// Runs during static initialisation so that no unfilled entry shows descriptor 0, which is a valid
// descriptor.
const bool s_tableInit = [] {
  for (MTD_PART_S& p : s_parts) {
    p = MTD_PART_S{};
    p.s32Fd = -1;
  }
  return true;
}();

// Selects the partition holding `address`; its index, or -1.
int32_t SelectPart(uint32_t address) {
  if (address <= FLASH_MAX_ADDR) {
    for (int32_t i = 0; i < s_partCount; ++i) {
      const MTD_PART_S& p = s_parts[i];
      // Tests `address - start < size` instead of `start + size`, so the sum cannot overflow; with
      // param at 0x10000 of size 0x20000, 0x2FFFF matches (0x1FFFF < 0x20000) but 0x30000 does
      // not.
      if (address >= p.u32Start && address - p.u32Start < p.u32Size) {
        g_mtd_start = p.u32Start;
        g_mtd_esize = p.u32EraseSize;
        g_mtd_fd = p.s32Fd;
        s_maxEraseSize = p.u32EraseSize;
        return i;
      }
    }
  }
  MAIN_LOG("[%s]: Invalid Addr: %x\n", address);
  return -1;
}

// pread may return fewer bytes than asked, so this loops; EINTR retries, while an error or 0 (end
// of the device) gives false instead of a partly filled buffer.
bool ReadAll(int fd, unsigned char* buf, uint32_t count, off_t offset) {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd, buf + done, count - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint32_t>(n);
  }
  return true;
}

}  // namespace

std::mutex& Flash_Lock() {
  static std::mutex m;
  return m;
}

void Flash_SetEraseFn(FlashEraseFn fn) { s_erase = fn != nullptr ? fn : platform::MtdErase; }
void Flash_SetWriteFn(FlashWriteFn fn) { s_write = fn != nullptr ? fn : platform::MtdWrite; }

const MTD_PART_S* Flash_GetPart(int32_t i) { return (i >= 0 && i < s_partCount) ? &s_parts[i] : nullptr; }

int32_t FlashInit() {
  // Clearing first makes a second FlashInit close the old descriptors and restart the count at 0;
  // a failure below leaves an empty table.
  FlashDestroy();
  FILE* fp = std::fopen(platform::BoardPath("/proc/mtd").c_str(), "r");
  if (fp == nullptr) return -1;
  char line[256];
  if (std::fgets(line, sizeof line, fp) == nullptr || std::strstr(line, "dev:") == nullptr) {
    std::fclose(fp);
    return -1;
  }
  uint32_t start = 0;
  // `start` sums the sizes so far: BOOT 0x10000 gets 0, and the next partition gets 0x10000.
  while (s_partCount < FLASH_MAX_PARTS && std::fgets(line, sizeof line, fp) != nullptr) {
    // The first line that does not name an mtd ends the table, and later lines are ignored; the
    // result is still 0.
    if (std::strstr(line, "mtd") == nullptr) break;
    int index = -1;
    unsigned size = 0;
    unsigned esize = 0;
    char name[32] = {};
    // Only index, size and erase size are required; the name is optional, and %31 keeps it inside
    // the 32-byte field.
    if (std::sscanf(line, "mtd%d: %x %x \"%31[^\"]", &index, &size, &esize, name) < 3) break;
    if (size < FLASH_MIN_PART || size > FLASH_MAX_ADDR) break;
    // An erase size that does not divide the partition cannot be used for block writes.
    if (esize == 0 || esize > size || size % esize != 0 || index < 0) break;
    MTD_PART_S& p = s_parts[s_partCount];
    p.s32Index = index;
    p.u32Start = start;
    p.u32Size = size;
    p.u32EraseSize = esize;
    MAIN_CopyString(p.azName, name);
    std::snprintf(p.azDevPath, sizeof p.azDevPath, "/dev/mtd%d", index);
    // A failed open is logged, but the entry is kept with descriptor -1; reads and writes that
    // resolve to it then fail.
    p.s32Fd = open(platform::BoardPath(p.azDevPath).c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (p.s32Fd < 0) MAIN_LOG("[%s]: Open %s error", p.azDevPath);
    MAIN_LOG("[%s]: mtd%d,start:%x,size:%x,esize:%x name:%s\n", index, start, size, esize, p.azName);
    if (esize > s_maxEraseSize) s_maxEraseSize = esize;
    start += size;
    ++s_partCount;
  }
  std::fclose(fp);
  return 0;
}

int32_t FlashDestroy() {
  for (int32_t i = 0; i < s_partCount; ++i) {
    if (s_parts[i].s32Fd >= 0) close(s_parts[i].s32Fd);
    s_parts[i] = MTD_PART_S{};
    s_parts[i].s32Fd = -1;
  }
  s_partCount = 0;
  g_mtd_start = 0;
  g_mtd_esize = 0;
  g_mtd_fd = -1;
  return 0;
}

int32_t FlashGetStartAddrByName(const char* name, uint32_t* start, uint32_t* size) {
  if (name == nullptr) return -1;
  // The loop runs over all FLASH_MAX_PARTS slots for the log line but matches only filled entries;
  // if names repeat, the first one wins.
  for (int32_t i = 0; i < FLASH_MAX_PARTS; ++i) {
    MAIN_LOG("[%s]: %s: i %d mtdname %s sectname %s\n", __func__, i, s_parts[i].azName, name);
    if (i < s_partCount && std::strcmp(s_parts[i].azName, name) == 0) {
      if (start != nullptr) *start = s_parts[i].u32Start;
      if (size != nullptr) *size = s_parts[i].u32Size;
      return 0;
    }
  }
  return -1;
}

int32_t FlashRead(uint32_t address, void* buffer, uint32_t count) {
  if (buffer == nullptr) return -1;
  const int32_t i = SelectPart(address);
  if (i < 0) return -1;
  const MTD_PART_S& p = s_parts[i];
  const uint32_t offset = address - p.u32Start;
  // Written as `count > size - offset` so the check cannot overflow; 0xFFF0 with count 32 gives
  // 0x10 < 32 and is refused, so no read crosses into the next partition.
  if (p.s32Fd < 0 || count > p.u32Size - offset ||
      !ReadAll(p.s32Fd, static_cast<unsigned char*>(buffer), count, offset)) {
    MAIN_LOG("[%s]: FlashRead Error\n");
    return -1;
  }
  // count is at most a partition size, which is no more than FLASH_MAX_ADDR, so it fits int32_t.
  return static_cast<int32_t>(count);
}

int32_t FlashWrite(uint32_t address, const void* data, uint32_t count) {
  MAIN_LOG("[%s]: addr:%X  cnt:%X\n", address, count);
  if (data == nullptr) return -1;
  const int32_t i = SelectPart(address);
  if (i < 0) return -1;
  const MTD_PART_S& p = s_parts[i];
  const uint32_t offset = address - p.u32Start;
  // The data must start an erase block: 0x10010 lands at offset 0x10 in param, which is not a
  // multiple of 0x1000, so it is refused.
  if (offset % p.u32EraseSize != 0) {
    MAIN_LOG("[%s]: offset 0x%llx  Doesn't Alias 0x%x %s\n", static_cast<unsigned long long>(offset),
             p.u32EraseSize, "FlashWrite");
    return -1;
  }
  // A write past the end of the partition would erase blocks it cannot fill: refused whole.
  if (count > p.u32Size - offset) {
    MAIN_LOG("[%s]: Invalid Addr: %x\n", address + count);
    return -1;
  }
  std::vector<unsigned char> current;
  try {
    current.resize(p.u32EraseSize);
  } catch (const std::bad_alloc&) {
    MAIN_LOG("[%s]: malloc Failed!");
    return -1;
  }
  const auto* src = static_cast<const unsigned char*>(data);
  for (uint32_t done = 0; done < count; done += p.u32EraseSize) {
    // Only the last block can be short: writing 3 bytes gives n = 3.
    const uint32_t n = count - done < p.u32EraseSize ? count - done : p.u32EraseSize;
    const off_t block = static_cast<off_t>(offset) + done;
    if (p.s32Fd < 0 || !ReadAll(p.s32Fd, current.data(), n, block)) {
      MAIN_LOG("[%s]: FlashRead Error\n");
      perror("read mtd");
      return -1;
    }
    // Only the n bytes being written are compared, so a short block whose data already matches is
    // left alone.
    if (std::memcmp(current.data(), src + done, n) == 0) continue;
    // The whole erase block is erased even when n is short, so the old bytes after the data in
    // that block become erased.
    if (s_erase(p.s32Fd, static_cast<uint32_t>(block), p.u32EraseSize) != 0) {
      MAIN_LOG("[%s]: Mem Erase Failed\n");
      perror("erase mtd");
      return -1;
    }
    // A failure returns -1 with the earlier blocks already rewritten; nothing is undone.
    if (s_write(p.s32Fd, src + done, n, static_cast<uint32_t>(block)) != 0) {
      MAIN_LOG("[%s]: FlashWrite Error\n");
      perror("write mtd");
      return -1;
    }
  }
  return 0;
}
