// MTD on the board: erase is the MEMERASE request of the partition device, programming a write.
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/mtd.h"

namespace platform {

int MtdErase(int fd, uint32_t offset, uint32_t length) {
  struct erase_info_user ei = {};
  ei.start = offset;
  ei.length = length;
  return ioctl(fd, MEMERASE, &ei) == 0 ? 0 : -1;
}

int MtdWrite(int fd, const void* data, uint32_t count, uint32_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = pwrite(fd, p + done, count - done, static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

}  // namespace platform
