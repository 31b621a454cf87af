// avctl upgrade --via control: the image in "update tx" requests of the control protocol,
// one datagram per packet, each answered by the device before the next is sent.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "image_cmd.h"
#include "web_upgrade.h"

namespace avctl {
namespace {

// The standard base64 alphabet; a character's position in it is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any character outside the alphabet; the '\0' test is needed because strchr also
// finds the string's own terminator.
int Value(char c) {
  const char* p = std::strchr(kAlphabet, c);
  return (c != '\0' && p != nullptr) ? static_cast<int>(p - kAlphabet) : -1;
}

}  // namespace

// Encodes 3 bytes at a time into 4 characters; a last group of n bytes yields n+1 characters and
// '=' for the rest.
std::string ControlFrame(const std::string& text) {
  // The text and 1 to 4 zero bytes, to a multiple of 4, in base64.
  std::string bytes = text;
  // Pads to the next multiple of 4 with at least one zero byte: 10 bytes of text become 12, and 12
  // become 16. The 16 bytes end in a 1-byte group, which gives two characters and "==".
  bytes.resize((text.size() + 4) / 4 * 4, '\0');
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// Gathers 6 bits per character and emits a byte each time 8 are held, stopping at the first
// character outside the alphabet; the trailing zero bytes are then dropped, which removes the
// frame's padding together with any zeros the text itself ended with.
std::string ControlUnframe(const std::string& b64) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : b64) {
    const int x = Value(c);
    if (x < 0) break;  // "=" or the end
    v = (v << 6) | static_cast<uint32_t>(x);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// The head is one JSON line ended by CRLF, with count and length as strings, and the packet's raw
// bytes follow it; seq is the 1-based packet number, which the answer has to echo.
std::string UpdateTxRequest(int seq, int count, const std::string& data) {
  char head[256];
  std::snprintf(head, sizeof head,
                "{\"request\":{\"cmd\":\"update tx\",\"hostid\":\"avctl\",\"seq\":%d,\"device\":[{\"id\":\"All\"}]},"
                "\"count\":\"%d\",\"length\":\"%zu\"}\r\n",
                seq, count, data.size());
  return ControlFrame(head + data);
}

int SendViaControl(const std::string& host, uint16_t port, const std::string& file, int timeoutS, std::ostream& out,
                   std::ostream& err) {
  std::ifstream in(file, std::ios::binary);
  const std::string img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a stream failure other than end of file counts as unreadable.
  if (!in.good() && !in.eof()) {
    err << "avctl upgrade: cannot read " << file << "\n";
    return 1;
  }
  // Packets 1 .. 16383 and the last one, 16384; each datagram stays within the device's
  // 3000-byte receive buffer.
  constexpr size_t kChunk = 2048;
  // Rounds up to whole 2048-byte chunks, so 5*2048+77 bytes make 6 packets; an image of at most
  // one chunk, an empty one included, is refused, as is one of more than 16384 chunks.
  const size_t packets = (img.size() + kChunk - 1) / kChunk;
  if (packets < 2 || packets > 16384) {
    err << "avctl upgrade: " << file << " does not fit the control protocol's 16384 packets\n";
    return 1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) {
    err << "avctl upgrade: unknown device " << host << "\n";
    return 1;
  }
  sockaddr_in dest{};
  // Only the first IPv4 result is used; it is copied out before the list is freed.
  std::memcpy(&dest, res->ai_addr, sizeof dest);
  freeaddrinfo(res);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  int result = 1;
  for (size_t i = 0; i < packets; ++i) {
    const bool last = i + 1 == packets;
    // Packets carry counts 1, 2, ... in order except the last, which always carries 16384: 6
    // packets send 1 to 5 and then 16384.
    const int count = last ? 16384 : static_cast<int>(i + 1);
    const std::string dgram = UpdateTxRequest(static_cast<int>(i + 1), count, img.substr(i * kChunk, kChunk));
    if (sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) < 0) {
      err << "avctl upgrade: send failed: " << std::strerror(errno) << "\n";
      break;
    }
    // The answer: its head's status. The last packet is answered after the write.
    std::string status, reason;
    // Each packet gets 3 s for its answer; the last gets timeoutS, since the device answers it
    // only after writing the image.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(last ? timeoutS : 3);
    while (status.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      // The remaining wait is recomputed from the fixed deadline on every round, so datagrams that
      // are ignored cannot stretch it.
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[3000];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      cJSON* j = cJSON_Parse(ControlUnframe(std::string(buf, static_cast<size_t>(n))).c_str());
      const cJSON* ack = cJSON_GetObjectItem(j, "ack");
      const cJSON* st = cJSON_GetObjectItem(ack, "status");
      const cJSON* seq = cJSON_GetObjectItem(ack, "seq");
      const cJSON* why = cJSON_GetObjectItem(j, "reason");
      // Only an answer with a string status and the current packet's seq is taken; unparsable
      // datagrams and answers to earlier packets are skipped and the wait goes on.
      if (cJSON_IsString(st) && cJSON_IsNumber(seq) && seq->valueint == static_cast<int>(i + 1)) {
        status = st->valuestring;
        // The device's reason goes through Printable before it reaches the user's terminal.
        if (cJSON_IsString(why)) reason = Printable(why->valuestring);
      }
      cJSON_Delete(j);
    }
    if (status != "success") {
      // Ends the progress line before the error message starts.
      out << "\n";
      if (status.empty()) {
        err << "upgrade failed: no answer from the device to packet " << (i + 1) << "\n";
      } else {
        // The last packet's refusal is the verdict on the whole image.
        err << "upgrade failed: the device refused " << (last ? "the image" : "packet " + std::to_string(i + 1))
            << (reason.empty() ? "" : ": " + reason) << "; nothing was changed"
            << (reason.empty() ? " (see the device log)" : "") << "\n";
      }
      break;
    }
    // The bar is redrawn on the first packet, on every 64th after it and on the last: at packet 3
    // of 6 it shows 20 of 40 marks and 50%.
    if (i % 64 == 0 || last) {
      char line[96];
      std::snprintf(line, sizeof line, "\r[%-40s] %3zu%%", std::string((i + 1) * 40 / packets, '#').c_str(),
                    (i + 1) * 100 / packets);
      out << line << std::flush;
    }
    if (last) {
      out << "\nthe device wrote the image and restarts\n" << std::flush;
      // Success is set only once the last packet is accepted; any earlier break leaves the result
      // at 1.
      result = 0;
    }
  }
  close(fd);
  return result;
}

}  // namespace avctl
