// Test helper: a power cut in the middle of flash work. Erase and program operations are
// counted from Arm(); operation `at` is done only half, and from then on every operation fails
// without touching the flash, as if the power had gone.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/mtd.h"
#include "upgrade/flash.h"

namespace flashcut {

inline int g_ops = 0;
inline int g_at = 0;
inline bool g_dead = false;

// True when this operation is the cut or comes after it; `half` then says whether to do half.
inline bool PowerGoes(bool* half) {
  *half = false;
  if (g_dead) return true;
  if (++g_ops != g_at) return false;
  g_dead = *half = true;
  return true;
}
inline int Erase(int fd, uint32_t offset, uint32_t length) {
  bool half;
  if (!PowerGoes(&half)) return platform::MtdErase(fd, offset, length);
  if (half) platform::MtdErase(fd, offset, length / 2);
  errno = EIO;
  return -1;
}
inline int Write(int fd, const void* data, uint32_t count, uint32_t offset) {
  bool half;
  if (!PowerGoes(&half)) return platform::MtdWrite(fd, data, count, offset);
  if (half) platform::MtdWrite(fd, data, count / 2, offset);
  errno = EIO;
  return -1;
}
inline void Arm(int at) {
  g_ops = 0;
  g_at = at;
  g_dead = false;
  Flash_SetEraseFn(Erase);
  Flash_SetWriteFn(Write);
}
inline void Disarm() {
  Flash_SetEraseFn(nullptr);
  Flash_SetWriteFn(nullptr);
}

}  // namespace flashcut
