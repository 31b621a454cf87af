// The public key image signatures are checked with. The firmware carries it (it is compiled in),
// so the key an upgrade is checked with comes with the image installed before it, and a signed
// image can bring the next key.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/board_root.h"
#include "upgrade/image_check.h"
#include "upgrade/upgrade_pubkey.inc"

namespace {
std::mutex s_keyLock;
std::optional<std::string> s_builtinOverride;  // unit tests

std::string ReadKeyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[1024];
  ssize_t n;
  // A PEM public key is a few hundred bytes; anything far larger is not one.
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 16384) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}
}  // namespace

std::string Image_BuiltinKey() {
  std::lock_guard<std::mutex> lock(s_keyLock);
  return s_builtinOverride ? *s_builtinOverride : std::string(kUpgradePublicKey);
}

void Image_SetBuiltinKey(const std::string& pem) {
  std::lock_guard<std::mutex> lock(s_keyLock);
  s_builtinOverride = pem;
}

std::string Image_DeviceKey() {
  std::string key = Image_BuiltinKey();
  if (!key.empty()) return key;
  // A build without a key: a board that was given one keeps using it.
  return ReadKeyFile(platform::BoardPath(IMAGE_KEY_PATH));
}
