// avctl snapshot (see snapshot_cmd.h).
#include "snapshot_cmd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "relay/udp_snap.h"

namespace avctl {
namespace {

// Reads four bytes as a little-endian 32-bit value.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

// Returns 2 so that callers can write `return Usage(err)`.
int Usage(std::ostream& err) {
  err << "usage: avctl snapshot DEVICE OUT.jpg [--key HEX32 --iv HEX32] [--port N] [--timeout S]\n"
         "  DEVICE is the device's IPv4 address; the key and IV are those of the device's /etc/snapkey\n";
  return 2;
}

}  // namespace

// Expects a 4-byte mark, then the little-endian length `e` of the encrypted head, then the
// little-endian total length, then `e` encrypted bytes, then the rest of the picture in clear. On
// any mismatch it returns an empty vector and sets `why`.
std::vector<uint8_t> SnapshotFromReply(const AES_KEY_S& key, const uint8_t* d, size_t len, std::string* why) {
  const uint8_t mark[4] = {0x00, 0x00, 0xFE, 0xFE};
  if (len < 12 || std::memcmp(d, mark, 4) != 0) {
    *why = "not a snapshot reply";
    return {};
  }
  const uint32_t e = Le32(d + 4), total = Le32(d + 8);
  // The total must equal the datagram's length, and `len >= 12 + e` keeps the encrypted head
  // inside the buffer.
  if (e != Aes_PaddedLen(UDP_SNAP_ENC_HEAD) || total != len || len < 12 + e) {
    *why = "reply lengths do not match (head " + std::to_string(e) + ", total " + std::to_string(total) + ", got " +
           std::to_string(len) + ")";
    return {};
  }
  std::vector<uint8_t> pic(e);
  // Any plaintext length other than UDP_SNAP_ENC_HEAD is taken to mean the key or IV is wrong.
  const int32_t n = aes_128_cbc_dec(key, pic.data(), e, d + 12, e);
  if (n != static_cast<int32_t>(UDP_SNAP_ENC_HEAD)) {
    *why = "the encrypted head does not decrypt with this key and IV";
    return {};
  }
  // Trims the padding off the decrypted head before the clear tail is appended.
  pic.resize(UDP_SNAP_ENC_HEAD);
  pic.insert(pic.end(), d + 12 + e, d + len);
  return pic;
}

// Takes two positional arguments, DEVICE and OUT. The key from Aes_DefaultKey is used unless --key
// and --iv are both given.
int SnapshotCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> pos;
  AES_KEY_S key = Aes_DefaultKey();
  bool haveKey = false, haveIv = false;
  int port = static_cast<int>(UDP_SNAP_PORT);
  double timeout = 3;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--key" && hasValue) {
      if (!Aes_ParseHex16(args[++i], key.au8Key)) {
        err << "avctl snapshot: --key needs 32 hexadecimal digits\n";
        return 2;
      }
      haveKey = true;
    } else if (a == "--iv" && hasValue) {
      if (!Aes_ParseHex16(args[++i], key.au8Iv)) {
        err << "avctl snapshot: --iv needs 32 hexadecimal digits\n";
        return 2;
      }
      haveIv = true;
    } else if (a == "--port" && hasValue) {
      port = std::atoi(args[++i].c_str());
      // atoi gives 0 for text that is not a number, so such text is rejected along with ports
      // outside 1 to 65535.
      if (port <= 0 || port > 65535) return Usage(err);
    } else if (a == "--timeout" && hasValue) {
      timeout = std::atof(args[++i].c_str());
      // Written as a negated range test so that a NaN also fails. atof gives 0 for text that is
      // not a number, which is rejected too.
      if (!(timeout > 0 && timeout <= 60)) return Usage(err);
    } else if (!a.empty() && a[0] == '-') {
      return Usage(err);
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 2 || haveKey != haveIv) {
    if (haveKey != haveIv) err << "avctl snapshot: --key and --iv go together\n";
    return Usage(err);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, pos[0].c_str(), &to.sin_addr) != 1) {
    err << "avctl snapshot: '" << pos[0] << "' is not an IPv4 address\n";
    return 2;
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    err << "avctl snapshot: socket: " << std::strerror(errno) << "\n";
    return 1;
  }
  // Asks for a 1 MiB receive buffer so that a large reply datagram fits.
  int rcv = 1 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  const char req[] = "ss get snap!";
  std::vector<uint8_t> buf(UDP_SNAP_DGRAM_MAX + 1);
  // Holds the last reason a reply was rejected, and is reported if the deadline passes without a
  // good reply.
  std::string why = "no answer";
  // With the default 3 seconds the request goes out about six times, once per 500 ms round.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  // The service answers nothing while it has no picture: ask again every 500 ms until the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    sendto(s, req, sizeof req - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < next) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
      pollfd p{s, POLLIN, 0};
      // On a poll timeout or error, the loop goes back and checks the round's clock.
      if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Only datagrams from the device's exact address and port are considered. Anything else is
      // ignored.
      if (n <= 0 || from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port) continue;
      std::vector<uint8_t> pic = SnapshotFromReply(key, buf.data(), static_cast<size_t>(n), &why);
      // A reply that fails to decode does not end the command. The loop keeps waiting for another
      // reply until the deadline.
      if (pic.empty()) continue;
      close(s);
      // The picture goes to OUT.jpg.part first and is then renamed, so OUT.jpg is never left with
      // a partly written picture.
      const std::string tmp = pos[1] + ".part";
      {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(pic.data()), static_cast<std::streamsize>(pic.size()));
        if (!f.flush()) {
          err << "avctl snapshot: cannot write " << tmp << "\n";
          return 1;
        }
      }
      if (std::rename(tmp.c_str(), pos[1].c_str()) != 0) {
        err << "avctl snapshot: cannot write " << pos[1] << ": " << std::strerror(errno) << "\n";
        return 1;
      }
      out << pos[1] << ": " << pic.size() << " bytes\n";
      return 0;
    }
  }
  close(s);
  err << "avctl snapshot: " << pos[0] << ": " << why << "\n";
  return 1;
}

}  // namespace avctl
