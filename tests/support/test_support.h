// Helpers shared by the unit tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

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

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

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

}  // namespace testsupport
