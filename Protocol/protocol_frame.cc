// Control protocol framing, heads and addressing.
#include "Protocol/protocol_frame.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include <cjson/cJSON.h>

#include "core/log.h"
#include "core/log_limit.h"

namespace {

// The 64 base64 characters in order: a character's index is the 6-bit value it stands for, so the
// encoder looks values up here and ReverseTable inverts the mapping.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet indexed by byte value: value holds the 6-bit number and valid marks
// alphabet members. Every other byte keeps value 0 and valid false, so the decoder reads foreign
// characters, including the zero characters FrameDecode pads with, as zero bits.
struct ReverseTable {
  uint8_t value[256];
  bool valid[256];
  ReverseTable() {
    std::memset(value, 0, sizeof value);
    std::memset(valid, 0, sizeof valid);
    for (int i = 0; i < 64; ++i) {
      value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
      valid[static_cast<uint8_t>(kAlphabet[i])] = true;
    }
  }
};

// A function-local static is built on first use, and C++ makes that first initialisation
// thread-safe, so any thread may decode first.
const ReverseTable& Reverse() {
  static const ReverseTable table;  // built once, at the first call
  return table;
}

// Process-wide sequence counter of request_head_json (the server thread and the RS-232 thread
// both build requests).
std::atomic<int32_t> s_seq{0};

}  // namespace

void Protocol_Copy(char* dst, std::size_t width, std::string_view src) {
  // A zero width writes nothing, not even a terminator; otherwise src is cut to width - 1 bytes,
  // e.g. 300 characters into a 128-byte field keep 127.
  if (width == 0) return;
  const std::size_t n = src.size() < width - 1 ? src.size() : width - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

int32_t base64_encode_zelka(char* out, std::size_t outCap, const uint8_t* in, std::size_t length) {
  // Every started 3-byte group costs 4 characters: 4 bytes need (4 + 2) / 3 * 4 = 8. The INT32_MAX
  // test keeps the returned count representable.
  const std::size_t need = (length + 2) / 3 * 4;
  if (need > outCap || need > static_cast<std::size_t>(INT32_MAX)) return -1;
  std::size_t o = 0;
  std::size_t i = 0;
  // Each whole 3-byte group gives 24 bits, which are split into four 6-bit indexes, most
  // significant first.
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  const std::size_t rest = length - i;
  // A 1-byte tail yields 2 characters and "==", a 2-byte tail yields 3 characters and "="; the
  // missing low bits are taken as zero.
  if (rest != 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return static_cast<int32_t>(o);
}

int32_t base64_decode_zelka(uint8_t* out, std::size_t outCap, const char* in, std::size_t length) {
  // No capacity is checked up front: each group is checked against outCap just before it is
  // written, so on -1 the buffer already holds the earlier groups.
  if (length % 4 != 0) return -1;
  const ReverseTable& r = Reverse();
  std::size_t o = 0;
  for (std::size_t i = 0; i < length; i += 4) {
    const uint8_t c[4] = {static_cast<uint8_t>(in[i]), static_cast<uint8_t>(in[i + 1]),
                          static_cast<uint8_t>(in[i + 2]), static_cast<uint8_t>(in[i + 3])};
    // Characters are not validated here; "=" and anything outside the alphabet contribute zero
    // bits through the reverse table.
    const uint32_t v = (uint32_t{r.value[c[0]]} << 18) | (uint32_t{r.value[c[1]]} << 12) |
                       (uint32_t{r.value[c[2]]} << 6) | r.value[c[3]];
    // Only the last group can shorten the output: "=" in third place gives 1 byte, "=" only in
    // fourth place gives 2; an "=" in an earlier group still yields 3 bytes.
    const bool last = i + 4 == length;
    std::size_t n = 3;
    if (last && c[2] == '=') {
      n = 1;
    } else if (last && c[3] == '=') {
      n = 2;
    }
    if (o + n > outCap) return -1;
    out[o++] = static_cast<uint8_t>(v >> 16);
    if (n > 1) out[o++] = static_cast<uint8_t>(v >> 8);
    if (n > 2) out[o++] = static_cast<uint8_t>(v);
  }
  return static_cast<int32_t>(o);
}

int32_t Protocol_DecodeParam(const char* text, uint8_t* out, std::size_t outCap) {
  if (text == nullptr) return -1;
  const std::size_t len = std::strlen(text);
  if (len % 4 != 0) return -1;
  const ReverseTable& r = Reverse();
  bool padding = false;
  // Strict scan before decoding: alphabet characters pass until the first "=", after which only
  // "=" within the last two positions passes. "YW=j" fails at "j"; "Y===" fails at its second
  // character since 1 + 2 < 4. An empty text passes and decodes to 0 bytes.
  for (std::size_t i = 0; i < len; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (r.valid[c] && !padding) continue;
    // "=" only as the padding of the last group: "xx==" or "xxx=".
    if (c == '=' && i + 2 >= len) {
      padding = true;
      continue;
    }
    return -1;
  }
  return base64_decode_zelka(out, outCap, text, len);
}

int32_t Protocol_FrameEncode(std::string_view text, char* out, std::size_t outCap) {
  // The text gets 1 to 4 zero bytes up to the next multiple of 4, so the receiver finds a
  // terminator even for aligned text: 3 bytes become 4, 10 become 12, 12 become 16.
  const std::size_t bytes = (text.size() + 4) / 4 * 4;  // the text and 1 to 4 zero bytes
  const std::size_t chars = (bytes + 2) / 3 * 4;
  // Checked before copying, so a short buffer gets -1 with nothing written; one byte past the
  // characters is kept for the terminator.
  if (outCap == 0 || chars + 1 > outCap) return -1;
  std::string raw(text);
  raw.resize(bytes, '\0');
  const int32_t n =
      base64_encode_zelka(out, outCap - 1, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  if (n < 0) return -1;
  out[n] = '\0';
  return n;
}

std::string Protocol_FrameEncode(std::string_view text) {
  // Sizes the string with the same arithmetic as the buffer version, then trims it to the
  // character count; a failure yields an empty string.
  const std::size_t bytes = (text.size() + 4) / 4 * 4;
  std::string out((bytes + 2) / 3 * 4 + 1, '\0');
  const int32_t n = Protocol_FrameEncode(text, out.data(), out.size());
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

int32_t Protocol_FrameDecode(const char* data, std::size_t length, uint8_t* out, std::size_t outCap) {
  if (outCap == 0) return -1;
  // Pads with up to 4 zero characters to the next multiple of 4, a whole extra group when length
  // is already aligned: 8 characters decode as 12, 6 as 8.
  const std::size_t chars = (length + 4) / 4 * 4;
  // The characters past the datagram read as zero bits.
  std::string padded(data, length);
  padded.resize(chars, '\0');
  // outCap - 1 keeps room for the terminator written after the decoded bytes; on failure out[0] is
  // still terminated.
  const int32_t n = base64_decode_zelka(out, outCap - 1, padded.data(), padded.size());
  if (n < 0) {
    out[0] = '\0';
    return -1;
  }
  out[n] = '\0';
  // The bytes the datagram's own characters carry (binary data after the JSON text is counted
  // from this): whole groups less their "=" padding, and 1 or 2 bytes of a partial group.
  const std::size_t full = length / 4;
  const std::size_t rest = length % 4;
  // Worked cases: "YWJjAA==" (8) gives 6 less its two pads, 4; "YWJjAAA=" gives 5; "YWJjA" (5)
  // gives 3, since a single spare character carries no whole byte; "YQ" gives 1. Taking the
  // minimum with n keeps the result within what was decoded.
  std::size_t carried = full * 3 + (rest >= 2 ? rest - 1 : 0);
  if (rest == 0 && length >= 4) carried -= (data[length - 1] == '=') + (data[length - 2] == '=');
  return static_cast<int32_t>(carried < static_cast<std::size_t>(n) ? carried : static_cast<std::size_t>(n));
}

bool Protocol_StartAccepted(const char* data, std::size_t length) {
  // Both starts have the same length, so the formatted start's size alone decides how many
  // characters to compare against each.
  if (length < PROTOCOL_START_FORMATTED.size()) return false;
  const std::string_view start(data, PROTOCOL_START_FORMATTED.size());
  return start == PROTOCOL_START_FORMATTED || start == PROTOCOL_START_COMPACT;
}

int32_t request_head_parse(const char* text, PROTOCOL_REQUEST_HEAD_S* head) {
  *head = PROTOCOL_REQUEST_HEAD_S{};
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr) {
    MAIN_LOG("[%s]: cJSON_Parse err!\n");
    return -1;
  }
  int32_t ret = -1;
  // One-pass loop, so every failure breaks out to the single cJSON_Delete below.
  do {
    const cJSON* req = cJSON_GetObjectItemCaseSensitive(root, "request");
    if (!cJSON_IsObject(req)) {
      MAIN_LOG("[%s]: get request err!\n");
      break;
    }
    const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(req, "cmd");
    if (!cJSON_IsString(cmd)) {
      MAIN_LOG("[%s]: get cmd err!\n");
      break;
    }
    Protocol_Copy(head->azCmd, cmd->valuestring);
    const cJSON* host = cJSON_GetObjectItemCaseSensitive(req, "hostid");
    if (!cJSON_IsString(host)) {
      MAIN_LOG("[%s]: get hostname err!\n");
      break;
    }
    Protocol_Copy(head->azHostId, host->valuestring);
    const cJSON* seq = cJSON_GetObjectItemCaseSensitive(req, "seq");
    // seq and ctrl are optional and read as 0 when missing or not numbers; bHasCtrl records that
    // "ctrl" is present even when it is not a number.
    head->s32Seq = cJSON_IsNumber(seq) ? seq->valueint : 0;
    const cJSON* ctrl = cJSON_GetObjectItemCaseSensitive(req, "ctrl");
    head->s32Ctrl = cJSON_IsNumber(ctrl) ? ctrl->valueint : 0;
    head->bHasCtrl = ctrl != nullptr ? 1 : 0;
    const cJSON* dev = cJSON_GetObjectItemCaseSensitive(req, "device");
    if (!cJSON_IsArray(dev)) {
      MAIN_LOG("[%s]: get device err!\n");
      break;
    }
    // An empty device array is refused; the reserve uses this count while the loop walks the
    // children directly.
    const int count = cJSON_GetArraySize(dev);
    if (count <= 0) {
      MAIN_LOG("[%s]: conut err!\n");
      break;
    }
    head->astDevice.reserve(static_cast<std::size_t>(count));
    bool ok = true;
    int i = 0;
    for (const cJSON* item = dev->child; item != nullptr; item = item->next, ++i) {
      if (!cJSON_IsObject(item)) {
        MAIN_LOG("[%s]: get ArrayItem(%d) err!\n", i);
        ok = false;
        break;
      }
      const cJSON* id = cJSON_GetObjectItemCaseSensitive(item, "id");
      if (!cJSON_IsString(id)) {
        MAIN_LOG("[%s]: get id err!\n");
        ok = false;
        break;
      }
      PROTOCOL_DEVICE_S d{};
      // The index is the entry's position in the device array, counted from 0.
      d.s32Index = i;
      Protocol_Copy(d.azId, id->valuestring);
      head->astDevice.push_back(d);
    }
    if (!ok) break;
    // Set only after every entry parsed, so it always equals the vector's size on success.
    head->s32DevCount = static_cast<int32_t>(head->astDevice.size());
    ret = 0;
  } while (false);
  cJSON_Delete(root);
  if (ret != 0) head->astDevice.clear();
  return ret;
}

cJSON* request_head_json(const char* cmd, const char* hostid, const std::vector<std::string>& ids, int32_t* seq) {
  // fetch_add returns the previous value, so the first request carries 1, and concurrent callers
  // never share a number.
  const int32_t s = s_seq.fetch_add(1) + 1;
  if (seq != nullptr) *seq = s;
  cJSON* root = cJSON_CreateObject();
  cJSON* req = cJSON_AddObjectToObject(root, "request");
  cJSON_AddStringToObject(req, "cmd", cmd);
  cJSON_AddStringToObject(req, "hostid", hostid);
  cJSON_AddNumberToObject(req, "seq", s);
  cJSON* dev = cJSON_AddArrayToObject(req, "device");
  for (const std::string& id : ids) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "id", id.c_str());
    cJSON_AddItemToArray(dev, item);
  }
  return root;
}

// Builds only the inner object; the caller attaches it under "ack" and owns it. seq and ctrl are
// always written, 0 included.
cJSON* reponse_head_createjson(const PROTOCOL_RESPONSE_HEAD_S* head) {
  cJSON* ack = cJSON_CreateObject();
  if (ack == nullptr) return nullptr;
  cJSON_AddStringToObject(ack, "cmd", head->azCmd);
  cJSON_AddStringToObject(ack, "status", head->azStatus);
  cJSON_AddStringToObject(ack, "hostid", head->azHostId);
  cJSON_AddStringToObject(ack, "deviceid", head->azDeviceId);
  cJSON_AddNumberToObject(ack, "seq", head->s32Seq);
  cJSON_AddNumberToObject(ack, "ctrl", head->s32Ctrl);
  return ack;
}

int32_t reponse_head_parse(PROTOCOL_RESPONSE_HEAD_S* head, const char* text) {
  *head = PROTOCOL_RESPONSE_HEAD_S{};
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr) {
    MAIN_LOG("[%s]: cJSON_Parse err!\n");
    return -1;
  }
  int32_t ret = -1;
  const cJSON* ack = cJSON_GetObjectItemCaseSensitive(root, "ack");
  if (!cJSON_IsObject(ack)) {
    MAIN_LOG("[%s]: get ack err!\n");
  } else {
    const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(ack, "cmd");
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(ack, "status");
    const cJSON* host = cJSON_GetObjectItemCaseSensitive(ack, "hostid");
    const cJSON* dev = cJSON_GetObjectItemCaseSensitive(ack, "deviceid");
    // All four strings are required, so a missing "deviceid" fails the parse; seq and ctrl default
    // to 0.
    if (!cJSON_IsString(cmd) || !cJSON_IsString(status) || !cJSON_IsString(host) || !cJSON_IsString(dev)) {
      MAIN_LOG("[%s]: get cmd err!\n");
    } else {
      Protocol_Copy(head->azCmd, cmd->valuestring);
      Protocol_Copy(head->azStatus, status->valuestring);
      Protocol_Copy(head->azHostId, host->valuestring);
      Protocol_Copy(head->azDeviceId, dev->valuestring);
      const cJSON* seq = cJSON_GetObjectItemCaseSensitive(ack, "seq");
      head->s32Seq = cJSON_IsNumber(seq) ? seq->valueint : 0;
      const cJSON* ctrl = cJSON_GetObjectItemCaseSensitive(ack, "ctrl");
      head->s32Ctrl = cJSON_IsNumber(ctrl) ? ctrl->valueint : 0;
      ret = 0;
    }
  }
  cJSON_Delete(root);
  return ret;
}

int32_t Protocol_LeadingInt(const char* text) {
  if (text == nullptr) return 0;
  int64_t v = 0;
  // Reads digits up to the first non-digit: "12a" gives 12, "ab" gives 0. The 64-bit sum returns
  // INT32_MAX as soon as it passes it, before it can overflow.
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

bool Protocol_IdAddresses(std::string_view id, std::string_view devType, std::string_view deviceId, int32_t s32Id) {
  // Rules in order: the id begins with the device id ("02005e420a08-extra" matches), is exactly
  // "All", is "All_" followed by the type as a prefix ("All_TXB" matches "TX", a bare "All_" does
  // not), or has at most 3 characters whose leading number equals s32Id.
  if (!deviceId.empty() && id.substr(0, deviceId.size()) == deviceId) return true;
  if (id == "All") return true;
  if (!devType.empty() && id.size() >= 4 + devType.size() && id.substr(0, 4) == "All_" &&
      id.substr(4, devType.size()) == devType) {
    return true;
  }
  // The id is copied into a zeroed 4-byte buffer so LeadingInt gets a terminated text: "012" gives
  // 12, "0012" is too long to try, and "" or "ab" give 0, so they match ID 0.
  if (id.size() <= 3) {
    char buf[4] = {};
    std::memcpy(buf, id.data(), id.size());
    if (Protocol_LeadingInt(buf) == s32Id) return true;
  }
  return false;
}

int32_t getEthHostIP(const char* ethName, char* out) {
  // The socket serves only as the handle for the SIOCGIFADDR request and is closed on both paths.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    MAIN_LOG("[%s]: socket create failed!/n");
    return -1;
  }
  ifreq ifr{};
  Protocol_Copy(ifr.ifr_name, ethName != nullptr ? ethName : "");
  ifr.ifr_addr.sa_family = AF_INET;
  // The protocol server asks every second while the interface has no address: the first
  // failure and the recovery are logged, not every pass.
  static MAIN_LogLatch s_latch;
  // The latch is one static for all interfaces and calls, so a failure on one interface and a
  // success on another share its state.
  if (ioctl(fd, SIOCGIFADDR, &ifr) < 0) {
    close(fd);
    if (s_latch.Failed()) MAIN_LOG("[%s]: SIOCGIFADDR Failed!/n");
    return -1;
  }
  close(fd);
  if (s_latch.Recovered()) MAIN_LOG("[%s]: %s has an address again\n", ifr.ifr_name);
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
  // Dotted IPv4 text fits INET_ADDRSTRLEN and therefore the 32 bytes the caller provides.
  Protocol_Copy(out, 32, text);
  return 0;
}
