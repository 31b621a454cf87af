// MTD erase on the board: the MEMERASE request of the partition device.
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "platform/mtd.h"

namespace platform {

int MtdErase(int fd, uint32_t offset, uint32_t length) {
  struct erase_info_user ei = {};
  ei.start = offset;
  ei.length = length;
  return ioctl(fd, MEMERASE, &ei) == 0 ? 0 : -1;
}

}  // namespace platform
