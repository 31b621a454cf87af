// The web command API: one JSON request in, one answer out.
#include "web/web_api.h"

#include <cjson/cJSON.h>
#include <mbedtls/base64.h>
#include <unistd.h>

#include <sys/sysinfo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "Protocol/protocol_main.h"
#include "Protocol/protocol_server.h"
#include "config/config.h"
#include "config/settings.h"
#include "upgrade/identity.h"
#include "core/log.h"
#include "relay/ir_send.h"
#include "core/records.h"
#include "hdmi/avsource.h"
#include "hdmi/edid.h"
#include "librtsp/src/main_rtspserver.h"
#include "librtsp/src/rtsp/rtsp_media.h"
#include "media/audio.h"
#include "media/encoder_change.h"
#include "media/frame_sink.h"
#include "media/media.h"
#include "media/media_signal.h"
#include "media/stream_meter.h"
#include "net/dhcp_client.h"
#include "config/default_ip.h"
#include "net/net_addr.h"
#include "panel/wdt.h"
#include "platform/mi_snr.h"
#include "serial/serial_settings.h"
#include "upgrade/upgrade_flow.h"
#include "web/web_password.h"

// The web account in memory: the user name compared by AccountCheck and the stored password hash
// it checks against. MAIN_Web_AuthInit fills it from the configuration, and the modify commands
// update it together with the stored copy.
MAIN_WEB_AUTH_ATTR_S g_stMainWebAuthAttr{};
// Set to 1 by a successful AccountCheck; "get network" reports it under "username".
std::atomic<int32_t> g_s32WebLogin{0};

namespace {

// Bit rates in kbps that the index commands use: index 2 stands for 8192 kbps, and "get video"
// turns a stored rate back into its index.
constexpr std::array<uint32_t, 5> kBitrates = {1024, 4096, 8192, 16384, 20480};

// Ports the device serves itself; the web server may not take them.
constexpr std::array<int32_t, 11> kDevicePorts = {554, 5888, 6752, 6753, 6888, 7888, 7889, 7890, 8002, 8003, 0};

// The action to run once the current answer has been sent. MAIN_Webserver_DataProc clears it at
// the start of every request, and MAIN_Webserver_TakeAfterAnswer reads and clears it in one step.
std::atomic<int> s_afterAnswer{static_cast<int>(WebAfterAnswer::kNone)};

// Used when no other handler is set: a reboot goes through the watchdog, and a factory reset
// through MAIN_FACTORY_RESET.
void DefaultAfterAnswer(WebAfterAnswer action) {
  if (action == WebAfterAnswer::kReboot) WdtReboot();
  if (action == WebAfterAnswer::kFactoryReset) MAIN_FACTORY_RESET();
}
// Kept atomic so it can be replaced while requests are being answered;
// MAIN_Webserver_SetAfterAnswerFn(nullptr) puts DefaultAfterAnswer back.
std::atomic<WebAfterAnswerFn> s_afterAnswerFn{DefaultAfterAnswer};

// A text from outside as it may appear in the log: printable characters only, bounded.
std::string LogText(std::string_view text) {
  std::string out;
  // Only the first 64 characters are kept, and each non-printable byte becomes '?'. For example,
  // "ab\ncd" is logged as "ab?cd".
  for (char c : text.substr(0, 64)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return out;
}

void Save() {
  // A failed write is only logged. The answer, which callers usually set before calling Save,
  // still reports success.
  if (MAIN_CONFIG_Update() != 0) MAIN_LOG("[%s]: MAIN_CONFIG_Update failed!\n");
}

// Lets Json free the whole cJSON tree on every return path, including the early refusals.
struct JsonDeleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// One request being answered.
struct Call {
  // The parsed request, owned by MAIN_Webserver_DataProc's Json and alive for the whole call.
  const cJSON* req;
  // The command name from kCommands rather than from the request, so it outlives the request tree.
  const char* cmd;
  // The answer object; commands add members to it, and DataProc prints and frees it.
  cJSON* ans;
  bool plain = false;       // "getinfo": the answer is `text`
  // The whole answer when `plain` is set; it is written as it is, without JSON around it.
  std::string text;

  // Returns false, and leaves *out as it was, when the member is absent or not a number. This is
  // why callers set defaults before calling it.
  bool Int(const char* name, int32_t* out) const {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(req, name);
    if (!cJSON_IsNumber(item)) return false;
    *out = item->valueint;
    return true;
  }
  // The view points into the request tree, so it must not be used after the Call ends.
  bool Str(const char* name, std::string_view* out) const {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(req, name);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    *out = item->valuestring;
    return true;
  }
  void Num(const char* name, double v) const { cJSON_AddNumberToObject(ans, name, v); }
  void Text(const char* name, const char* v) const { cJSON_AddStringToObject(ans, name, v); }
  // "result"; a refusal is logged and nothing is saved.
  void Result(bool ok, int line) const {
    Num("result", ok ? 1 : 0);
    // The `line` argument is the caller's line, passed in through RESULT.
    if (!ok) MAIN_LOG("[%s]: [%s,%d]: command_name=%s,result=0,return\n", "MAIN_Webserver_DataProc", line, cmd);
  }
};

// Passes the caller's line number, so each refusal in the log points at the check that refused.
#define RESULT(call, ok) (call).Result((ok), __LINE__)

// --- account ---------------------------------------------------------------------------------

// Decodes a base64 text of at most 31 characters into `out` (32 bytes, terminated).
bool DecodeAccountText(std::string_view text, char (&out)[32]) {
  // Clears the buffer first, so every false return leaves an empty text.
  std::memset(out, 0, sizeof out);
  // Base64 comes in groups of 4 characters; any other length is refused before decoding.
  if (text.size() % 4 != 0) return false;
  size_t len = 0;
  // The limit is 31 bytes, which leaves room for the terminator. A 40-character text decodes to at
  // most 30 bytes and fits, while a longer one can make the decoder fail for lack of room.
  if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(out), sizeof out - 1, &len,
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 0) {
    // Wipes whatever the decoder wrote before it failed, so a half-decoded password is not left in
    // the buffer.
    std::memset(out, 0, sizeof out);
    return false;
  }
  out[len] = '\0';
  // A NUL inside would make the text compare as something shorter.
  return std::strlen(out) == len;
}

bool SameText(const char* a, const char* b) {
  const size_t la = std::strlen(a), lb = std::strlen(b);
  // A difference in length counts as a mismatch from the start, so the loop never needs to stop
  // early.
  unsigned diff = la == lb ? 0u : 1u;
  // Runs over the longer length and reads the shorter text as 0 past its end. It takes the same
  // steps wherever the first differing byte lies.
  for (size_t i = 0; i < std::max(la, lb); ++i) {
    diff |= static_cast<unsigned char>(i < la ? a[i] : 0) ^ static_cast<unsigned char>(i < lb ? b[i] : 0);
  }
  return diff == 0;
}

// The account check of "login", "logout" and "modify password". The user is logged; a
// password never is.
bool AccountCheck(const Call& c) {
  std::string_view user, password;
  // Both "user" and "password" must be strings; they arrive base64-coded.
  if (!c.Str("user", &user) || !c.Str("password", &password)) return false;
  MAIN_LOG("[%s]: user:%s\n", LogText(user).c_str());
  // Refuses wrongly sized texts before anything is decoded.
  if (user.size() % 4 != 0 || password.size() % 4 != 0) return false;
  char u[32], p[32];
  if (!DecodeAccountText(user, u) || !DecodeAccountText(password, p)) return false;
  // Logs the decoded user, again bounded and filtered through LogText.
  MAIN_LOG("[%s]: user:%s\n", LogText(u).c_str());
  const bool userOk = SameText(u, g_stMainWebAuthAttr.azUser);
  // The password check comes first in the && expression, so it runs even when the user name is
  // wrong.
  const bool ok = MAIN_Password_Check(g_stMainWebAuthAttr.azPsw, p) && userOk;
  // Wipes the decoded password from the stack as soon as it has been checked.
  std::memset(p, 0, sizeof p);
  // Only a successful check sets the login flag.
  if (ok) g_s32WebLogin.store(1);
  return ok;
}

// Answers "result" 1 or 0 from the account check alone.
void CmdLogin(Call& c) { RESULT(c, AccountCheck(c)); }

// Needs the current user and password to pass, and "newpassword" to equal "makesure". The two are
// compared in their base64 form, before decoding.
void CmdModifyPassword(Call& c) {
  if (!AccountCheck(c)) return RESULT(c, false);
  std::string_view newpw, makesure;
  if (!c.Str("newpassword", &newpw) || !c.Str("makesure", &makesure)) return RESULT(c, false);
  if (newpw != makesure) return RESULT(c, false);
  char p[32];
  // A password is plain text: no control characters or double quotes.
  const bool plain = DecodeAccountText(newpw, p) && MAIN_CONFIG_TextStorable(p);
  // Stores only a hash of the new password. An empty hash counts as a failure, and the old
  // password stays in force.
  const std::string stored = plain ? MAIN_Password_Hash(p) : "";
  std::memset(p, 0, sizeof p);
  if (stored.empty()) return RESULT(c, false);
  // Updates the in-memory copy that AccountCheck uses, then the configuration text that is saved.
  MAIN_CopyString(g_stMainWebAuthAttr.azPsw, stored);
  CONFIG_SetMiscText(&MISC_ATTR_S::azWebPsw, stored);
  // The answer is set before Save, so a failed write is only logged.
  RESULT(c, true);
  Save();
}

// The new name is taken as plain text, not base64 like login's "user". A login after this call
// therefore has to send the base64 of this text.
void CmdModifyUsername(Call& c) {
  std::string_view name;
  // The name must be non-empty, fit azUser with its terminator, and be storable text.
  if (!c.Str("username", &name) || name.empty() || name.size() > sizeof g_stMainWebAuthAttr.azUser - 1 ||
      !MAIN_CONFIG_TextStorable(name)) {
    return RESULT(c, false);
  }
  RESULT(c, true);
  // Saving the same name again changes nothing and writes nothing.
  if (name != g_stMainWebAuthAttr.azUser) {
    MAIN_CopyString(g_stMainWebAuthAttr.azUser, name);
    CONFIG_SetMiscText(&MISC_ATTR_S::azWebUser, name);
    Save();
  }
}

// Reports the user name as plain text, without base64.
void CmdGetUser(Call& c) { c.Text("username", g_stMainWebAuthAttr.azUser); }

// --- status and network ----------------------------------------------------------------------

struct Addrs {
  // Fixed-size copies, so they can be used after the configuration lock is released.
  char ip[32], mask[32], gw[32], mac[48];
};
// Copies all four addresses under the configuration lock, so they come from one moment and not
// from the middle of a network change.
Addrs AddrsInUse() {
  Addrs a{};
  const NET_CONFIG_S& n = g_stMainServerAttr.stNetServer.stConifg;
  std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
  MAIN_CopyString(a.ip, n.azHostIP);
  MAIN_CopyString(a.mask, n.azNetmask);
  MAIN_CopyString(a.gw, n.azGateway);
  MAIN_CopyString(a.mac, n.azMac);
  return a;
}

void CmdGetStatus(Call& c) {
  const Addrs a = AddrsInUse();
  // "V%sV%d" of the firmware version and the board version, cut to 15 characters.
  std::string version = "V" + MAIN_IdentityText().version + "V" + std::to_string(g_board_version.load());
  // Cut to 15 characters; longer version texts lose their tail.
  version.resize(std::min<size_t>(version.size(), 15));
  c.Num("power", 1);
  c.Text("model", "KTR-A4600MTX");
  c.Text("version", version.c_str());
  c.Text("ipaddress", a.ip);
  c.Text("subnet", a.mask);
  c.Text("gateway", a.gw);
  c.Text("macaddress", a.mac);
}

// The board's own model and firmware version, as discovery reports them ("get status" keeps
// the product line's model text and the combined version text its old peers read).
void CmdGetIdentity(Call& c) {
  // Reads the identity texts once, so model and version come from the same snapshot.
  const DEVICE_IDENTITY_TEXT_S id = MAIN_IdentityText();
  c.Text("model", id.model.c_str());
  c.Text("version", id.version.c_str());
  c.Num("boardversion", g_board_version.load());
  c.Text("chip", MAIN_BoardName(g_enBoardType.load()));
}

// What an installer checks at a glance, from what the device runs: the HDMI input, each
// stream (state, coding, size, set and delivered bit rate, RTSP sessions, address), the
// multicast group, alias, ID and uptime. Kept within one answer of the pipe (2047 bytes) for
// the longest alias and addresses.
void CmdGetLiveStatus(Call& c) {
  // Whether video capture is running. Without it the input shows no details and every stream shows
  // "no signal".
  const bool captured = MAIN_Word(g_stMainServerAttr.bViCapStart).load() == 1;
  // The controllers' stream list: the same state, addresses and alias as "stream get".
  PROTOCOL_STREAM_LIST_S list{};
  // The same list the control protocol answers "stream get" with. nullptr stands in for the
  // protocol session.
  Main_Protocolserver_ongetStream(nullptr, &list);

  struct sysinfo si {};
  // Uptime in seconds, or 0 when sysinfo fails.
  c.Num("uptime", sysinfo(&si) == 0 ? static_cast<double>(si.uptime) : 0);
  // The alias is taken from the first entry of the stream list.
  c.Text("alias", list.astStream[0].azAlias);
  c.Num("localid", list.s32Id);
  {
    char deviceId[32];
    // The device ID is copied under the configuration lock before it goes into the answer.
    std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
    MAIN_CopyString(deviceId, g_stConfigAttr.stDevAttr.azDeviceId);
    c.Text("deviceid", deviceId);
  }

  cJSON* in = cJSON_AddObjectToObject(c.ans, "input");
  cJSON_AddNumberToObject(in, "signal", captured ? 1 : 0);
  // The timing, size and audio details are added only while capture runs.
  if (captured) {
    MI_SNR_CustVideoInfo_t info{};
    // If the sensor info cannot be read, "input" keeps only "signal", "hdcp" and "audio".
    if (Media_SNR_GetVideoInfo(&info) == 0) {
      char timing[32];
      Protocol_TimingText(info.u16VideoWidth, info.u16VideoHeight, info.u8VideoFps, info.u16Interlace, 0, timing,
                          sizeof timing);
      cJSON_AddStringToObject(in, "timing", timing);
      cJSON_AddNumberToObject(in, "width", info.u16VideoWidth);
      cJSON_AddNumberToObject(in, "height", info.u16VideoHeight);
      cJSON_AddNumberToObject(in, "fps", info.u8VideoFps);
      cJSON_AddNumberToObject(in, "interlaced", info.u16Interlace != 0 ? 1 : 0);
    }
    // Only state 1 is shown as HDCP 1.4; any other state is shown as "NONE".
    cJSON_AddStringToObject(in, "hdcp", g_hdcp_state.load() == 1 ? "HDCP 1.4" : "NONE");
    // The sample rate the audio runs at; 0 without audio in the signal.
    const int32_t sample = MAIN_Word(g_stMainServerAttr.enSample).load();
    cJSON_AddNumberToObject(in, "audio", sample == MEDIA_NO_AUDIO_SAMPLE ? 0 : sample);
  }

  const MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  // Index 0 of these arrays is the main stream and index 1 the sub stream, in the same order as
  // list.astStream.
  const MEDIA_VENC_ATTR_S* venc[2] = {&m.stMainVencAttr, &m.stSubVencAttr};
  const STREAM_ATTR_S* set[2] = {&g_stConfigAttr.stMainAttr, &g_stConfigAttr.stSubAttr};
  MAIN_RTSP_STREAM_S* rtsp[2] = {&g_stRtspMainStream, &g_stRtspSubStream};
  const char* names[2] = {"main", "sub"};
  cJSON* streams = cJSON_AddArrayToObject(c.ans, "streams");
  for (int i = 0; i < 2; ++i) {
    const PROTOCOL_STREAM_S& ps = list.astStream[i];
    const bool published = MAIN_Word(rtsp[i]->bStart).load() == 1;
    // The first condition that holds wins: no capture gives "no signal", a disabled stream gives
    // "no video", and after that the RTSP start flag decides between "streaming" and "stopped".
    const char* state = !captured ? "no signal" : (ps.bEnable == 0 ? "no video" : (published ? "streaming" : "stopped"));
    const int32_t rc = MAIN_Load(venc[i]->enRcMode);
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "name", names[i]);
    cJSON_AddStringToObject(o, "state", state);
    // Any coding other than H.264 is reported as H.265.
    cJSON_AddStringToObject(o, "codec", MAIN_Load(venc[i]->enType) == MEDIA_VENC_H264 ? "H.264" : "H.265");
    cJSON_AddNumberToObject(o, "width", MAIN_Load(venc[i]->u32Width));
    cJSON_AddNumberToObject(o, "height", MAIN_Load(venc[i]->u32Height));
    cJSON_AddNumberToObject(o, "fps", MAIN_Load(venc[i]->u32FrameRate));
    // Any mode other than CBR, VBR or FIXQP is reported as AVBR.
    cJSON_AddStringToObject(o, "ratecontrol", rc == MEDIA_RC_CBR ? "CBR" : (rc == MEDIA_RC_VBR ? "VBR" : (rc == MEDIA_RC_FIXQP ? "FIXQP" : "AVBR")));
    cJSON_AddNumberToObject(o, "setkbps", MAIN_Load(set[i]->u32Videobitrate));
    // The measured bit rate is shown only while capture runs; otherwise it is 0.
    cJSON_AddNumberToObject(o, "kbps", captured ? MEDIA_StreamMeter_Kbps(i) : 0);
    // Sessions are counted only for a published stream. A negative count is reported as 0.
    const int32_t players = published ? MAIN_RtspServer_GetStreamInfo(&g_stRtspServer, rtsp[i]) : 0;
    cJSON_AddNumberToObject(o, "players", players > 0 ? players : 0);
    cJSON_AddStringToObject(o, "url", ps.azUrl);
    cJSON_AddItemToArray(streams, o);
  }
  // Players that ask for multicast get the group of the device's address (third and fourth
  // octet) on the same RTSP addresses.
  const Addrs a = AddrsInUse();
  char group[24];
  // "multicast" is added only when a group can be derived from the address in use.
  if (rtsp_media_multicast_group(a.ip, group, sizeof group)) c.Text("multicast", group);
}

void CmdGetNetwork(Call& c) {
  const Addrs a = AddrsInUse();
  // "power" is always 1.
  c.Num("power", 1);
  // The mode the device runs in, not the stored one.
  c.Num("dhcp", MAIN_Dhcpclient_Mode(&g_stMainServerAttr.stNetServer.stDhcp));
  c.Text("ipaddress", a.ip);
  c.Text("subnet", a.mask);
  c.Text("gateway", a.gw);
  // The HTTP port the web server runs on at present.
  c.Num("tcpport", MAIN_Word(g_stMainServerAttr.stNetServer.stConifg.s32HttpPort).load());
  c.Text("macaddress", a.mac);
  // Reports the login flag, not a name.
  c.Num("username", g_s32WebLogin.load());
}

// An HTTP port the web server can take: 1-65535 and none the device serves itself (443 while
// HTTPS is on).
bool HttpPortAllowed(int32_t port) {
  // Example: 8080 passes, 554 fails because the device serves it, and 443 fails only while HTTPS
  // is on.
  if (port < 1 || port > 65535) return false;
  if (std::find(kDevicePorts.begin(), kDevicePorts.end(), port) != kDevicePorts.end()) return false;
  if (port == 443 && g_stConfigAttr.stMiscAttr.bHttps != 0) return false;
  return true;
}

// Checks in a fixed order: addresses first, then the port. Both refusals call Net_CancelChange and
// report 0 before anything is changed.
void ApplyNetwork(Call& c, int32_t dhcp, const char* ip, const char* mask, const char* gw, int32_t port) {
  MAIN_LOG("[%s]: tmp_enDHCP=%d\n", dhcp);
  MAIN_LOG("[%s]: tmp_azIP=%s\n", ip);
  MAIN_LOG("[%s]: tmp_azMASK=%s\n", mask);
  MAIN_LOG("[%s]: tmp_azGateway=%s\n", gw);
  MAIN_LOG("[%s]: tmp_s32Port=%d\n", port);
  if (checkIPMASKGW(ip, mask, gw) != 0) {
    Net_CancelChange();
    return RESULT(c, false);
  }
  const Addrs now = AddrsInUse();
  NET_CHANGE_REQ_S req{};
  req.enDHCP = dhcp;
  // A new address is requested only when the address, mask or gateway differs from the one in use.
  req.bSetIP = std::strcmp(ip, now.ip) != 0 || std::strcmp(mask, now.mask) != 0 || std::strcmp(gw, now.gw) != 0;
  MAIN_CopyString(req.azIP, ip);
  MAIN_CopyString(req.azMask, mask);
  MAIN_CopyString(req.azGateway, gw);
  MAIN_LOG("[%s]: g_WebSetIP=%d\n", req.bSetIP);
  if (!HttpPortAllowed(port)) {
    MAIN_LOG("[%s]: Http port(%d) err!\n", port);
    Net_CancelChange();
    return RESULT(c, false);
  }
  // Net_SetHttpPort returning 1 is what makes the configuration get saved at the end.
  const bool save = Net_SetHttpPort(port) == 1;
  // The answer is set before the change is handed over, so it reports acceptance and not the
  // outcome of the change.
  RESULT(c, true);
  // Only static mode records the given addresses as the static ones.
  if (dhcp == 0) Net_NoteStaticAddrs(ip, mask, gw);
  // The network worker applies the change, handed over as one record.
  Net_RequestChange(req);
  // The save follows the request, so the stored port matches what was requested.
  if (save) Save();
}

void CmdSetNetwork(Call& c) {
  int32_t dhcp = 0, port = 0;
  std::string_view ip, mask, gw;
  // All five members are required, and they must have the right JSON types.
  if (!c.Int("dhcp", &dhcp) || !c.Str("ipaddress", &ip) || !c.Str("subnet", &mask) || !c.Str("gateway", &gw) ||
      !c.Int("tcpport", &port)) {
    return RESULT(c, false);
  }
  // Bounded copies give the address checks and logs terminated C texts.
  char tip[32], tmask[32], tgw[32];
  MAIN_CopyString(tip, ip);
  MAIN_CopyString(tmask, mask);
  MAIN_CopyString(tgw, gw);
  MAIN_LOG("[%s]: json_dhcp->valueint=%d\n", dhcp);
  MAIN_LOG("[%s]: json_ip->valuestring=%s\n", LogText(tip).c_str());
  MAIN_LOG("[%s]: json_subnet->valuestring=%s\n", LogText(tmask).c_str());
  MAIN_LOG("[%s]: json_gateway->valuestring=%s\n", LogText(tgw).c_str());
  MAIN_LOG("[%s]: json_tcpport->valueint=%d\n", port);
  // Only 0 (static) and 1 (DHCP) are accepted.
  if (dhcp != 0 && dhcp != 1) return RESULT(c, false);
  ApplyNetwork(c, dhcp, tip, tmask, tgw, port);
}

void CmdSetDefaultsNetwork(Call& c) {
  char ip[32] = {};
  // The default address comes from the device's MAC.
  getDefaultIp(ip, g_stMainServerAttr.azMac);
  // HTTPS is switched off and saved before the change. This is done even if ApplyNetwork then
  // refuses.
  CONFIG_SetMiscWord(&MISC_ATTR_S::bHttps, 0);
  Save();
  // DHCP on, with fixed fallback mask and gateway, on port 80.
  ApplyNetwork(c, 1, ip, "255.255.0.0", "169.254.100.1", 80);
}

// --- encoder channels ------------------------------------------------------------------------

int32_t ChnOf(bool sub) { return sub ? MEDIA_ENC_SUB : MEDIA_ENC_MAIN; }

// Makes `want` the stream's setting through the encoder change. A value outside the device's
// limits is refused before anything is stored, and the answer names the request member that
// carried it ("field") with the allowed range; an encoder that refuses the change leaves the
// old setting in place. Returns whether the change was taken.
bool ChangeStream(Call& c, bool sub, const STREAM_ATTR_S& want, const char* member, int line) {
  // MEDIA_EncChange sets `field` to the field it refused.
  MEDIA_ENC_FIELD_E field = MEDIA_FIELD_NONE;
  const int32_t ret = MEDIA_EncChange(ChnOf(sub), want, &field);
  if (ret == MEDIA_ENC_REFUSED) {
    c.Text("field", member);
    int64_t lo = 0, hi = 0;
    // "min" and "max" are added only for a field that has a range. "field" always names the
    // request member, not the encoder's field.
    if (MEDIA_EncFieldRange(sub, field, &lo, &hi)) {
      c.Num("min", static_cast<double>(lo));
      c.Num("max", static_cast<double>(hi));
    }
  }
  // Any result other than MEDIA_ENC_OK, refused or otherwise, answers 0.
  c.Result(ret == MEDIA_ENC_OK, line);
  return ret == MEDIA_ENC_OK;
}

// A refusal that names the member and, where it has one, the member's range.
void RefuseMember(Call& c, const char* member, int64_t lo, int64_t hi, int line) {
  // Always adds a range; members without one pass 0 and 0.
  c.Text("field", member);
  c.Num("min", static_cast<double>(lo));
  c.Num("max", static_cast<double>(hi));
  c.Result(false, line);
}

int32_t BitrateIndex(uint32_t kbps, int32_t missing) {
  const auto it = std::find(kBitrates.begin(), kBitrates.end(), kbps);
  // Stored rates that are not in the table give `missing`: 8192 gives 2, while 5000 gives 0 for
  // main and 2 for sub.
  return it == kBitrates.end() ? missing : static_cast<int32_t>(it - kBitrates.begin());
}

void CmdGetVideo(Call& c) {
  const MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  c.Num("power", 1);
  // The coding is reported as 1 for H.264 and 2 for anything else.
  c.Num("maindectype", MAIN_Load(m.stMainVencAttr.enType) == MEDIA_VENC_H264 ? 1 : 2);
  c.Num("mainwidth", MAIN_Load(m.stMainVencAttr.u32Width));
  c.Num("mainheight", MAIN_Load(m.stMainVencAttr.u32Height));
  // The main stream falls back to index 0 and the sub stream to index 2.
  c.Num("mainbitrate", BitrateIndex(MAIN_Load(g_stConfigAttr.stMainAttr.u32Videobitrate), 0));
  c.Num("mainaudiocodec", MAIN_Load(g_stConfigAttr.stMainAttr.u32Audiocodec));
  c.Num("subdectype", MAIN_Load(m.stSubVencAttr.enType) == MEDIA_VENC_H264 ? 1 : 2);
  c.Num("subaudiocodec", MAIN_Load(g_stConfigAttr.stSubAttr.u32Audiocodec));
  c.Num("subwidth", MAIN_Load(m.stSubVencAttr.u32Width));
  c.Num("subheight", MAIN_Load(m.stSubVencAttr.u32Height));
  c.Num("subbitrate", BitrateIndex(MAIN_Load(g_stConfigAttr.stSubAttr.u32Videobitrate), 2));
  // The bit rates themselves, for pages that take any value within the limits.
  c.Num("mainkbps", MAIN_Load(g_stConfigAttr.stMainAttr.u32Videobitrate));
  c.Num("subkbps", MAIN_Load(g_stConfigAttr.stSubAttr.u32Videobitrate));
  // The device ID, the same value "get local id" answers with.
  c.Num("localid", g_stConfigAttr.stManual.s32ID);
  c.Num("audiomode", MAIN_Load(g_stConfigAttr.stMainAttr.u32Audioinput));
}

// "maindectype" / "subdectype": 1 H.264, 2 H.265.
void SetDecType(Call& c, bool sub, const char* member) {
  int32_t v = 0;
  if (!c.Int(member, &v)) return RESULT(c, false);
  // Values other than 1 and 2 are refused with the range 1..2.
  if (v != 1 && v != 2) return RefuseMember(c, member, 1, 2, __LINE__);
  const int32_t codec = v == 1 ? MEDIA_VENC_H264 : MEDIA_VENC_H265;
  const MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  // Asking for the coding already in use answers 1 without touching the encoder.
  if (MAIN_Load((sub ? m.stSubVencAttr : m.stMainVencAttr).enType) == codec) return RESULT(c, true);
  // Starts from the current setting, so only the coding changes.
  STREAM_ATTR_S want = MEDIA_EncSetting(ChnOf(sub));
  want.u32Enctype = static_cast<uint32_t>(codec);
  ChangeStream(c, sub, want, member, __LINE__);
}

void SetBitrate(Call& c, bool sub, uint32_t kbps, const char* member) {
  // Changes only the bit rate; the other stream settings stay as they are.
  STREAM_ATTR_S want = MEDIA_EncSetting(ChnOf(sub));
  want.u32Videobitrate = kbps;
  ChangeStream(c, sub, want, member, __LINE__);
}

void SetBitrateIndex(Call& c, bool sub, const char* member) {
  int32_t idx = -1;
  if (!c.Int(member, &idx)) return RESULT(c, false);
  // The highest valid index, 4 for five entries.
  const int32_t top = static_cast<int32_t>(kBitrates.size()) - 1;
  if (idx < 0 || idx > top ||
      !MEDIA_EncValueAllowed(sub, MEDIA_FIELD_BITRATE, kBitrates[static_cast<size_t>(idx)])) {
    // The sub stream takes only the entries within its own limit.
    MAIN_LOG("[%s]: illegal,json_mainbitrate->valueint=%d\n", idx);
    // Steps down from the top entry until one is allowed. If the sub stream allowed up to 8192,
    // the refusal would carry 0..2.
    int32_t last = top;
    while (last > 0 && !MEDIA_EncValueAllowed(sub, MEDIA_FIELD_BITRATE, kBitrates[static_cast<size_t>(last)])) --last;
    return RefuseMember(c, member, 0, last, __LINE__);
  }
  // The index has been checked, so it is used here unchecked to look up the rate.
  SetBitrate(c, sub, kBitrates[static_cast<size_t>(idx)], member);
}

void SetFreeBitrate(Call& c, bool sub, const char* member, const char* illegal) {
  int32_t v = 0;
  if (!c.Int(member, &v)) return RESULT(c, false);
  // An out-of-limit value is only logged here. It is still handed on, and the encoder change's
  // refusal answers with the field and its range.
  if (!MEDIA_EncValueAllowed(sub, MEDIA_FIELD_BITRATE, v)) MAIN_LOG(illegal, v);
  SetBitrate(c, sub, static_cast<uint32_t>(v), member);
}

void CmdSetVideoMainBitrate(Call& c) {
  SetFreeBitrate(c, false, "mainbitrate", "[%s]: illegal,json_mainbitrate->valueint=%d\n");
}

void CmdSetVideoSubBitrate(Call& c) {
  SetFreeBitrate(c, true, "subbitrate", "[%s]: illegal,json_subbitrate->valueint=%d\n");
}

// The settings pages' one save of a stream: {"stream": "main" or "sub", then any of "dectype"
// (1 H.264, 2 H.265), "kbps", "audiocodec" (0 PCM, 1 AAC), "audioenable" (0, 1), for the sub
// stream "width" and "height", for the main stream "audioinput" (1 HDMI, 2 analog)}. The values
// are checked together and applied as one change, so a save takes effect whole or not at all;
// a refusal names the member ("field") and its range.
void CmdSetVideoStream(Call& c) {
  std::string_view stream;
  // "stream" must be exactly "main" or "sub".
  if (!c.Str("stream", &stream) || (stream != "main" && stream != "sub")) return RESULT(c, false);
  const bool sub = stream == "sub";
  // Members left out of the request keep the stream's current values.
  STREAM_ATTR_S want = MEDIA_EncSetting(ChnOf(sub));
  // Ties each request member to its encoder field and to the slot in `want` it fills.
  struct Member {
    const char* name;
    MEDIA_ENC_FIELD_E field;
    uint32_t* value;
  };
  const Member members[] = {{"kbps", MEDIA_FIELD_BITRATE, &want.u32Videobitrate},
                            {"width", MEDIA_FIELD_WIDTH, &want.u32Width},
                            {"height", MEDIA_FIELD_HEIGHT, &want.u32Height},
                            {"audiocodec", MEDIA_FIELD_AUDIOCODEC, &want.u32Audiocodec},
                            {"audioenable", MEDIA_FIELD_AUDIOENABLE, &want.u32Audioenable},
                            {"audioinput", MEDIA_FIELD_AUDIOINPUT, &want.u32Audioinput}};
  // Remembered so that a changed audio input can be selected once the change is accepted.
  const uint32_t inputBefore = want.u32Audioinput;
  int32_t v = 0;
  if (c.Int("dectype", &v)) {
    if (v != 1 && v != 2) return RefuseMember(c, "dectype", 1, 2, __LINE__);
    // "dectype" 1 stores 0 and 2 stores 1 in u32Enctype.
    want.u32Enctype = v == 1 ? 0 : 1;
  }
  for (const Member& m : members) {
    // Absent members are skipped and keep their current values.
    if (!c.Int(m.name, &v)) continue;
    int64_t lo = 0, hi = 0;
    // The main stream's size follows the input; the sub stream's audio input is the main one's.
    if (!MEDIA_EncFieldRange(sub, m.field, &lo, &hi)) return RefuseMember(c, m.name, 0, 0, __LINE__);
    // Refuses the first member outside its allowed values, before anything is changed.
    if (!MEDIA_EncValueAllowed(sub, m.field, v)) return RefuseMember(c, m.name, lo, hi, __LINE__);
    *m.value = static_cast<uint32_t>(v);
  }
  MEDIA_ENC_FIELD_E field = MEDIA_FIELD_NONE;
  // All values go to the encoder in one change, so either all of them take effect or none do.
  const int32_t ret = MEDIA_EncChange(ChnOf(sub), want, &field);
  if (ret == MEDIA_ENC_REFUSED) {
    // Within each value's range, but refused as a whole (a field this save did not send).
    const char* name = MEDIA_EncFieldName(field);
    for (const Member& m : members) {
      if (m.field == field) name = m.name;
    }
    int64_t lo = 0, hi = 0;
    MEDIA_EncFieldRange(sub, field, &lo, &hi);
    return RefuseMember(c, name, lo, hi, __LINE__);
  }
  // Any other failure answers 0 without a field.
  c.Result(ret == MEDIA_ENC_OK, __LINE__);
  // A new audio input is selected as "SetAudioMode" selects it.
  if (ret == MEDIA_ENC_OK && want.u32Audioinput != inputBefore) MAIN_Audio_set(want.u32Audioinput != 1 ? 1 : 0, 1);
}

// The limits the settings pages check before they send.
void CmdGetVideoLimits(Call& c) {
  // The answer holds a "main" object and a "sub" object, such as {"main":{"kbps":[lo,hi]},...}. A
  // field without a range is left out of its object.
  for (const bool sub : {false, true}) {
    cJSON* o = cJSON_AddObjectToObject(c.ans, sub ? "sub" : "main");
    const std::pair<const char*, MEDIA_ENC_FIELD_E> fields[] = {
        {"kbps", MEDIA_FIELD_BITRATE}, {"width", MEDIA_FIELD_WIDTH}, {"height", MEDIA_FIELD_HEIGHT}};
    for (const auto& [name, field] : fields) {
      int64_t lo = 0, hi = 0;
      if (!MEDIA_EncFieldRange(sub, field, &lo, &hi)) continue;
      // Each range is a two-element array, minimum first.
      cJSON* r = cJSON_AddArrayToObject(o, name);
      cJSON_AddItemToArray(r, cJSON_CreateNumber(static_cast<double>(lo)));
      cJSON_AddItemToArray(r, cJSON_CreateNumber(static_cast<double>(hi)));
    }
  }
}

void CmdSetVideoMainResolution(Call& c) {
  int32_t w = 0, h = 0;
  c.Int("mainwidth", &w);
  c.Int("mainheight", &h);
  MAIN_LOG("[%s]: [%s,%d]: u32Width=%u,u32Height=%u\n", __func__, __LINE__, static_cast<unsigned>(w),
           static_cast<unsigned>(h));
  RESULT(c, true);
}

// Both "subwidth" and "subheight" are required.
void CmdSetVideoSubResolution(Call& c) {
  int32_t w = 0, h = 0;
  if (!c.Int("subwidth", &w) || !c.Int("subheight", &h)) return RESULT(c, false);
  MAIN_LOG("[%s]: [%s,%d]: u32Width=%u,u32Height=%u\n", __func__, __LINE__, static_cast<unsigned>(w),
           static_cast<unsigned>(h));
  const MEDIA_VENC_ATTR_S& sub = g_stMainServerAttr.stMainMediaAttr.stSubVencAttr;
  const bool valid = MEDIA_EncValueAllowed(true, MEDIA_FIELD_WIDTH, w) && MEDIA_EncValueAllowed(true, MEDIA_FIELD_HEIGHT, h);
  // A valid size equal to the current one answers 1 without an encoder change.
  if (valid && MAIN_Load(sub.u32Width) == static_cast<uint32_t>(w) && MAIN_Load(sub.u32Height) == static_cast<uint32_t>(h)) {
    return RESULT(c, true);
  }
  if (!valid) {
    // Names the width when the width is not allowed; otherwise the height is the one at fault.
    const MEDIA_ENC_FIELD_E field = MEDIA_EncValueAllowed(true, MEDIA_FIELD_WIDTH, w) ? MEDIA_FIELD_HEIGHT : MEDIA_FIELD_WIDTH;
    int64_t lo = 0, hi = 0;
    MEDIA_EncFieldRange(true, field, &lo, &hi);
    return RefuseMember(c, field == MEDIA_FIELD_WIDTH ? "subwidth" : "subheight", lo, hi, __LINE__);
  }
  STREAM_ATTR_S want = MEDIA_EncSetting(MEDIA_ENC_SUB);
  want.u32Width = static_cast<uint32_t>(w);
  want.u32Height = static_cast<uint32_t>(h);
  // A refusal of the combined size by the encoder names "subwidth".
  ChangeStream(c, true, want, "subwidth", __LINE__);
}

void SetAudioCodec(Call& c, bool sub, const char* member, const char* illegal) {
  int32_t v = -1;
  if (!c.Int(member, &v)) return RESULT(c, false);
  // Only 0 (PCM) and 1 (AAC) are accepted.
  if (v != 0 && v != 1) {
    MAIN_LOG(illegal, v);
    return RefuseMember(c, member, 0, 1, __LINE__);
  }
  STREAM_ATTR_S want = MEDIA_EncSetting(ChnOf(sub));
  // The codec already in use answers 1 without a change.
  if (static_cast<uint32_t>(v) == want.u32Audiocodec) return RESULT(c, true);
  want.u32Audiocodec = static_cast<uint32_t>(v);
  ChangeStream(c, sub, want, member, __LINE__);
}

void CmdSetMainAudioCodec(Call& c) {
  SetAudioCodec(c, false, "mainaudiocodec", "[%s]: illegal,json_mainaudiocodec->valueint=%d\n");
}

void CmdSetSubAudioCodec(Call& c) {
  SetAudioCodec(c, true, "subaudiocodec", "[%s]: illegal,subaudiocodec->valueint=%d\n");
}

void CmdSetRtspAudio(Call& c) {
  struct Half {
    const char* member;
    bool sub;
  };
  // The main and sub streams are changed independently, each only if its member is present.
  const Half halves[] = {{"mainaudioen", false}, {"subaudioen", true}};
  bool ok = true;
  for (const Half& h : halves) {
    int32_t v = 0;
    if (!c.Int(h.member, &v)) continue;
    STREAM_ATTR_S want = MEDIA_EncSetting(ChnOf(h.sub));
    // Any non-zero value turns the audio on.
    want.u32Audioenable = v != 0 ? 1 : 0;
    // The change is made before && ok is evaluated, so a failure on the main stream does not stop
    // the sub stream's change. If neither member is present, the answer is 1.
    ok = MEDIA_EncChange(ChnOf(h.sub), want, nullptr) == MEDIA_ENC_OK && ok;
  }
  RESULT(c, ok);
}

void CmdGetRtspAudio(Call& c) {
  // Reports the stored configuration values, not the encoder's.
  c.Num("mainaudioen", g_stConfigAttr.stMainAttr.u32Audioenable);
  c.Num("subaudioen", g_stConfigAttr.stSubAttr.u32Audioenable);
}

// --- EDID ------------------------------------------------------------------------------------

int HexDigit(char ch) {
  // Accepts both cases; any other character gives -1.
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

void CmdSetUserEdid(Call& c) {
  int32_t user = -1;
  std::string_view hex;
  // "user" must be 0 or 1, and "edid" must have exactly two hex digits per block byte.
  if (!c.Int("user", &user) || (user != 0 && user != 1) || !c.Str("edid", &hex) || hex.size() != 2 * EDID_BLOCK_LEN) {
    return RESULT(c, false);
  }
  uint8_t edid[EDID_BLOCK_LEN];
  for (size_t i = 0; i < EDID_BLOCK_LEN; ++i) {
    const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return RESULT(c, false);
    // High digit first: "A5" gives 0xA5, that is 165.
    edid[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The protocol handler numbers the user slots from 1.
  RESULT(c, Main_Protocolserver_onsetUserEdid(nullptr, edid, static_cast<int32_t>(EDID_BLOCK_LEN), user + 1) == 0);
}

void CmdGetEdidIdx(Call& c) { c.Num("idx", g_stConfigAttr.stManual.s32Edid_index); }

void CmdSetEdidIdx(Call& c) {
  int32_t idx = 0;
  // Without "idx" the answer is 1 and nothing changes.
  if (!c.Int("idx", &idx)) return RESULT(c, true);
  // The index must lie between 0 and EDID_INDEX_NUM - 1.
  if (idx < 0 || idx >= EDID_INDEX_NUM) return RESULT(c, false);
  RESULT(c, Main_Protocolserver_onsetEdidIndex(nullptr, idx) == 0);
}

// --- switches and small settings ---------------------------------------------------------------

// A flag of stMiscAttr with a getter and a setter.
struct Flag {
  const char* member;
  // A pointer to an int32_t member, so one pair of getter and setter serves every flag.
  int32_t MISC_ATTR_S::*field;
};

void GetFlag(Call& c, const Flag& f) { c.Num(f.member, g_stConfigAttr.stMiscAttr.*f.field); }

// Any integer is stored as it is, without a range check. Without the member the answer is 1 and
// nothing is saved.
void SetFlag(Call& c, const Flag& f) {
  int32_t v = 0;
  if (c.Int(f.member, &v)) {
    CONFIG_SetMiscWord(f.field, v);
    RESULT(c, true);
    return Save();
  }
  RESULT(c, true);
}

// HTTPS takes port 443: with the web server's HTTP port on 443 it could not start at all.
bool HttpsPossible(int32_t https) {
  // Turning HTTPS off is always possible.
  return https == 0 || MAIN_Word(g_stMainServerAttr.stNetServer.stConifg.s32HttpPort).load() != 443;
}

void CmdSetHttps(Call& c) {
  int32_t v = 0;
  // Only turning HTTPS on while the HTTP port is 443 is refused; the flag is then left unchanged.
  if (c.Int("httpswitch", &v) && !HttpsPossible(v)) {
    MAIN_LOG("[%s]: Http port(%d) err!\n", 443);
    return RESULT(c, false);
  }
  SetFlag(c, Flag{"httpswitch", &MISC_ATTR_S::bHttps});
}

constexpr Flag kSsh{"sshswitch", &MISC_ATTR_S::bSsh};
constexpr Flag kHttps{"httpswitch", &MISC_ATTR_S::bHttps};
constexpr Flag kWeb{"webswitch", &MISC_ATTR_S::bWeb};
constexpr Flag kPorts{"portswitch", &MISC_ATTR_S::bPorts};
// kHdcp and kHdcpVersion both use s32RxHdcpMode, so "GetHdcp"/"SetHdcp" and "gethdcp"/"sethdcp"
// read and write the same setting.
constexpr Flag kHdcp{"hdcpmode", &MISC_ATTR_S::s32RxHdcpMode};
constexpr Flag kHdcpVersion{"hdcpversion", &MISC_ATTR_S::s32RxHdcpMode};
constexpr Flag kLog{"enable", &MISC_ATTR_S::s32FileDebug};

void CmdGetIrMode(Call& c) {
  c.Num("IR_Mode", g_stConfigAttr.stManual.s32IrVoltage);
  const int32_t type = g_enBoardType.load();
  // The IR option is offered only on board types 0 and 1.
  c.Num("showIR", type == 0 || type == 1 ? 1 : 0);
}

void CmdSetIrMode(Call& c) {
  int32_t v = 0;
  if (!c.Int("IR_Mode", &v)) return RESULT(c, false);
  // Any non-zero value is stored as 1.
  CONFIG_SetIrVoltage(v != 0 ? 1 : 0);
  // The IR transmitter's supply on board types M and MS follows the setting.
  if (g_enBoardType.load() == 0 || g_enBoardType.load() == 1) MAIN_IR_set(g_stConfigAttr.stManual.s32IrVoltage);
  RESULT(c, true);
  Save();
}

void CmdGetTelnet(Call& c) {
  c.Num("telnetswitch", g_stConfigAttr.stMiscAttr.bTelnet);
  c.Num("port", g_stConfigAttr.stMiscAttr.s32TelnetPort);
}

void CmdSetTelnet(Call& c) {
  int32_t sw = 0, port = 0;
  // Both members are optional; each one present is applied.
  const bool hasSw = c.Int("telnetswitch", &sw), hasPort = c.Int("port", &port);
  // The port goes onto the telnet server's command line.
  if (hasPort && (port < 1 || port > 65535)) return RESULT(c, false);
  if (hasSw) CONFIG_SetMiscWord(&MISC_ATTR_S::bTelnet, sw);
  if (hasPort) CONFIG_SetTelnetPort(port);
  RESULT(c, true);
  if (hasSw || hasPort) Save();
}

void CmdGetLocalId(Call& c) { c.Num("localid", g_stConfigAttr.stManual.s32ID); }

// A new device ID restarts the main stream (its path carries the ID). 0 unchanged, 1 changed,
// -1 refused.
int32_t SetLocalId(Call& c, const char* logText) {
  int32_t id = 0;
  // Without "localid" the result is "unchanged", 0.
  if (!c.Int("localid", &id)) return 0;
  // CONFIG_SetId's result of 0 or less is passed on unchanged to the caller.
  if (const int32_t r = CONFIG_SetId(id); r <= 0) return r;
  MAIN_LOG(logText, "MAIN_Webserver_DataProc");
  // The stream is restarted only once the RTSP server is up. Failures are logged, and the call
  // still returns 1.
  if (g_stRtspServer.bInit != 0) {
    if (const int32_t ret = MEDIA_StopStream(0); ret != 0)
      MAIN_LOG("[%s]: MAIN_RtspServer_StopStream failed with %#x!\n", ret);
    if (const int32_t ret = MEDIA_StartStream(0); ret != 0)
      MAIN_LOG("[%s]: MAIN_RtspServer_StartStream failed with %#x!\n", ret);
  }
  return 1;
}

void CmdSetLocalId(Call& c) {
  const int32_t r = SetLocalId(c, "[%s]: %s: set local id,restart rtsp\n");
  if (r < 0) return RESULT(c, false);
  RESULT(c, true);
  // Only a real change is saved.
  if (r > 0) Save();
}

void CmdSetHttpsAndLocalId(Call& c) {
  int32_t https = 0;
  int32_t id = 0;
  // The ID is range-checked here first, so a bad ID refuses the request before HTTPS is changed.
  if (c.Int("localid", &id) && (id < 0 || id > CONFIG_ID_MAX)) return RESULT(c, false);
  const bool hasHttps = c.Int("httpswitch", &https);
  // HTTPS that is not possible refuses the whole request, before anything is stored.
  if (hasHttps && !HttpsPossible(https)) return RESULT(c, false);
  if (hasHttps) CONFIG_SetMiscWord(&MISC_ATTR_S::bHttps, https);
  // SetLocalId's result is not checked here; the answer is 1 and a save follows in every case.
  SetLocalId(c, "[%s]: %s: Set https and local id,restart rtsp\n");
  RESULT(c, true);
  Save();
}

void CmdGet8021X(Call& c) {
  c.Num("xswitch", g_stConfigAttr.stMiscAttr.bDot1x);
  // Copied under the configuration lock before it goes into the answer.
  char user[64];
  {
    std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
    MAIN_CopyString(user, g_stConfigAttr.stMiscAttr.azDot1xUser);
  }
  c.Text("user", user);
  // The password is never read back; the page shows an empty field that keeps it when left
  // empty.
  c.Text("password", "");
}

void CmdSet8021X(Call& c) {
  int32_t sw = 0;
  std::string_view user, password;
  // Each member is optional, and all are checked before any is stored.
  const bool hasSw = c.Int("xswitch", &sw), hasUser = c.Str("user", &user), hasPw = c.Str("password", &password);
  // Identity and password go into the supplicant's configuration file as quoted values.
  if (hasUser && (user.size() > 63 || !MAIN_CONFIG_TextStorable(user))) return RESULT(c, false);
  if (hasPw && (password.size() > 63 || !MAIN_CONFIG_TextStorable(password))) return RESULT(c, false);
  if (hasSw) CONFIG_SetMiscWord(&MISC_ATTR_S::bDot1x, sw);
  if (hasUser) CONFIG_SetMiscText(&MISC_ATTR_S::azDot1xUser, user);
  // An empty password keeps the stored one, as the page expects.
  if (hasPw && !password.empty()) CONFIG_SetMiscText(&MISC_ATTR_S::azDot1xPwd, password);
  RESULT(c, true);
  // A save happens when any of the three members was sent.
  if (hasSw || hasUser || hasPw) Save();
}

void CmdSetAudioMode(Call& c) {
  int32_t v = 0;
  // Only an input that differs from the stored one goes to the encoder. An absent or unchanged
  // value answers 1.
  if (c.Int("audiomode", &v) && static_cast<uint32_t>(v) != MAIN_Load(g_stConfigAttr.stMainAttr.u32Audioinput)) {
    MAIN_LOG("[%s]: [%s]jsonTmp->valueint=%d\n", __func__, v);
    STREAM_ATTR_S want = MEDIA_EncSetting(MEDIA_ENC_MAIN);
    want.u32Audioinput = static_cast<uint32_t>(v);
    // ChangeStream has already set the answer; a refused input is not selected.
    if (!ChangeStream(c, false, want, "audiomode", __LINE__)) return;
    // Input 1 selects mode 0; any other input selects mode 1.
    MAIN_Audio_set(v != 1 ? 1 : 0, 1);
    return;
  }
  RESULT(c, true);
}

void CmdSetUpgradeFW(Call& c) {
  // Any non-zero result is a refusal, and its reason comes from Image_LastRefusal.
  const int32_t errnum = MAIN_Web_handle_upgrade();
  c.Num("errnum", errnum);
  // Why the image was refused, for the page and avctl to show.
  if (errnum != 0) c.Text("reason", Image_LastRefusal().reason.c_str());
}

void CmdGetUpgradeFW(Call& c) {
  int32_t percent = 0;
  // The percentage of bytes written, which the next lines adjust.
  getUpgareStatus(&percent);
  // Every byte written is not yet a finished upgrade (the last partition is still being
  // checked): 100 only once the upgrade thread has finished, so the page never reports a
  // restart before it is safe.
  if (percent >= 100 && Image_GetState() != UPGRADE_RESTARTING) percent = 99;
  c.Num("percent", percent);
  // A write that failed ends the wait with the device's message (the device keeps running).
  const bool failed = Image_WebWriteFailed();
  c.Num("errnum", failed ? 1 : 0);
  if (failed) {
    c.Text("msg", UPGRADE_FAILED_TEXT);
    c.Text("reason", Image_LastRefusal().reason.c_str());
  }
  // At 100 the device reboots after this answer is sent, so the page sees the 100 first.
  if (percent >= 100) s_afterAnswer.store(static_cast<int>(WebAfterAnswer::kReboot));
}

void CmdGetInfo(Call& c) {
  const Addrs a = AddrsInUse();
  char text[512];
  // The answer is plain text, not JSON, with the address, mask and MAC in use. snprintf cuts it at
  // 511 characters.
  std::snprintf(text, sizeof text,
                "version = 7.21\nfirmware = 6.7.042.21\n\nproto = dhcp\nipaddr = %s\nnetmask = %s\nmacaddr = "
                "%s\n\nuse_smart_pack = 0\nuse_proto_size = 13\n",
                a.ip, a.mask, a.mac);
  // Tells DataProc to send `text` instead of the JSON answer.
  c.plain = true;
  c.text = text;
}

void CmdGetDN(Call& c) {
  char host[256] = {};
  // The buffer is zeroed and the call may use at most size - 1 bytes, so the name is always
  // terminated. Host "dev" gives "dev.local".
  gethostname(host, sizeof host - 1);
  c.Text("url", (std::string(host) + ".local").c_str());
}

void CmdGetSerial(Call& c) {
  SERIAL_ATTR_S s;
  // Reads a snapshot of the serial settings.
  MAIN_CopyWords(s, g_stConfigAttr.stSerialAttr);
  c.Num("baudrate", s.u32Baudrate);
  c.Num("databits", s.u32Databits);
  // Parity is reported in the pages' swapped coding.
  c.Num("parity", MAIN_Serial_ParitySwap(s.u32Parity));
  c.Num("stopbits", s.u32Stopbits);
}

// Present members replace the stored values ("parity" in the swapped coding of the pages); a
// parity the port does not know refuses the request, the rest is corrected as at start-up.
void CmdSetSerial(Call& c) {
  SERIAL_ATTR_S want;
  MAIN_CopyWords(want, g_stConfigAttr.stSerialAttr);
  int32_t v = 0;
  if (c.Int("baudrate", &v)) want.u32Baudrate = static_cast<uint32_t>(v);
  if (c.Int("databits", &v)) want.u32Databits = static_cast<uint32_t>(v);
  // The page's coding is swapped back before the value is stored.
  if (c.Int("parity", &v)) want.u32Parity = MAIN_Serial_ParitySwap(static_cast<uint32_t>(v));
  if (c.Int("stopbits", &v)) want.u32Stopbits = static_cast<uint32_t>(v);
  // Only an unknown parity is refused. MAIN_Serial_Set corrects the other values as it does at
  // start-up.
  if (MAIN_Serial_Set(want) == MAIN_SERIAL_REFUSED) return RefuseMember(c, "parity", 0, 2, __LINE__);
  RESULT(c, true);
}

void CmdSetFactory(Call& c) {
  int32_t v = 0;
  // The value is only logged; any request with this command resets the device.
  if (c.Int("factory", &v)) MAIN_LOG("[%s]: json_factory->valueint=%d\n", v);
  RESULT(c, true);
  // The reset runs only after the answer has gone out.
  s_afterAnswer.store(static_cast<int>(WebAfterAnswer::kFactoryReset));
}

void CmdReboot(Call& c) {
  RESULT(c, true);
  // The reboot runs only after the answer has gone out.
  s_afterAnswer.store(static_cast<int>(WebAfterAnswer::kReboot));
}

// --- command table ---------------------------------------------------------------------------

struct Command {
  const char* name;
  void (*fn)(Call&);
};

// Searched in order by exact, case-sensitive name, and the first match is used. The name found is
// echoed as "comhead".
const Command kCommands[] = {
    {"login", CmdLogin},
    {"logout", CmdLogin},
    {"modify password", CmdModifyPassword},
    {"modify username", CmdModifyUsername},
    {"get user", CmdGetUser},
    {"get status", CmdGetStatus},
    {"get identity", CmdGetIdentity},
    {"get live status", CmdGetLiveStatus},
    {"get network", CmdGetNetwork},
    {"set network", CmdSetNetwork},
    {"set defaults network", CmdSetDefaultsNetwork},
    {"get video", CmdGetVideo},
    {"set video maindectype", [](Call& c) { SetDecType(c, false, "maindectype"); }},
    {"set video mainresolution", CmdSetVideoMainResolution},
    {"set mainbitrate", [](Call& c) { SetBitrateIndex(c, false, "mainBitrate"); }},
    {"set user edid", CmdSetUserEdid},
    {"set mainaudiocodec", CmdSetMainAudioCodec},
    {"set subaudiocodec", CmdSetSubAudioCodec},
    {"set subbitrate", [](Call& c) { SetBitrateIndex(c, true, "subBitrate"); }},
    {"set video mainbitrate", CmdSetVideoMainBitrate},
    {"set video subdectype", [](Call& c) { SetDecType(c, true, "subdectype"); }},
    {"set video subresolution", CmdSetVideoSubResolution},
    {"set video subbitrate", CmdSetVideoSubBitrate},
    {"set video stream", CmdSetVideoStream},
    {"get video limits", CmdGetVideoLimits},
    {"get IR Mode", CmdGetIrMode},
    {"set IR Mode", CmdSetIrMode},
    {"GetTelnet", CmdGetTelnet},
    {"SetTelnet", CmdSetTelnet},
    {"GetSsh", [](Call& c) { GetFlag(c, kSsh); }},
    {"SetSsh", [](Call& c) { SetFlag(c, kSsh); }},
    {"GetHttps", [](Call& c) { GetFlag(c, kHttps); }},
    {"SetHttps", CmdSetHttps},
    {"GetRtspAudio", CmdGetRtspAudio},
    {"SetRtspAudio", CmdSetRtspAudio},
    {"get local id", CmdGetLocalId},
    {"Set https and local id", CmdSetHttpsAndLocalId},
    {"GetWeb", [](Call& c) { GetFlag(c, kWeb); }},
    {"SetWeb", [](Call& c) { SetFlag(c, kWeb); }},
    {"GetPorts", [](Call& c) { GetFlag(c, kPorts); }},
    {"SetPorts", [](Call& c) { SetFlag(c, kPorts); }},
    {"Get8021X", CmdGet8021X},
    {"Set8021X", CmdSet8021X},
    {"GetEdidIdx", CmdGetEdidIdx},
    {"SetEdidIdx", CmdSetEdidIdx},
    {"set local id", CmdSetLocalId},
    {"SetAudioMode", CmdSetAudioMode},
    {"SetUpgradeFW", CmdSetUpgradeFW},
    {"GetUpgradeFW", CmdGetUpgradeFW},
    {"getinfo", CmdGetInfo},
    {"GetDN", CmdGetDN},
    {"setlog", [](Call& c) { SetFlag(c, kLog); }},
    {"getlog", [](Call& c) { GetFlag(c, kLog); }},
    {"GetSerial", CmdGetSerial},
    {"SetSerial", CmdSetSerial},
    {"set factory", CmdSetFactory},
    {"reboot", CmdReboot},
    {"GetHdcp", [](Call& c) { GetFlag(c, kHdcp); }},
    {"SetHdcp", [](Call& c) { SetFlag(c, kHdcp); }},
    {"sethdcp", [](Call& c) { SetFlag(c, kHdcpVersion); }},
    {"gethdcp", [](Call& c) { GetFlag(c, kHdcpVersion); }},
};

// Writes `text` as the answer if it fits; false otherwise.
bool PutAnswer(std::string_view text, char* answer, size_t size) {
  // The answer needs one byte for the terminator: with size 10, 9 characters fit and 10 do not.
  if (text.size() + 1 > size) return false;
  std::memcpy(answer, text.data(), text.size());
  answer[text.size()] = '\0';
  return true;
}

// The refusal of a request that cannot be carried out as a whole.
void Refuse(const char* cmd, char* answer, size_t size) {
  Json obj(cJSON_CreateObject());
  // The refusal echoes the command it refuses.
  cJSON_AddStringToObject(obj.get(), "comhead", cmd);
  cJSON_AddNumberToObject(obj.get(), "result", 0);
  char* text = cJSON_PrintUnformatted(obj.get());
  // If even the full refusal does not fit, the minimal {"result":0} is tried. If that fails as
  // well, the answer stays as it was before.
  if (text == nullptr || !PutAnswer(text, answer, size)) PutAnswer(R"({"result":0})", answer, size);
  cJSON_free(text);
}

}  // namespace

void MAIN_Web_AuthInit() {
  std::string stored;
  {
    std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
    // The user name and stored password are read together under the configuration lock.
    MAIN_CopyString(g_stMainWebAuthAttr.azUser, g_stConfigAttr.stMiscAttr.azWebUser);
    stored = g_stConfigAttr.stMiscAttr.azWebPsw;
  }
  // A password still stored in plain text is hashed once, and the hash replaces it in the
  // configuration.
  if (!MAIN_Password_IsHashed(stored)) {
    std::string hashed = MAIN_Password_Hash(stored);
    // Wipes the plain-text copy once the hash has been made.
    std::fill(stored.begin(), stored.end(), '\0');
    if (hashed.empty()) {
      // Without random bytes for a salt the password stays as it was stored, usable.
      MAIN_LOG("[%s]: web password not converted\n");
      // The copy was wiped, so the stored text is read again.
      stored = g_stConfigAttr.stMiscAttr.azWebPsw;
    } else {
      stored = hashed;
      CONFIG_SetMiscText(&MISC_ATTR_S::azWebPsw, stored);
      MAIN_LOG("[%s]: web password now stored hashed\n");
      Save();
    }
  }
  // AccountCheck compares against this copy.
  MAIN_CopyString(g_stMainWebAuthAttr.azPsw, stored);
}

int32_t MAIN_Webserver_DataProc(int32_t kind, const char* request, int32_t length, char* answer, size_t answerSize) {
  // Nothing can be answered without a buffer: -1.
  if (answer == nullptr || answerSize == 0) return -1;
  // Every path below leaves at least an empty, terminated answer.
  answer[0] = '\0';
  // Cleared on every request, so an action set for an earlier answer is never run after this one.
  s_afterAnswer.store(static_cast<int>(WebAfterAnswer::kNone));
  // Only JSON requests with content are handled; anything else returns -1 with an empty answer.
  if (kind != WEB_KIND_JSON || request == nullptr || length <= 0) return -1;
  // An oversized request is refused before it is parsed.
  if (static_cast<size_t>(length) > WEB_REQUEST_MAX) {
    MAIN_LOG("[%s]: request of %d bytes refused\n", length);
    Refuse("", answer, answerSize);
    return -1;
  }
  // One JSON object and nothing after it: two requests run together are refused, not half done.
  const char* parseEnd = nullptr;
  // Parses exactly `length` bytes and reports where parsing stopped.
  Json req(cJSON_ParseWithLengthOpts(request, static_cast<size_t>(length), &parseEnd, 0));
  if (req && parseEnd != nullptr) {
    while (parseEnd < request + length && std::isspace(static_cast<unsigned char>(*parseEnd))) ++parseEnd;
    if (parseEnd != request + length) req.reset();
  }
  const cJSON* head = req ? cJSON_GetObjectItemCaseSensitive(req.get(), "comhead") : nullptr;
  // The request must be an object with a string "comhead".
  if (!cJSON_IsObject(req.get()) || !cJSON_IsString(head) || head->valuestring == nullptr) {
    MAIN_LOG("[%s]: request is not a JSON command, refused\n");
    Refuse("", answer, answerSize);
    return -1;
  }
  const char* cmd = head->valuestring;
  const Command* found = nullptr;
  for (const Command& command : kCommands) {
    if (std::strcmp(command.name, cmd) == 0) {
      found = &command;
      break;
    }
  }
  // An unknown command returns 0 with an empty answer, not a refusal.
  if (found == nullptr) {
    MAIN_LOG("[%s]: [%s,%d]: no this command:%s\n", __func__, __LINE__, LogText(cmd).c_str());
    return 0;
  }
  Json ans(cJSON_CreateObject());
  cJSON_AddStringToObject(ans.get(), "comhead", found->name);
  // Links the request, the table's name and the answer object for the handler.
  Call call{req.get(), found->name, ans.get(), false, {}};
  found->fn(call);
  // A plain answer that does not fit is replaced by a JSON refusal.
  if (call.plain) {
    if (!PutAnswer(call.text, answer, answerSize)) Refuse(found->name, answer, answerSize);
    return 0;
  }
  char* text = cJSON_PrintUnformatted(ans.get());
  const bool fits = text != nullptr && PutAnswer(text, answer, answerSize);
  cJSON_free(text);
  // An answer too long for the buffer becomes a refusal of the command, and the handler's answer
  // is lost.
  if (!fits) {
    MAIN_LOG("[%s]: answer to %s too long, refused\n", found->name);
    Refuse(found->name, answer, answerSize);
  }
  // Every handled command returns 0; success or refusal is carried in "result" or "errnum".
  return 0;
}

WebAfterAnswer MAIN_Webserver_TakeAfterAnswer() {
  // Reads the pending action and clears it in one step, so each action is handed out once.
  return static_cast<WebAfterAnswer>(s_afterAnswer.exchange(static_cast<int>(WebAfterAnswer::kNone)));
}

void MAIN_Webserver_SetAfterAnswerFn(WebAfterAnswerFn fn) {
  // A null handler puts the default one back.
  s_afterAnswerFn.store(fn != nullptr ? fn : DefaultAfterAnswer);
}

void MAIN_Webserver_RunAfterAnswer(WebAfterAnswer action) {
  // kNone does nothing. Any other action goes to the handler set at present.
  if (action != WebAfterAnswer::kNone) s_afterAnswerFn.load()(action);
}
