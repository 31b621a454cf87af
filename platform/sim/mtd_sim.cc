// MTD on the virtual board: a partition is a plain file; erasing fills the range with 0xFF as
// erased flash reads, programming writes the bytes.
//
// The board's flash can be made to misbehave through the file /.boardsim/flash_fault in the
// board directory, read before every erase and program operation:
//   "fail"   every operation fails (EIO), as a worn-out or write-protected chip would;
//   "cut N"  the N-th operation from when that text appeared is done only half (half the bytes
//            of the erase or of the write), and then the power is gone: the operation does not
//            return and no later one reaches the flash. /.boardsim/flash_cut is created so that
//            the board's user sees where it happened and can power-cycle the board.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "platform/mtd.h"

namespace platform {
namespace {

int WriteAt(int fd, const unsigned char* p, uint32_t count, uint32_t offset) {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t w = pwrite(fd, p + done, count - done, static_cast<off_t>(offset) + done);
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

int EraseAt(int fd, uint32_t offset, uint32_t length) {
  constexpr uint32_t kChunk = 64 * 1024;
  const std::vector<unsigned char> ff(length < kChunk ? length : kChunk, 0xFF);
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = length - done < kChunk ? length - done : kChunk;
    if (WriteAt(fd, ff.data(), n, offset + done) != 0) return -1;
    done += n;
  }
  return 0;
}

std::string ReadFault() {
  const int fd = open(BoardPath("/.boardsim/flash_fault").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

[[noreturn]] void PowerGone() {
  const int fd = open(BoardPath("/.boardsim/flash_cut").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

enum class Fault { kNone, kFail, kCut };

// What the fault file asks of this operation.
Fault NextOperation() {
  static std::mutex lock;
  static std::string spec;
  static long count = 0;
  static bool cut = false;
  std::unique_lock<std::mutex> guard(lock);
  if (cut) {
    guard.unlock();
    PowerGone();  // nothing reaches the flash once its power is gone
  }
  const std::string now = ReadFault();
  if (now != spec) {
    spec = now;
    count = 0;
  }
  if (spec == "fail") return Fault::kFail;
  if (spec.rfind("cut ", 0) == 0) {
    const long at = std::strtol(spec.c_str() + 4, nullptr, 10);
    if (++count == at) {
      cut = true;
      return Fault::kCut;
    }
  }
  return Fault::kNone;
}

}  // namespace

int MtdErase(int fd, uint32_t offset, uint32_t length) {
  switch (NextOperation()) {
    case Fault::kFail: errno = EIO; return -1;
    case Fault::kCut: EraseAt(fd, offset, length / 2); PowerGone();
    case Fault::kNone: break;
  }
  return EraseAt(fd, offset, length);
}

int MtdWrite(int fd, const void* data, uint32_t count, uint32_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  switch (NextOperation()) {
    case Fault::kFail: errno = EIO; return -1;
    case Fault::kCut: WriteAt(fd, p, count / 2, offset); PowerGone();
    case Fault::kNone: break;
  }
  return WriteAt(fd, p, count, offset);
}

}  // namespace platform
