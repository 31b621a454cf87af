/*
 * Keeps the board root in one function-local static, read from ENCODER_ROOT on first use.
 * BoardRoot, BoardPath and SetBoardRoot all work on that same string.
 */
#include "platform/board_root.h"

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::string NormaliseRoot(std::string_view root) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::string& RootStorage() {
  static std::string root = [] {
    const char* env = std::getenv("ENCODER_ROOT");
    return NormaliseRoot(env ? env : "");
  }();
  return root;
}

}  // namespace

const std::string& BoardRoot() { return RootStorage(); }

std::string BoardPath(std::string_view devicePath) {
  const std::string& root = RootStorage();
  // An empty root, an empty path or a relative path such as "etc/x" comes back unchanged.
  if (root.empty() || devicePath.empty() || devicePath.front() != '/') return std::string(devicePath);
  std::string p;
  p.reserve(root.size() + devicePath.size());
  p += root;
  p += devicePath;
  return p;
}

std::string ShellQuote(std::string_view word) {
  std::string q = "'";
  for (char c : word) {
    if (c == '\'') {
      // A quote closes the quoted word, adds an escaped quote and reopens it: it's becomes
      // 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

std::string ShellPath(std::string_view devicePath) { return ShellQuote(BoardPath(devicePath)); }

void SetBoardRoot(std::string_view root) { RootStorage() = NormaliseRoot(root); }

}  // namespace platform
