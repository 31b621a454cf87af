// Erasing flash (MTD) blocks: the one flash operation that differs between the board and the
// virtual board. Reading and writing are plain pread/pwrite on the partition device.
#pragma once

#include <cstdint>

namespace platform {

// Erases `length` bytes from `offset` of the open partition device `fd` (whole erase blocks;
// erased flash reads 0xFF). Returns 0, or -1 with errno set.
int MtdErase(int fd, uint32_t offset, uint32_t length);

}  // namespace platform
