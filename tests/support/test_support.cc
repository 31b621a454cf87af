#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "panel/wdt.h"
#include "platform/board_root.h"

// Declared weak so that programs without the watchdog component still link; where it is
// linked in, every test board gets a watchdog that is never there and a reboot command that
// is never run: a test must not restart the machine it runs on.
void Wdt_SetOps(const WDT_OPS_S* ops) __attribute__((weak));
// Likewise no test runs the network services' commands (killall, hostname, wpa_supplicant, ...)
// on this machine.
void Net_SetCommandRunner(int (*run)(const char*)) __attribute__((weak));

namespace testsupport {
namespace {

int NoWatchdog() { return -1; }
int NoWatchdogCall(int, int) { return -1; }
int NoWatchdogFd(int) { return -1; }
int NoCommand(const char*) { return 0; }
const WDT_OPS_S kNoRestartWdt = {NoWatchdog, NoWatchdogCall, NoWatchdogCall, NoWatchdogFd, NoWatchdogFd, NoCommand};

}  // namespace

TempBoardRoot::TempBoardRoot() {
  char tmpl[] = "/tmp/encoder-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  for (const char* d : {"/etc", "/tmp", "/customer", "/customer/info", "/root", "/dev"}) {
    std::filesystem::create_directories(path_ + d);
  }
  platform::SetBoardRoot(path_);
  if (Wdt_SetOps != nullptr) Wdt_SetOps(&kNoRestartWdt);
  if (Net_SetCommandRunner != nullptr) Net_SetCommandRunner(NoCommand);
}

TempBoardRoot::~TempBoardRoot() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  platform::SetBoardRoot("");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace testsupport
