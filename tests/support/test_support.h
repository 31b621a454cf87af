// Helpers shared by the unit tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// True in a sanitizer build: the instrumented program runs several times slower, so checks of
// real-time rates (a software encoder keeping the capture's frame rate) say nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kInstrumented = true;
#else
inline constexpr bool kInstrumented = false;
#endif
#else
inline constexpr bool kInstrumented = false;
#endif

// A fresh board root under /tmp for this test (etc/, tmp/, customer/ created), made the
// process's board root. Removed by the destructor.
class TempBoardRoot {
 public:
  TempBoardRoot();
  ~TempBoardRoot();
  TempBoardRoot(const TempBoardRoot&) = delete;
  TempBoardRoot& operator=(const TempBoardRoot&) = delete;
  const std::string& path() const { return path_; }
  // Absolute host path of a device path ("/etc/app.ini").
  std::string Host(const std::string& devicePath) const { return path_ + devicePath; }

 private:
  std::string path_;
};

// A pseudo-terminal standing in for one of the board's serial devices: `devicePath` under the
// board root ("/dev/ttyS2") links to the terminal's device end, which the test keeps open so
// the line holds its settings while the device closes and reopens it. The test talks on the
// other end. Throws when no terminal can be had.
class PseudoTerminal {
 public:
  PseudoTerminal(const TempBoardRoot& root, const std::string& devicePath);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  // The test's end: what the device writes is read here, what is written here the device reads.
  int fd() const { return master_; }
  // The device end as the test holds it (its line settings are the device's).
  int held() const { return hold_; }
  // The terminal's own name (/dev/pts/N).
  const std::string& name() const { return name_; }
  // What the device wrote, until `want` bytes have come or `ms` milliseconds have passed.
  std::string Read(std::size_t want, int ms);

 private:
  int master_ = -1;
  int hold_ = -1;
  std::string name_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// A listening TCP socket on 127.0.0.1 at a free port (stored in `port`); -1 on failure.
int LoopbackListener(int backlog, uint16_t* port);

// Polls `pred` every 10 ms until it holds or `timeoutMs` passed; the last answer.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A writer and a reader at once (the ThreadSanitizer build checks their stores): `read` runs on
// a thread of its own while `write(big)` alternates between its two sets of values, at least
// 10 times and on until the reader has read 20 times (within 20 s). Returns the number of reads;
// *pLastBig tells which set was written last.
int WritesWhileReading(const std::function<void(bool big)>& write, const std::function<void()>& read,
                       bool* pLastBig);

}  // namespace testsupport
