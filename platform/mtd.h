// Erasing and programming flash (MTD) blocks: the operations the virtual board can make fail
// or cut short (a power cut in the middle of a write). Reading is a plain pread on the
// partition device.
#pragma once

#include <cstdint>

namespace platform {

// Erases `length` bytes from `offset` of the open partition device `fd` (whole erase blocks;
// erased flash reads 0xFF). Returns 0, or -1 with errno set.
int MtdErase(int fd, uint32_t offset, uint32_t length);

// Programs `count` bytes at `offset` of the open partition device `fd` (into erased flash).
// Returns 0, or -1 with errno set.
int MtdWrite(int fd, const void* data, uint32_t count, uint32_t offset);

}  // namespace platform
