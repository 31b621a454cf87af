// MTD erase on the virtual board: a partition is a plain file, and erasing fills the range
// with 0xFF as erased flash reads.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/mtd.h"

namespace platform {

int MtdErase(int fd, uint32_t offset, uint32_t length) {
  constexpr uint32_t kChunk = 64 * 1024;
  const std::vector<unsigned char> ff(length < kChunk ? length : kChunk, 0xFF);
  uint32_t done = 0;
  while (done < length) {
    const uint32_t n = length - done < kChunk ? length - done : kChunk;
    const ssize_t w = pwrite(fd, ff.data(), n, static_cast<off_t>(offset) + done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<uint32_t>(w);
  }
  return 0;
}

}  // namespace platform
