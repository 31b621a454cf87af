#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/board_root.h"

namespace testsupport {

TempBoardRoot::TempBoardRoot() {
  char tmpl[] = "/tmp/encoder-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  for (const char* d : {"/etc", "/tmp", "/customer", "/customer/info", "/root", "/dev"}) {
    std::filesystem::create_directories(path_ + d);
  }
  platform::SetBoardRoot(path_);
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
