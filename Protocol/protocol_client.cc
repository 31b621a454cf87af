// Decoder-control client: socket on port 8003, receive thread "multicast_recv", commands.
#include "Protocol/protocol_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <cjson/cJSON.h>

#include "Protocol/protocol_frame.h"
#include "Protocol/protocol_socket.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"

// Zero-initialised endpoint record for the device; Protocol_EndpointDefaults fills in port,
// interface and group before MAIN_Protocolclient_Init takes it.
PROTOCOL_ENDPOINT_S g_stProtocolClientEndpoint{};

namespace {

// Size of one raw datagram read. The raw buffer has one byte more and is zeroed before each read,
// so its last byte stays zero.
constexpr std::size_t kRecvLen = 8192;
constexpr std::size_t kResultLen = 4096;   // an awaited answer is kept up to this size
// When this many entries are in s_waiting, Exchange refuses a new one at once instead of waiting;
// the test holds 16 open and expects the 17th to fail within a second.
constexpr std::size_t kMaxWaiters = 16;    // exchanges in progress at once

// Answers awaited by sequence number. The receive thread fills a registered entry; the
// waiting caller takes it out again, so a late answer finds no entry and is dropped.
struct Waiter {
  // Set by the receive thread, under g_ConsoleMsgMutex, once text holds the answer; the wait
  // predicate in Exchange tests only this flag.
  bool arrived = false;
  std::string text;
};
// Guards s_waiting and every Waiter in it. The receive thread notifies g_ConsoleMsgCond under this
// mutex after filling an entry, and each Exchange waits on the same pair.
std::mutex g_ConsoleMsgMutex;
std::condition_variable g_ConsoleMsgCond;
std::map<int32_t, Waiter> s_waiting;

// The device's one client, set by the first MAIN_Protocolclient_Init that succeeds; these three
// values are read and written only under s_mainMutex.
PROTOCOL_CLIENT_S* s_mainClient = nullptr;
PROTOCOL_ENDPOINT_S* s_mainEndpoint = nullptr;
// Time of the last set-up retry in MAIN_Protocolclient_Get, so that retries come at least one
// second apart.
std::chrono::steady_clock::time_point s_lastTry;
std::mutex s_mainMutex;

// Returns a copy taken under the client mutex, because Protocol_client_setHostId may rewrite
// azHostId from another thread while requests are built or answers compared.
std::string HostId(PROTOCOL_CLIENT_S* c) {
  std::lock_guard<std::mutex> lock(c->mutex);
  return c->azHostId;
}

// The client's socket: the port after the server's, not a group member.
int openSocket(PROTOCOL_CLIENT_S* c) {
  PROTOCOL_UDP_TEXTS_S texts{};
  texts.reuseErr = "Setting SO_REUSEADDR error";
  texts.bindErr = "bind()";
  // Binds port + 1, so with server port 8002 the client sends from and listens on 8003; nullptr
  // asks for no group membership.
  return Protocol_OpenUdpSocket(c->s32Port + 1, nullptr, texts);
}

// Encodes a request text into the 1500-byte packet buffer and sends it to the group. A text
// that would not fit is refused whole.
int32_t sendPacket(PROTOCOL_CLIENT_S* c, const char* text, std::size_t length) {
  // Checked before encoding, so an overlong request is neither cut nor sent.
  if (length > PROTOCOL_CLIENT_MAX_TEXT) {
    MAIN_LOG("[%s]: request of %d bytes too long, not sent\n", static_cast<int>(length));
    return -1;
  }
  char packet[PROTOCOL_CLIENT_BUF_LEN];
  // n is the encoded packet length; a negative result means the text could not be encoded into the
  // packet buffer.
  const int32_t n = Protocol_FrameEncode(std::string_view(text, length), packet, sizeof packet);
  if (n < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, c->azGroupIP, &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(c->s32Port));
  if (sendto(c->s32Sock, packet, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
      0) {
    perror("sendto()");
    return -1;
  }
  return 0;
}

// Runs until the client's bRun or the global g_bRun drops to 0. The 500 ms select time-out lets
// the loop see bRun in time for the join in Protocol_client_deinit.
void thread_multicast_recv(PROTOCOL_CLIENT_S* c) {
  MAIN_SetThreadName("multicast_recv");
  const MAIN_LivenessScope live("multicast_recv", 3000);  // passes of at most 500 ms
  auto buf = std::make_unique<char[]>(kRecvLen + 1);
  auto text = std::make_unique<uint8_t[]>(kRecvLen);
  while (c->bRun.load() != 0 && g_bRun.load() != 0) {
    live.CheckIn();
    fd_set set;
    FD_ZERO(&set);
    FD_SET(c->s32Sock, &set);
    timeval tv{0, 500 * 1000};
    // A time-out or select error only starts the next pass, which keeps CheckIn running while
    // nothing arrives.
    if (select(c->s32Sock + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    std::memset(buf.get(), 0, kRecvLen + 1);
    const ssize_t n = recv(c->s32Sock, buf.get(), kRecvLen, 0);
    if (n <= 0) continue;
    // Unframes the datagram into the text buffer; a length of zero or less means the packet is not
    // a valid frame.
    const int32_t len = Protocol_FrameDecode(buf.get(), static_cast<std::size_t>(n), text.get(), kRecvLen);
    if (len <= 0) continue;
    const char* answer = reinterpret_cast<const char*>(text.get());
    PROTOCOL_RESPONSE_HEAD_S head{};
    // Only texts with a parsable answer head count; the head supplies cmd, hostid and seq for the
    // checks below.
    if (reponse_head_parse(&head, answer) != 0) continue;
    // Discovery answers of other devices arrive on this port too.
    if (std::strstr(head.azCmd, "config get device") != nullptr) continue;
    // Answers for another host on the same group are dropped here, so Exchange never sees them.
    if (HostId(c) != head.azHostId) continue;
    const std::size_t textLen = std::strlen(answer);
    // An answer of kResultLen bytes or more is dropped rather than cut, and the waiting Exchange
    // then times out.
    if (textLen >= kResultLen) continue;
    std::lock_guard<std::mutex> lock(g_ConsoleMsgMutex);
    // An answer whose seq has no entry is dropped: either no exchange asked for it or the wait
    // already ended. The continue also releases the lock.
    auto it = s_waiting.find(head.s32Seq);
    if (it == s_waiting.end()) continue;
    it->second.text.assign(answer, textLen);
    it->second.arrived = true;
    // notify_all because several exchanges may wait at once; each predicate looks only at its own
    // seq.
    g_ConsoleMsgCond.notify_all();
  }
}

// Returns false when no request may go out. State 3 returns true with *skip set: SendOnly then
// reports success without sending, and Exchange reports failure. States 2 and 4 send. Any other
// state fails and is logged, by printf when quiet and by MAIN_LOG otherwise.
bool StateAllowsSend(PROTOCOL_CLIENT_S* c, bool quiet, bool* skip) {
  *skip = false;
  if (c == nullptr) return false;
  const int32_t state = c->s32State.load();
  if (state == 3) {
    *skip = true;
    return true;
  }
  if (state != 2 && state != 4) {
    if (quiet) {
      std::printf("client state(%d) err!\n", state);
    } else {
      MAIN_LOG("[%s]: client state(%d) err!\n", state);
    }
    return false;
  }
  return true;
}

using AddMembers = void (*)(cJSON* root, int32_t value);

// Builds, prints and sends one request to the device `target`; *seq gets its number.
int32_t SendRequest(PROTOCOL_CLIENT_S* c, const char* cmd, const std::string& target, AddMembers add, int32_t value,
                    int32_t* seq) {
  // request_head_json builds the head for cmd, our host id and the single target, and writes the
  // sequence number it chose into *seq.
  cJSON* root = request_head_json(cmd, HostId(c).c_str(), {target}, seq);
  if (root == nullptr) return -1;
  // Command members such as "id" or "rxsource" are added to the root next to "request".
  if (add != nullptr) add(root, value);
  // Formatted layout; the test checks that the text starts with "{\n\t\"request\":".
  char* text = cJSON_Print(root);
  cJSON_Delete(root);
  if (text == nullptr) return -1;
  // The tree is already freed; the printed text is freed with cJSON_free whatever sendPacket
  // returns.
  const int32_t ret = sendPacket(c, text, std::strlen(text));
  cJSON_free(text);
  return ret;
}

// A command that is sent and not answered. Routing commands read the interface address
// again first and send nothing without one.
int32_t SendOnly(PROTOCOL_CLIENT_S* c, const char* cmd, int32_t target, AddMembers add, int32_t value, bool routing,
                 bool quiet) {
  bool skip = false;
  if (!StateAllowsSend(c, quiet, &skip)) return -1;
  if (skip) return 0;
  // Routing commands first re-read the interface address into azEthIP under the client mutex. If
  // that fails, -1 is returned before anything is sent.
  if (routing) {
    char ip[32] = {};
    if (getEthHostIP(c->azEthName, ip) != 0) {
      MAIN_LOG("[%s]: pEthName(%s) get ip err!\n", c->azEthName);
      return -1;
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    Protocol_Copy(c->azEthIP, ip);
  }
  int32_t seq = 0;
  // The target id travels as decimal text; decoder 5 becomes "5" in the device list.
  if (SendRequest(c, cmd, std::to_string(target), add, value, &seq) != 0) {
    MAIN_LOG("[%s]: pEthName(%s) sendPacket err!\n", c->azEthName);
    return -1;
  }
  return 0;
}

// Sends a request and waits for the answer carrying its sequence number, on the monotonic
// clock. The answer counts only when it names the same command, "success" and our hostid.
int32_t Exchange(PROTOCOL_CLIENT_S* c, const char* cmd, const std::string& target, int32_t timeoutMs,
                 std::string* answer) {
  bool skip = false;
  if (!StateAllowsSend(c, false, &skip)) return -1;
  // Unlike SendOnly, an exchange in state 3 fails, since no answer could follow.
  if (skip) return -1;
  const std::string host = HostId(c);
  int32_t seq = 0;
  cJSON* root = request_head_json(cmd, host.c_str(), {target}, &seq);
  if (root == nullptr) return -1;
  char* text = cJSON_Print(root);
  cJSON_Delete(root);
  if (text == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(g_ConsoleMsgMutex);
    // The waiter is registered before the packet goes out, so an answer that arrives at once
    // already finds its entry. Without an entry the receive thread would drop it.
    if (s_waiting.size() >= kMaxWaiters) {
      cJSON_free(text);
      MAIN_LOG("[%s]: too many exchanges in progress\n");
      return -1;
    }
    s_waiting[seq] = Waiter{};
  }
  const int32_t sent = sendPacket(c, text, std::strlen(text));
  cJSON_free(text);
  Waiter got;
  {
    std::unique_lock<std::mutex> lock(g_ConsoleMsgMutex);
    if (sent == 0) {
      // Waits on the monotonic clock until the deadline. A negative timeoutMs counts as 0, so the
      // predicate is tested once and the wait ends.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
      g_ConsoleMsgCond.wait_until(lock, deadline, [&] { return s_waiting[seq].arrived; });
    }
    // The entry is removed under the lock whether or not the answer came. A late answer then finds
    // no entry, and a failed send does not keep counting against kMaxWaiters.
    got = std::move(s_waiting[seq]);
    s_waiting.erase(seq);
  }
  if (sent != 0) {
    MAIN_LOG("[%s]: pEthName(%s) sendPacket err!\n", c->azEthName);
    return -1;
  }
  if (!got.arrived) return -1;
  PROTOCOL_RESPONSE_HEAD_S head{};
  if (reponse_head_parse(&head, got.text.c_str()) != 0) return -1;
  // The receive thread already matched seq and hostid. Here the answer must also echo the command
  // and carry status "success", so a "failure" answer gives -1.
  if (std::strcmp(head.azCmd, cmd) != 0 || std::strcmp(head.azStatus, "success") != 0 || head.azHostId != host) {
    return -1;
  }
  *answer = std::move(got.text);
  return 0;
}

// Adds {"txid": "<sourceId>"} under member; source 3 gives "rxsource":{"txid":"3"}, which the
// device's SetSourceHandler reads.
void AddSource(cJSON* root, const char* member, int32_t sourceId) {
  cJSON* o = cJSON_AddObjectToObject(root, member);
  cJSON_AddStringToObject(o, "txid", std::to_string(sourceId).c_str());
}

// Accepts only string members, so a numeric width fails the whole stream answer; the device's
// GetStream writes these members as decimal text.
int32_t ReadDecimal(const cJSON* o, const char* name, int32_t* v) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(o, name);
  if (!cJSON_IsString(m)) return -1;
  *v = Protocol_LeadingInt(m->valuestring);
  return 0;
}

}  // namespace

void Protocol_EndpointDefaults(PROTOCOL_ENDPOINT_S* e) {
  e->s32State = 0;
  e->hHandle = nullptr;
  e->s32Port = PROTOCOL_SERVER_PORT;
  Protocol_Copy(e->azEthName, "eth0");
  Protocol_Copy(e->azGroupIP, PROTOCOL_GROUP_IP);
}

int32_t Protocol_client_init(PROTOCOL_CLIENT_S** out, const char* ethName, const char* name, const char* deviceId,
                             const char* groupIp, int32_t port) {
  if (out == nullptr || ethName == nullptr || name == nullptr || deviceId == nullptr || groupIp == nullptr) {
    MAIN_LOG("[%s]: param err!\n");
    return -1;
  }
  // Held by unique_ptr, so every early return frees the object; only the last step hands it to
  // *out.
  auto c = std::make_unique<PROTOCOL_CLIENT_S>();
  // The interface must already have an address, or set-up fails; MAIN_Protocolclient_Get then
  // retries later.
  if (getEthHostIP(ethName, c->azEthIP) != 0) {
    MAIN_LOG("[%s]: pEthName(%s) get ip err!\n", ethName);
    return -1;
  }
  Protocol_Copy(c->azName, name);
  Protocol_Copy(c->azEthName, ethName);
  Protocol_Copy(c->azHostId, deviceId);
  Protocol_Copy(c->azGroupIP, groupIp);
  c->s32Port = port;
  // State 2 lets StateAllowsSend pass requests; it is set before the receive thread starts.
  c->s32State.store(2);
  c->s32Sock = openSocket(c.get());
  if (c->s32Sock < 0) {
    MAIN_LOG("[%s]: pEthName(%s) get socket err!\n", ethName);
    return -1;
  }
  c->bRun.store(1);
  // std::thread throws std::system_error when no thread can be created. The socket is closed here
  // because freeing the object does not close it.
  try {
    c->tThread = std::thread(thread_multicast_recv, c.get());
  } catch (const std::system_error& e) {
    MAIN_LOG("[%s]: pthread_create err! ret=%#x\n", e.code().value());
    close(c->s32Sock);
    return -1;
  }
  *out = c.release();
  return 0;
}

void Protocol_client_deinit(PROTOCOL_CLIENT_S* c) {
  if (c == nullptr) return;
  // Clearing bRun ends the receive loop within one select pass, so join returns; the socket is
  // closed only after the thread no longer reads it.
  c->bRun.store(0);
  if (c->tThread.joinable()) c->tThread.join();
  if (c->s32Sock >= 0) close(c->s32Sock);
  delete c;
}

void Protocol_client_setHostId(PROTOCOL_CLIENT_S* c, const char* deviceId) {
  if (c == nullptr || deviceId == nullptr) return;
  std::lock_guard<std::mutex> lock(c->mutex);
  Protocol_Copy(c->azHostId, deviceId);
}

int32_t MAIN_Protocolclient_Init(PROTOCOL_ENDPOINT_S* e) {
  char name[128];
  char devid[32];
  {
    std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
    Protocol_Copy(name, g_stConfigAttr.stDevAttr.azDeviceName);
    Protocol_Copy(devid, g_stConfigAttr.stDevAttr.azDeviceId);
  }
  {
    std::lock_guard<std::mutex> lock(s_mainMutex);
    // Registered before set-up, so a failed set-up can be retried by MAIN_Protocolclient_Get with
    // this endpoint.
    s_mainEndpoint = e;
  }
  PROTOCOL_CLIENT_S* c = nullptr;
  const int32_t ret = Protocol_client_init(&c, e->azEthName, name, devid, e->azGroupIP, e->s32Port);
  if (ret != 0) {
    MAIN_LOG("[%s]: Protocol_client_init failed with %#x!\n", ret);
    return -1;
  }
  // Only the first successful set-up is kept. It also marks the endpoint running (state 1) with
  // the client as its handle.
  std::lock_guard<std::mutex> lock(s_mainMutex);
  if (s_mainClient != nullptr) {
    // Another thread set the client up meanwhile; this one is not needed.
    Protocol_client_deinit(c);
    return 0;
  }
  s_mainClient = c;
  e->hHandle = c;
  e->s32State = 1;
  return 0;
}

PROTOCOL_CLIENT_S* MAIN_Protocolclient_Get() {
  PROTOCOL_ENDPOINT_S* endpoint = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_mainMutex);
    // Returns the existing client, or nullptr when no endpoint was ever registered.
    if (s_mainClient != nullptr || s_mainEndpoint == nullptr) return s_mainClient;
    // Set-up failed at start (eth0 without an address then): try again, at most once a second.
    const auto now = std::chrono::steady_clock::now();
    if (now - s_lastTry < std::chrono::seconds(1)) return nullptr;
    s_lastTry = now;
    endpoint = s_mainEndpoint;
  }
  // Called without s_mainMutex held because Init takes it itself; if another caller set up the
  // client meanwhile, Init drops this second client.
  MAIN_Protocolclient_Init(endpoint);
  std::lock_guard<std::mutex> lock(s_mainMutex);
  return s_mainClient;
}

// Each expansion defines one routing command. The lambda captures nothing, since member is a
// string literal, so it converts to an AddMembers pointer; routing true makes SendOnly refresh the
// interface address first.
#define PROTOCOL_ROUTING_FN(fn, word, member, quiet)                                                     \
  int32_t fn(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t sourceId) {                                \
    return SendOnly(                                                                                     \
        c, word, decoderId, [](cJSON* root, int32_t v) { AddSource(root, member, v); }, sourceId, true, quiet); \
  }

// Only this routing command reports a refused state through MAIN_LOG; the others pass quiet and
// use printf.
PROTOCOL_ROUTING_FN(Protocol_client_matrix_setDecodeId, "matrix set", "rxsource", false)
PROTOCOL_ROUTING_FN(Protocol_client_matrix_setDecodeId_v3, "matrix set v3", "rxsource", true)
PROTOCOL_ROUTING_FN(Protocol_client_serial_matrix_setDecodeId, "serial matrix set", "serialsource", true)
PROTOCOL_ROUTING_FN(Protocol_client_serial_matrix_setDecodeId_v2, "serial matrix set v2", "serialsource", true)
PROTOCOL_ROUTING_FN(Protocol_client_ir_matrix_setDecodeId, "ir matrix set", "irsource", true)
PROTOCOL_ROUTING_FN(Protocol_client_ir_matrix_setDecodeId_v2, "ir matrix set v2", "irsource", true)
PROTOCOL_ROUTING_FN(Protocol_client_usb_matrix_setDecodeId, "usb matrix set", "usbsource", true)
PROTOCOL_ROUTING_FN(Protocol_client_usb_matrix_setDecodeId_v2, "usb matrix set v2", "usbsource", true)
#undef PROTOCOL_ROUTING_FN

int32_t Protocol_client_setEncodeEdidIndex(PROTOCOL_CLIENT_S* c, int32_t encoderId, int32_t edidIndex) {
  // Sends {"txedid":{"edidindex":n}}, which the device's EdidNumber reads.
  return SendOnly(
      c, "edid index set", encoderId,
      [](cJSON* root, int32_t v) { cJSON_AddNumberToObject(cJSON_AddObjectToObject(root, "txedid"), "edidindex", v); },
      edidIndex, false, false);
}

int32_t Protocol_client_setRxPermission(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t permission) {
  return SendOnly(
      c, "config set rx permission", decoderId,
      [](cJSON* root, int32_t v) { cJSON_AddNumberToObject(root, "permission", v); }, permission, false, false);
}

int32_t Protocol_client_setRxScale(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t scale) {
  return SendOnly(
      c, "config set rx scale", decoderId, [](cJSON* root, int32_t v) { cJSON_AddNumberToObject(root, "scale", v); },
      scale, false, false);
}

int32_t Protocol_client_setRxId(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t newId) {
  // Adds "id" as a top-level JSON number; the test sends decoder 5 the new id 9 and finds "id":9.
  return SendOnly(
      c, "config set rxid", decoderId, [](cJSON* root, int32_t v) { cJSON_AddNumberToObject(root, "id", v); }, newId,
      false, false);
}

int32_t Protocol_client_copyEdid(PROTOCOL_CLIENT_S* c, int32_t encoderId, int32_t decoderId) {
  // Sends encoder encoderId the member {"txedid":{"rxid":decoderId}}, which the device's
  // EdidNumber passes to its copy operation.
  return SendOnly(
      c, "edid copy", encoderId,
      [](cJSON* root, int32_t v) { cJSON_AddNumberToObject(cJSON_AddObjectToObject(root, "txedid"), "rxid", v); },
      decoderId, false, false);
}

int32_t Protocol_client_setTxId(PROTOCOL_CLIENT_S* c, int32_t encoderId, int32_t newId) {
  return SendOnly(
      c, "config set txid", encoderId, [](cJSON* root, int32_t v) { cJSON_AddNumberToObject(root, "id", v); }, newId,
      false, false);
}

int32_t Protocol_client_getDecodeEdid(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t timeoutMs, char* out,
                                      std::size_t outCap) {
  // Checked before any request is sent; out needs room for at least the terminator.
  if (out == nullptr || outCap == 0) return -1;
  std::string answer;
  if (Exchange(c, "edid get", std::to_string(decoderId), timeoutMs, &answer) != 0) return -1;
  cJSON* root = cJSON_Parse(answer.c_str());
  if (root == nullptr) {
    MAIN_LOG("[%s]: cJSON_Parse err!\n");
    return -1;
  }
  int32_t ret = -1;
  const cJSON* rx = cJSON_GetObjectItemCaseSensitive(root, "rxedid");
  const cJSON* edid = cJSON_IsObject(rx) ? cJSON_GetObjectItemCaseSensitive(rx, "edid") : nullptr;
  if (!cJSON_IsObject(rx)) {
    MAIN_LOG("[%s]: get rxedid err!\n");
  } else if (!cJSON_IsString(edid)) {
    MAIN_LOG("[%s]: get edid err!\n");
  } else if (std::strlen(edid->valuestring) >= outCap) {
    MAIN_LOG("[%s]: edid text of %d characters does not fit, refused\n", static_cast<int>(std::strlen(edid->valuestring)));
  } else {
    std::memcpy(out, edid->valuestring, std::strlen(edid->valuestring) + 1);
    ret = 0;
  }
  cJSON_Delete(root);
  return ret;
}

int32_t Protocol_client_getstream(PROTOCOL_CLIENT_S* c, const char* targetId, int32_t timeoutMs,
                                  PROTOCOL_STREAM_INFO_S* out) {
  if (out == nullptr || targetId == nullptr) return -1;
  std::string answer;
  if (Exchange(c, "stream get", targetId, timeoutMs, &answer) != 0) return -1;
  cJSON* root = cJSON_Parse(answer.c_str());
  if (root == nullptr) {
    MAIN_LOG("[%s]: cJSON_Parse err!\n");
    return -1;
  }
  const cJSON* arr = cJSON_GetObjectItemCaseSensitive(root, "stream");
  if (!cJSON_IsArray(arr)) {
    MAIN_LOG("[%s]: get device err!\n");
    cJSON_Delete(root);
    return -1;
  }
  // Filled locally and copied to *out only on success, so *out stays untouched on any failure.
  PROTOCOL_STREAM_INFO_S rec{};
  int32_t ret = 0;
  const int count = cJSON_GetArraySize(arr);
  // Items beyond PROTOCOL_STREAM_INFO_MAX are not read. The first malformed item among those read
  // fails the whole answer.
  for (int i = 0; i < count && i < PROTOCOL_STREAM_INFO_MAX; ++i) {
    const cJSON* item = cJSON_GetArrayItem(arr, i);
    if (!cJSON_IsObject(item)) {
      MAIN_LOG("[%s]: get ArrayItem(%d) err!\n", i);
      ret = -1;
      break;
    }
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(item, "status");
    const cJSON* url = cJSON_GetObjectItemCaseSensitive(item, "url");
    auto& s = rec.astStream[i];
    if (!cJSON_IsString(status) || !cJSON_IsString(url) || ReadDecimal(item, "width", &s.s32Width) != 0 ||
        ReadDecimal(item, "height", &s.s32Height) != 0 || ReadDecimal(item, "vsync", &s.s32Vsync) != 0) {
      MAIN_LOG("[%s]: get status err!\n");
      ret = -1;
      break;
    }
    // Only the exact text "true" counts as enabled.
    s.bStatus = std::strcmp(status->valuestring, "true") == 0 ? 1 : 0;
    // The test expects a 200-character URL to come back as 127 characters, fitted with its
    // terminator into the 128-byte field.
    Protocol_Copy(s.azUrl, url->valuestring);
    // Grows only as each item is accepted; an answer with six streams gives 4.
    rec.s32Count = i + 1;
  }
  if (ret == 0 && count > PROTOCOL_STREAM_INFO_MAX) {
    MAIN_LOG("[%s]: %d streams, the first %d kept\n", count, PROTOCOL_STREAM_INFO_MAX);
  }
  cJSON_Delete(root);
  if (ret == 0) *out = rec;
  return ret;
}
