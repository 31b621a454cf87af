// The device-side commands of the control protocol: the dispatcher, the command table and the
// handlers that turn requests into operation calls and operation results into answers.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <cjson/cJSON.h>

#include "Protocol/protocol_cmd.h"
#include "Protocol/protocol_server.h"
#include "core/log.h"

namespace {

struct Cmd;

// Everything one handler needs: the server, a copy of its operations, the user pointer, the parsed
// head, the raw request and its length, the answer buffer and capacity, and the matched table row.
struct Ctx {
  PROTOCOL_SERVER_S* s;
  const PROTOCOL_SERVER_OPS_S& ops;
  void* u;
  const PROTOCOL_REQUEST_HEAD_S& head;
  // The decoded request. cJSON_Parse reads it up to its zero terminator, while len also counts the
  // bytes behind it, which "update tx" uses.
  const char* req;
  std::size_t len;
  char* out;
  std::size_t cap;
  const Cmd& cmd;
};

using Handler = int32_t (*)(Ctx&);
using GetInt = int32_t (*PROTOCOL_SERVER_OPS_S::*)(void*, int32_t*);
using SetInt = int32_t (*PROTOCOL_SERVER_OPS_S::*)(void*, int32_t);
using GetSrc = int32_t (*PROTOCOL_SERVER_OPS_S::*)(void*, PROTOCOL_SOURCE_S*);

// One row of kCommands: the word compared with the request's cmd, the kind of comparison, the
// handler, and the route reported with an answer. For the generic handlers, it also holds the
// member name and pointers to the operations they call.
struct Cmd {
  const char* word;
  bool equals;
  Handler fn;
  PROTOCOL_ROUTE route;
  const char* member;  // parameter or result member of the generic handlers
  GetInt get;
  SetInt set;
  GetSrc getSrc;
  GetSrc setSrc;
};

// ---- answers ----------------------------------------------------------------------------------

// Starts an answer {"ack": head}; nullptr when the device information is not available.
cJSON* BeginAnswer(Ctx& c, const char* status, PROTOCOL_DEVICE_INFO_S* info) {
  // Without getDeviceinfo no answer can be built; callers turn the nullptr into -2, directly or
  // through Finish.
  if (c.ops.getDeviceinfo == nullptr) return nullptr;
  PROTOCOL_DEVICE_INFO_S local{};
  // Callers that pass their own info get the device fields back for the answer body.
  if (info == nullptr) info = &local;
  c.ops.getDeviceinfo(c.u, info);
  PROTOCOL_RESPONSE_HEAD_S h{};
  // cmd, hostid and seq are copied from the request so that the requesting client can match the
  // answer to its waiting exchange.
  Protocol_Copy(h.azCmd, c.head.azCmd);
  Protocol_Copy(h.azStatus, status);
  Protocol_Copy(h.azHostId, c.head.azHostId);
  Protocol_Copy(h.azDeviceId, info->azDeviceId);
  h.s32Seq = c.head.s32Seq;
  h.s32Ctrl = 0;
  cJSON* ack = reponse_head_createjson(&h);
  if (ack == nullptr) {
    MAIN_LOG("[%s]: reponse_head_createjson err!\n");
    return nullptr;
  }
  cJSON* root = cJSON_CreateObject();
  cJSON_AddItemToObject(root, "ack", ack);
  return root;
}

// Prints the answer in formatted layout into the answer buffer. An answer whose encoded form
// would not fit the datagram buffer is refused whole rather than cut into invalid JSON.
int32_t Finish(Ctx& c, cJSON* root) {
  // -2 passes a BeginAnswer failure on. Otherwise the result is the answer length without
  // terminator, or -1.
  if (root == nullptr) return -2;
  char* text = cJSON_Print(root);
  cJSON_Delete(root);
  if (text == nullptr) return -1;
  const std::size_t n = std::strlen(text);
  // The text must fit both the protocol's answer limit and the caller's buffer, terminator
  // included.
  if (n > PROTOCOL_MAX_ANSWER_TEXT || n + 1 > c.cap) {
    MAIN_LOG("[%s]: answer to %s too long (%d bytes), not sent\n", c.head.azCmd, static_cast<int>(n));
    cJSON_free(text);
    return -1;
  }
  std::memcpy(c.out, text, n + 1);
  cJSON_free(text);
  return static_cast<int32_t>(n);
}

// For numbers the protocol carries as decimal text; 16 bytes hold any int32, which needs at most
// 11 characters.
void AddTextN(cJSON* o, const char* name, int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  cJSON_AddStringToObject(o, name, buf);
}

// Only 1 maps to the first name; every other value, 0 included, gives the second.
const char* EncText(int32_t t) { return t == 1 ? "H264" : "H265"; }
const char* RcText(int32_t rc) { return rc == 1 ? "CBR" : "VBR"; }
const char* CodecText(int32_t codec) { return codec == 1 ? "AAC" : "PCM"; }

// ---- requests ---------------------------------------------------------------------------------

// Parses the whole request again for its parameter members; nullptr after logging.
cJSON* ParseRequest(const Ctx& c) {
  // Handlers parse c.req themselves because the head parser keeps only the head fields.
  cJSON* root = cJSON_Parse(c.req);
  if (root == nullptr) MAIN_LOG("[%s]: cJSON_Parse err!\n");
  return root;
}

const cJSON* Member(const cJSON* obj, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (m == nullptr) MAIN_LOG("[%s]: get %s err!\n", name);
  return m;
}

// Requires a JSON number, so a text such as "5" fails. Member already logs a missing member, so
// only a member of the wrong type is logged here.
bool GetNumber(const cJSON* obj, const char* name, int32_t* v) {
  const cJSON* m = Member(obj, name);
  if (!cJSON_IsNumber(m)) {
    if (m != nullptr) MAIN_LOG("[%s]: get %s err!\n", name);
    return false;
  }
  *v = m->valueint;
  return true;
}

// A decimal text read from its leading digits (a JSON number is taken as well).
bool GetTextN(const cJSON* obj, const char* name, int32_t* v, bool quiet = false) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (cJSON_IsString(m)) {
    *v = Protocol_LeadingInt(m->valuestring);
    return true;
  }
  if (cJSON_IsNumber(m)) {
    *v = m->valueint;
    return true;
  }
  if (!quiet) MAIN_LOG("[%s]: get %s err!\n", name);
  return false;
}

// The pointer points into the parsed tree and is valid only until that tree is deleted.
const char* GetText(const cJSON* obj, const char* name, bool quiet = false) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsString(m)) {
    if (!quiet) MAIN_LOG("[%s]: get %s err!\n", name);
    return nullptr;
  }
  return m->valuestring;
}

const cJSON* GetObject(const cJSON* root, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(root, name);
  if (!cJSON_IsObject(m)) {
    MAIN_LOG("[%s]: get %s err!\n", name);
    return nullptr;
  }
  return m;
}

// ---- generic handlers -------------------------------------------------------------------------

// "config set ... mode" and the like: one number member, one setting operation.
int32_t SetIntHandler(Ctx& c) {
  // Calls the operation that the row's set pointer selects; -2 when the device provides none.
  auto op = c.ops.*(c.cmd.set);
  if (op == nullptr) return -2;
  cJSON* root = ParseRequest(c);
  // Set commands never answer. A parse failure or a missing member also returns 0, and the
  // operation is not called.
  if (root == nullptr) return 0;
  int32_t v = 0;
  if (GetNumber(root, c.cmd.member, &v)) op(c.u, v);
  cJSON_Delete(root);
  return 0;
}

// "config get ... mode": {"info": {"deviceid", member}} with -1 when the operation writes nothing.
int32_t GetIntHandler(Ctx& c) {
  auto op = c.ops.*(c.cmd.get);
  if (op == nullptr) return -2;
  int32_t v = -1;
  // The operation's return value is ignored; only what it writes to v is reported.
  op(c.u, &v);
  PROTOCOL_DEVICE_INFO_S info{};
  cJSON* root = BeginAnswer(c, "success", &info);
  if (root == nullptr) return -2;
  cJSON* o = cJSON_AddObjectToObject(root, "info");
  cJSON_AddStringToObject(o, "deviceid", info.azDeviceId);
  cJSON_AddNumberToObject(o, c.cmd.member, v);
  return Finish(c, root);
}

// "matrix get", "serial matrix get", "ir matrix get": {member: {"rxid", "txid"}}.
int32_t GetSourceHandler(Ctx& c) {
  auto op = c.ops.*(c.cmd.getSrc);
  if (op == nullptr) return -2;
  PROTOCOL_SOURCE_S src{};
  // Preset so that an operation that writes no source still leaves a txid text to report.
  Protocol_Copy(src.azTxId, "000000000000");
  op(c.u, &src);
  PROTOCOL_DEVICE_INFO_S info{};
  cJSON* root = BeginAnswer(c, "success", &info);
  if (root == nullptr) return -2;
  cJSON* o = cJSON_AddObjectToObject(root, c.cmd.member);
  // rxid names this device, and txid names the bound source.
  cJSON_AddStringToObject(o, "rxid", info.azDeviceId);
  cJSON_AddStringToObject(o, "txid", src.azTxId);
  return Finish(c, root);
}

// "... matrix set": {member: {"txid": text}} binds the source.
int32_t SetSourceHandler(Ctx& c) {
  auto op = c.ops.*(c.cmd.setSrc);
  if (op == nullptr) return -2;
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  const cJSON* o = GetObject(root, c.cmd.member);
  const char* txid = o != nullptr ? GetText(o, "txid") : nullptr;
  if (txid != nullptr) {
    PROTOCOL_SOURCE_S src{};
    // A set always marks the binding as bound; Protocol_Copy fits the id text into its field.
    src.bBound = 1;
    Protocol_Copy(src.azTxId, txid);
    op(c.u, &src);
  }
  cJSON_Delete(root);
  return 0;
}

// "... matrix clear": reads the binding, then clears it.
int32_t ClearSourceHandler(Ctx& c) {
  auto get = c.ops.*(c.cmd.getSrc);
  auto clear = c.ops.*(c.cmd.setSrc);
  if (get == nullptr || clear == nullptr) return -2;
  PROTOCOL_SOURCE_S src{};
  get(c.u, &src);
  clear(c.u, &src);
  return 0;
}

// Commands without members: one operation, no answer.
int32_t ActionHandler(Ctx& c) {
  using Action = int32_t (*PROTOCOL_SERVER_OPS_S::*)(void*);
  // These words must equal the kCommands words of the rows routed here; a row routed here under
  // another word gets -2.
  static constexpr struct {
    const char* word;
    Action op;
  } kActions[] = {{"iframe get", &PROTOCOL_SERVER_OPS_S::ongetIframe},
                  {"device showme", &PROTOCOL_SERVER_OPS_S::onshowMe},
                  {"device reboot", &PROTOCOL_SERVER_OPS_S::onReboot},
                  {"device factory", &PROTOCOL_SERVER_OPS_S::onFactory}};
  for (const auto& a : kActions) {
    if (std::strcmp(a.word, c.cmd.word) != 0) continue;
    auto op = c.ops.*(a.op);
    if (op == nullptr) return -2;
    op(c.u);
    return 0;
  }
  return -2;
}

// "serial data", "ir data": base64 "data" of at most 255 bytes.
int32_t DataHandler(Ctx& c) {
  const bool serial = std::strcmp(c.cmd.word, "serial data") == 0;
  // Any word other than "serial data" selects the IR operation.
  auto op = serial ? c.ops.onrecvSerialData : c.ops.onrecvIrData;
  if (op == nullptr) return -2;
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  const char* text = GetText(root, "data");
  if (text != nullptr) {
    uint8_t buf[PROTOCOL_DATA_MAX];
    // n is the decoded byte count, up to sizeof buf; it is negative for text that is not base64 or
    // decodes to more bytes.
    const int32_t n = Protocol_DecodeParam(text, buf, sizeof buf);
    if (n < 0) {
      MAIN_LOG("[%s]: %s: data refused (not base64 or above %d bytes)\n", c.cmd.word, static_cast<int>(sizeof buf));
    } else {
      // The count is passed as uint8_t, so sizeof buf must not exceed 255.
      op(c.u, buf, static_cast<uint8_t>(n));
    }
  }
  cJSON_Delete(root);
  return 0;
}

// ---- the commands -----------------------------------------------------------------------------

int32_t GetDevice(Ctx& c) {
  // All four getters are required; the answer combines the device, network, main-stream and
  // sub-stream settings.
  if (c.ops.getDeviceinfo == nullptr || c.ops.ongetNet == nullptr || c.ops.getEncodeparams == nullptr ||
      c.ops.getEncodeSubparams == nullptr) {
    return -2;
  }
  PROTOCOL_NET_INFO_S net{};
  PROTOCOL_ENC_PARAMS_S m{};
  PROTOCOL_ENC_SUBPARAMS_S sub{};
  // The getters' return values are ignored; a getter that writes nothing leaves its fields zero.
  c.ops.ongetNet(c.u, &net);
  c.ops.getEncodeparams(c.u, &m);
  c.ops.getEncodeSubparams(c.u, &sub);
  PROTOCOL_DEVICE_INFO_S d{};
  cJSON* root = BeginAnswer(c, "success", &d);
  if (root == nullptr) return -2;
  cJSON* o = cJSON_AddObjectToObject(root, "device");
  cJSON_AddStringToObject(o, "deviceid", d.azDeviceId);
  cJSON_AddStringToObject(o, "devtype", d.azDevType);
  cJSON_AddStringToObject(o, "alias", d.azAlias);
  cJSON_AddStringToObject(o, "chip", d.azChip);
  cJSON_AddNumberToObject(o, "id", d.s32Id);
  cJSON_AddNumberToObject(o, "static", net.bStatic);
  cJSON_AddStringToObject(o, "devaddr", net.azAddr);
  cJSON_AddStringToObject(o, "devnetmask", net.azMask);
  cJSON_AddStringToObject(o, "devgateway", net.azGateway);
  cJSON_AddStringToObject(o, "devmac", net.azMac);
  cJSON_AddStringToObject(o, "status", d.azStatus);
  cJSON_AddStringToObject(o, "version", d.azVersion);
  cJSON_AddStringToObject(o, "model", d.azModel);
  // "up" is the three-number array as32Up.
  cJSON_AddItemToObject(o, "up", cJSON_CreateIntArray(d.as32Up, 3));
  cJSON_AddNumberToObject(o, "voltage", d.s32Voltage);
  cJSON_AddNumberToObject(o, "lcd", d.s32Lcd);
  cJSON_AddNumberToObject(o, "led", d.s32Led);
  cJSON_AddNumberToObject(o, "serialbr", d.s32SerialBr);
  cJSON_AddNumberToObject(o, "serialbs", d.s32SerialBs);
  cJSON_AddNumberToObject(o, "serialpa", d.s32SerialPa);
  cJSON_AddNumberToObject(o, "serialsb", d.s32SerialSb);
  cJSON_AddNumberToObject(o, "edid", d.s32Edid);
  cJSON_AddNumberToObject(o, "audioinput", d.s32AudioInput);
  // Coding, rate control and audio codec go out as names, and sizes and rates as decimal text; for
  // example, a value of 1 gives "H264", "CBR" and "AAC".
  cJSON_AddStringToObject(o, "enctype", EncText(m.s32EncType));
  AddTextN(o, "encres", m.s32EncRes);
  AddTextN(o, "fps", m.s32Fps);
  cJSON_AddStringToObject(o, "ratecontrol", RcText(m.s32RateControl));
  AddTextN(o, "bitrate", m.s32Bitrate);
  cJSON_AddStringToObject(o, "audiocodec", CodecText(m.s32AudioCodec));
  AddTextN(o, "audiofreq", m.s32AudioFreq);
  AddTextN(o, "audiobitrate", m.s32AudioBitrate);
  cJSON_AddNumberToObject(o, "audioenable", m.s32AudioEnable);
  cJSON_AddNumberToObject(o, "width", m.s32Width);
  cJSON_AddNumberToObject(o, "height", m.s32Height);
  cJSON_AddStringToObject(o, "subenctype", EncText(sub.s32EncType));
  AddTextN(o, "subfps", sub.s32Fps);
  cJSON_AddStringToObject(o, "subrc", RcText(sub.s32RateControl));
  AddTextN(o, "subbr", sub.s32Bitrate);
  AddTextN(o, "subafreq", sub.s32AudioFreq);
  AddTextN(o, "subabr", sub.s32AudioBitrate);
  cJSON_AddNumberToObject(o, "subaen", sub.s32AudioEnable);
  cJSON_AddNumberToObject(o, "subwidth", sub.s32Width);
  cJSON_AddNumberToObject(o, "subheight", sub.s32Height);
  cJSON_AddStringToObject(o, "tx", d.azTx);
  cJSON_AddNumberToObject(o, "scale", d.s32Scale);
  cJSON_AddNumberToObject(o, "videomode", d.s32VideoMode);
  cJSON_AddNumberToObject(o, "button", d.s32Button);
  cJSON_AddNumberToObject(o, "ir", d.s32Ir);
  cJSON_AddNumberToObject(o, "rotate", d.s32Rotate);
  cJSON_AddNumberToObject(o, "osd", d.s32Osd);
  cJSON_AddNumberToObject(o, "videooutput", d.s32VideoOutput);
  cJSON_AddNumberToObject(o, "videomute", d.s32VideoMute);
  cJSON_AddNumberToObject(o, "videopause", d.s32VideoPause);
  cJSON_AddNumberToObject(o, "audioformat", d.s32AudioFormat);
  cJSON_AddNumberToObject(o, "httpport", net.s32HttpPort);
  return Finish(c, root);
}

int32_t GetTxParams(Ctx& c) {
  if (c.ops.getDeviceinfo == nullptr || c.ops.getEncodeparams == nullptr || c.ops.ongetNet == nullptr) return -2;
  PROTOCOL_ENC_PARAMS_S m{};
  PROTOCOL_NET_INFO_S net{};
  c.ops.getEncodeparams(c.u, &m);
  c.ops.ongetNet(c.u, &net);
  PROTOCOL_DEVICE_INFO_S d{};
  cJSON* root = BeginAnswer(c, "success", &d);
  if (root == nullptr) return -2;
  cJSON* o = cJSON_AddObjectToObject(root, "txparams");
  cJSON_AddStringToObject(o, "alias", d.azAlias);
  cJSON_AddStringToObject(o, "deviceid", d.azDeviceId);
  cJSON_AddNumberToObject(o, "id", d.s32Id);
  cJSON_AddStringToObject(o, "devaddr", net.azAddr);
  cJSON_AddStringToObject(o, "devnetmask", net.azMask);
  cJSON_AddStringToObject(o, "devgateway", net.azGateway);
  cJSON_AddStringToObject(o, "enctype", EncText(m.s32EncType));
  AddTextN(o, "encres", m.s32EncRes);
  AddTextN(o, "fps", m.s32Fps);
  cJSON_AddStringToObject(o, "ratecontrol", RcText(m.s32RateControl));
  AddTextN(o, "bitrate", m.s32Bitrate);
  AddTextN(o, "audioinput", m.s32AudioInput);
  // The stored codec, so that a controller's read-modify-write keeps AAC as AAC.
  cJSON_AddStringToObject(o, "audiocodec", CodecText(m.s32AudioCodec));
  AddTextN(o, "audiofreq", m.s32AudioFreq);
  AddTextN(o, "audiobitrate", m.s32AudioBitrate);
  cJSON_AddStringToObject(o, "videoresstatus", m.azVideoResStatus);
  cJSON_AddStringToObject(o, "hdcpstatus", m.azHdcpStatus);
  cJSON_AddNumberToObject(o, "voltage", m.s32Voltage);
  cJSON_AddNumberToObject(o, "lcd", m.s32Lcd);
  cJSON_AddNumberToObject(o, "led", m.s32Led);
  cJSON_AddNumberToObject(o, "audioenable", m.s32AudioEnable);
  cJSON_AddNumberToObject(o, "width", m.s32Width);
  cJSON_AddNumberToObject(o, "height", m.s32Height);
  return Finish(c, root);
}

// Maps "H264" to 1 and "H265" to 2. A missing or other text fails and leaves *v unchanged.
bool EncFromText(const char* t, int32_t* v) {
  if (t == nullptr) return false;
  if (std::strcmp(t, "H264") == 0) *v = 1;
  else if (std::strcmp(t, "H265") == 0) *v = 2;
  else return false;
  return true;
}

bool RcFromText(const char* t, int32_t* v) {
  if (t == nullptr) return false;
  if (std::strcmp(t, "CBR") == 0) *v = 1;
  else if (std::strcmp(t, "VBR") == 0) *v = 2;
  else return false;
  return true;
}

int32_t SetTxParams(Ctx& c) {
  if (c.ops.getEncodeparams == nullptr || c.ops.setEncodeparams == nullptr) return -2;
  MAIN_LOG("[%s]: %s:request %s\n", "config_set_tx_params", c.req);
  PROTOCOL_ENC_PARAMS_S p{};
  // Starts from the stored settings, so values the request does not carry, such as width and
  // height, keep their stored values.
  c.ops.getEncodeparams(c.u, &p);
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  const cJSON* o = GetObject(root, "txparams");
  bool ok = o != nullptr;
  if (ok) {
    // Every member in this chain is required and checked left to right; the first missing or
    // unknown one refuses the whole request, and nothing is stored.
    ok = EncFromText(GetText(o, "enctype"), &p.s32EncType) && GetTextN(o, "encres", &p.s32EncRes) &&
         GetTextN(o, "fps", &p.s32Fps) && RcFromText(GetText(o, "ratecontrol"), &p.s32RateControl) &&
         GetTextN(o, "bitrate", &p.s32Bitrate) && GetTextN(o, "audioinput", &p.s32AudioInput);
  }
  if (ok) {
    const char* codec = GetText(o, "audiocodec");
    ok = codec != nullptr;
    // Any codec text other than "AAC" stores 0.
    if (ok) p.s32AudioCodec = std::strcmp(codec, "AAC") == 0 ? 1 : 0;
  }
  ok = ok && GetTextN(o, "audiofreq", &p.s32AudioFreq) && GetTextN(o, "audiobitrate", &p.s32AudioBitrate);
  if (ok) {
    // audioenable is optional: without a JSON number, the stored value stays.
    const cJSON* en = cJSON_GetObjectItemCaseSensitive(o, "audioenable");
    if (cJSON_IsNumber(en)) {
      p.s32AudioEnable = en->valueint;
    } else {
      MAIN_LOG("[%s]: no audioenable,stay %d\n", p.s32AudioEnable);
    }
    c.ops.setEncodeparams(c.u, &p);
  } else {
    MAIN_LOG("[%s]: config_set_tx_params: request refused\n");
  }
  cJSON_Delete(root);
  return 0;
}

int32_t GetTxSubParams(Ctx& c) {
  if (c.ops.getDeviceinfo == nullptr || c.ops.getEncodeSubparams == nullptr || c.ops.ongetNet == nullptr) return -2;
  PROTOCOL_ENC_SUBPARAMS_S m{};
  PROTOCOL_NET_INFO_S net{};
  c.ops.getEncodeSubparams(c.u, &m);
  c.ops.ongetNet(c.u, &net);
  cJSON* root = BeginAnswer(c, "success", nullptr);
  if (root == nullptr) return -2;
  cJSON* o = cJSON_AddObjectToObject(root, "txparams");
  cJSON_AddStringToObject(o, "enctype", EncText(m.s32EncType));
  AddTextN(o, "fps", m.s32Fps);
  cJSON_AddStringToObject(o, "ratecontrol", RcText(m.s32RateControl));
  AddTextN(o, "bitrate", m.s32Bitrate);
  AddTextN(o, "audiofreq", m.s32AudioFreq);
  AddTextN(o, "audiobitrate", m.s32AudioBitrate);
  cJSON_AddNumberToObject(o, "audioenable", m.s32AudioEnable);
  cJSON_AddNumberToObject(o, "width", m.s32Width);
  cJSON_AddNumberToObject(o, "height", m.s32Height);
  const int32_t n = Finish(c, root);
  // Logs the answer just written to c.out, only when one was written.
  if (n > 0) MAIN_LOG("[%s]: config_get_tx_sub_params resp: %s", c.out);
  return n;
}

int32_t SetTxSubParams(Ctx& c) {
  if (c.ops.getEncodeSubparams == nullptr || c.ops.setEncodeSubparams == nullptr) return -2;
  MAIN_LOG("[%s]: %s:request %s\n", "config_set_tx_sub_params", c.req);
  PROTOCOL_ENC_SUBPARAMS_S p{};
  // Starts from the stored sub-stream settings; optional members that are absent keep these
  // values.
  c.ops.getEncodeSubparams(c.u, &p);
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  const cJSON* o = GetObject(root, "txparams");
  bool ok = o != nullptr && EncFromText(GetText(o, "enctype"), &p.s32EncType);
  // fps, audiofreq and audiobitrate are optional and read quietly; enctype, bitrate, audioenable,
  // width and height are required.
  if (ok && !GetTextN(o, "fps", &p.s32Fps, true)) MAIN_LOG("[%s]: no fps,stay %d\n", p.s32Fps);
  if (ok) {
    const char* rc = GetText(o, "ratecontrol", true);
    if (rc == nullptr) {
      MAIN_LOG("[%s]: no ratecontrol,stay %d\n", p.s32RateControl);
    } else {
      // A ratecontrol that is present must be "CBR" or "VBR"; any other text refuses the request.
      ok = RcFromText(rc, &p.s32RateControl);
    }
  }
  ok = ok && GetTextN(o, "bitrate", &p.s32Bitrate);
  if (ok && !GetTextN(o, "audiofreq", &p.s32AudioFreq, true)) MAIN_LOG("[%s]: no audiofreq,stay %d\n", p.s32AudioFreq);
  if (ok && !GetTextN(o, "audiobitrate", &p.s32AudioBitrate, true)) {
    MAIN_LOG("[%s]: no audiobitrate,stay %d\n", p.s32AudioBitrate);
  }
  // These three must be JSON numbers; decimal text is refused here, unlike for the members above.
  ok = ok && GetNumber(o, "audioenable", &p.s32AudioEnable) && GetNumber(o, "width", &p.s32Width) &&
       GetNumber(o, "height", &p.s32Height);
  if (ok) {
    c.ops.setEncodeSubparams(c.u, &p);
  } else {
    MAIN_LOG("[%s]: config_set_tx_sub_params: request refused\n");
  }
  cJSON_Delete(root);
  return 0;
}

int32_t GetRxParams(Ctx& c) {
  if (c.ops.getDecodeparams == nullptr) return -2;
  PROTOCOL_DEC_PARAMS_S p{};
  c.ops.getDecodeparams(c.u, &p);
  PROTOCOL_DEVICE_INFO_S d{};
  // getDeviceinfo is not checked up front; without it BeginAnswer returns nullptr and the handler
  // gives -2.
  cJSON* root = BeginAnswer(c, "success", &d);
  if (root == nullptr) return -2;
  cJSON* o = cJSON_AddObjectToObject(root, "rxparams");
  cJSON_AddStringToObject(o, "alias", d.azAlias);
  cJSON_AddStringToObject(o, "deviceid", d.azDeviceId);
  cJSON_AddNumberToObject(o, "luma", p.s32Luma);
  cJSON_AddNumberToObject(o, "contrast", p.s32Contrast);
  cJSON_AddNumberToObject(o, "hue", p.s32Hue);
  cJSON_AddNumberToObject(o, "saturation", p.s32Saturation);
  AddTextN(o, "videoformat", p.s32VideoFormat);
  cJSON_AddStringToObject(o, "videoresstatus", p.azVideoResStatus);
  cJSON_AddStringToObject(o, "hdcpstatus", p.azHdcpStatus);
  return Finish(c, root);
}

int32_t SetRxParams(Ctx& c) {
  if (c.ops.setDecodeparams == nullptr) return -2;
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  const cJSON* o = GetObject(root, "rxparams");
  // Zero-initialised and not read from the device first, so all five members are required; if one
  // is missing, nothing is stored.
  PROTOCOL_DEC_PARAMS_S p{};
  if (o != nullptr && GetTextN(o, "luma", &p.s32Luma) && GetTextN(o, "contrast", &p.s32Contrast) &&
      GetTextN(o, "hue", &p.s32Hue) && GetTextN(o, "saturation", &p.s32Saturation) &&
      GetTextN(o, "videoformat", &p.s32VideoFormat)) {
    c.ops.setDecodeparams(c.u, &p);
  }
  cJSON_Delete(root);
  return 0;
}

int32_t SetAlias(Ctx& c) {
  if (c.ops.onsetAlias == nullptr) return -2;
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  const cJSON* o = GetObject(root, "alias");
  // Expects {"alias":{"name": text}}; without the name nothing is stored. No answer is sent either
  // way.
  const char* name = o != nullptr ? GetText(o, "name") : nullptr;
  if (name != nullptr) c.ops.onsetAlias(c.u, name);
  cJSON_Delete(root);
  return 0;
}

int32_t RemoveAlias(Ctx& c) {
  if (c.ops.onremoveAlias == nullptr) return -2;
  // Removal passes an empty name.
  c.ops.onremoveAlias(c.u, "");
  return 0;
}

int32_t GetId(Ctx& c) {
  if (c.ops.ongetId == nullptr) return -2;
  // Reported as -1 when ongetId writes nothing.
  int32_t id = -1;
  c.ops.ongetId(c.u, &id);
  PROTOCOL_DEVICE_INFO_S d{};
  cJSON* root = BeginAnswer(c, "success", &d);
  if (root == nullptr) return -2;
  cJSON* o = cJSON_AddObjectToObject(root, "DevId");
  cJSON_AddStringToObject(o, "deviceid", d.azDeviceId);
  cJSON_AddNumberToObject(o, "id", id);
  return Finish(c, root);
}

int32_t GetNet(Ctx& c) {
  if (c.ops.ongetNet == nullptr) return -2;
  PROTOCOL_NET_INFO_S n{};
  c.ops.ongetNet(c.u, &n);
  cJSON* root = BeginAnswer(c, "success", nullptr);
  if (root == nullptr) return -2;
  cJSON* o = cJSON_AddObjectToObject(root, "netparams");
  // The member "hdcpserver" carries the DHCP server flag as decimal text, as "static" does.
  AddTextN(o, "hdcpserver", n.bDhcpServer);
  AddTextN(o, "static", n.bStatic);
  cJSON_AddStringToObject(o, "devaddr", n.azAddr);
  cJSON_AddStringToObject(o, "devnetmask", n.azMask);
  cJSON_AddStringToObject(o, "devgateway", n.azGateway);
  cJSON_AddStringToObject(o, "devmac", n.azMac);
  return Finish(c, root);
}

int32_t SetNet(Ctx& c) {
  if (c.ops.onsetNet == nullptr) return -2;
  // Unlike the other set commands, this one always answers. The status is "success" only when
  // every check passes and onsetNet returns 0 or more; its table row carries route G.
  const char* status = "failure";
  cJSON* root = ParseRequest(c);
  if (root != nullptr) {
    const cJSON* o = cJSON_GetObjectItemCaseSensitive(root, "netparams");
    PROTOCOL_NET_INFO_S n{};
    int32_t v = 0;
    if (!cJSON_IsObject(o)) {
      MAIN_LOG("[%s]: get request err!\n");
    } else if (!GetTextN(o, "hdcpserver", &v, true)) {
      MAIN_LOG("[%s]: get hdcpserver err!\n");
    } else {
      // Any nonzero value turns the DHCP server flag on.
      n.bDhcpServer = v != 0 ? 1 : 0;
      const char* st = GetText(o, "static", true);
      const char* addr = GetText(o, "devaddr", true);
      const char* mask = GetText(o, "devnetmask", true);
      const char* gw = GetText(o, "devgateway", true);
      const char* mac = GetText(o, "devmac", true);
      if (st == nullptr) {
        MAIN_LOG("[%s]: get static err!\n");
      } else if (addr == nullptr || mask == nullptr || gw == nullptr || mac == nullptr) {
        MAIN_LOG("[%s]: get cmd err!\n");
      } else {
        // Only the exact text "1" selects a static address.
        n.bStatic = std::strcmp(st, "1") == 0 ? 1 : 0;
        Protocol_Copy(n.azAddr, addr);
        Protocol_Copy(n.azMask, mask);
        Protocol_Copy(n.azGateway, gw);
        Protocol_Copy(n.azMac, mac);
        // A text longer than its field is not an address: refused rather than cut.
        const bool fits = std::strlen(addr) < 32 && std::strlen(mask) < 32 && std::strlen(gw) < 32;
        if (fits && c.ops.onsetNet(c.u, &n) >= 0) status = "success";
      }
    }
    cJSON_Delete(root);
  }
  // A request that does not parse also gets a "failure" answer.
  return Finish(c, BeginAnswer(c, status, nullptr));
}

int32_t SetAudioFormat(Ctx& c) {
  if (c.ops.onsetTxAudioFormat == nullptr) return -2;
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  int32_t v = 0;
  // "audioformat" is read at the top level and must be a JSON number.
  if (GetNumber(root, "audioformat", &v)) c.ops.onsetTxAudioFormat(c.u, v);
  cJSON_Delete(root);
  return 0;
}

int32_t GetSerialParams(Ctx& c) {
  if (c.ops.ongetSerialparams == nullptr) return -2;
  PROTOCOL_SERIAL_PARAMS_S p{};
  c.ops.ongetSerialparams(c.u, &p);
  cJSON* root = BeginAnswer(c, "success", nullptr);
  if (root == nullptr) return -2;
  cJSON* o = cJSON_AddObjectToObject(root, "serialparams");
  AddTextN(o, "baudrate", p.s32Baudrate);
  AddTextN(o, "databits", p.s32Databits);
  AddTextN(o, "parity", p.s32Parity);
  AddTextN(o, "stopbits", p.s32Stopbits);
  return Finish(c, root);
}

int32_t SetSerialParams(Ctx& c) {
  if (c.ops.onsetSerialparams == nullptr) return -2;
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  const cJSON* o = GetObject(root, "serialparams");
  PROTOCOL_SERIAL_PARAMS_S p{};
  // All four members are required, as text or number.
  if (o != nullptr && GetTextN(o, "baudrate", &p.s32Baudrate) && GetTextN(o, "databits", &p.s32Databits) &&
      GetTextN(o, "parity", &p.s32Parity) && GetTextN(o, "stopbits", &p.s32Stopbits)) {
    c.ops.onsetSerialparams(c.u, &p);
  }
  cJSON_Delete(root);
  return 0;
}

int32_t GetStream(Ctx& c) {
  if (c.ops.ongetStream == nullptr) return -2;
  PROTOCOL_STREAM_LIST_S l{};
  c.ops.ongetStream(c.u, &l);
  cJSON* root = BeginAnswer(c, "success", nullptr);
  if (root == nullptr) return -2;
  cJSON* arr = cJSON_AddArrayToObject(root, "stream");
  // Clamps the operation's count to 0..2, so -1 gives 0 and 5 gives 2.
  const int32_t count = l.s32Count < 0 ? 0 : (l.s32Count > 2 ? 2 : l.s32Count);
  for (int32_t i = 0; i < count; ++i) {
    const PROTOCOL_STREAM_S& s = l.astStream[i];
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "status", s.bEnable ? "true" : "false");
    // Every stream entry carries the same list-level id.
    cJSON_AddNumberToObject(o, "id", l.s32Id);
    // Sizes and rates go out as decimal text, which the client's ReadDecimal requires.
    AddTextN(o, "width", s.s32Width);
    AddTextN(o, "height", s.s32Height);
    AddTextN(o, "vsync", s.s32Vsync);
    AddTextN(o, "async", s.s32Async);
    cJSON_AddStringToObject(o, "url", s.azUrl);
    cJSON_AddNumberToObject(o, "hdcp", s.s32Hdcp);
    cJSON_AddStringToObject(o, "alias", s.azAlias);
    cJSON_AddItemToArray(arr, o);
  }
  return Finish(c, root);
}

int32_t GetIp(Ctx& c) {
  if (c.ops.getDeviceid == nullptr) return -2;
  char ip[32] = {};
  // Re-reads the interface address and stores it in the server record; without an address no
  // answer is sent.
  if (getEthHostIP(c.s->azEthName, ip) != 0) {
    MAIN_LOG("[%s]: pEthName(%s) get ip err!\n", c.s->azEthName);
    return 0;
  }
  Protocol_Copy(c.s->azEthIP, ip);
  char type[32] = {};
  char devid[32] = {};
  int32_t id = 0;
  // Only the numeric id is used; the type and device id texts are not.
  c.ops.getDeviceid(c.u, type, devid, &id);
  cJSON* root = BeginAnswer(c, "success", nullptr);
  if (root == nullptr) return -2;
  cJSON_AddNumberToObject(root, "id", id);
  cJSON_AddStringToObject(root, "ip", ip);
  return Finish(c, root);
}

// "update rx" (base64 "data") and "update tx" (bytes after the first CR LF of the request).
int32_t UpdateFirmware(Ctx& c) {
  if (c.ops.onupdateFirmware == nullptr) return -2;
  const bool tx = std::strcmp(c.cmd.word, "update tx") == 0;
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  int32_t count = 0;
  int32_t length = 0;
  // count and length are required, as text or number; without them no answer is sent.
  if (!GetTextN(root, "count", &count, true) || !GetTextN(root, "length", &length, true)) {
    MAIN_LOG("[%s]: get count err!\n");
    cJSON_Delete(root);
    return 0;
  }
  uint8_t buf[PROTOCOL_FW_DATA_MAX];
  const uint8_t* data = nullptr;
  int32_t got = -1;
  if (tx) {
    // The JSON text is zero-terminated in the decoded buffer; the CR LF follows it.
    const char* crlf = static_cast<const char*>(memmem(c.req, c.len, "\r\n", 2));
    if (crlf != nullptr) {
      data = reinterpret_cast<const uint8_t*>(crlf + 2);
      // got counts the bytes after the CR LF. A 1200-byte request whose CR LF starts at offset 196
      // gives data at offset 198 and got 1002.
      got = static_cast<int32_t>(c.len - static_cast<std::size_t>(data - reinterpret_cast<const uint8_t*>(c.req)));
    }
  } else {
    const char* text = GetText(root, "data", true);
    if (text != nullptr) {
      got = Protocol_DecodeParam(text, buf, sizeof buf);
      data = buf;
      // A payload that cannot be decoded gets a "failure" answer rather than none.
      if (got < 0) {
        MAIN_LOG("[%s]: update rx: data refused (not base64 or above %d bytes)\n", static_cast<int>(sizeof buf));
        cJSON_Delete(root);
        return Finish(c, BeginAnswer(c, "failure", nullptr));
      }
    }
  }
  cJSON_Delete(root);
  // With neither a CR LF nor a "data" member, no answer is sent.
  if (data == nullptr) {
    MAIN_LOG("[%s]: get data err!\n");
    return 0;
  }
  // The packet carries "length" bytes. Behind "update tx" bytes the framing adds 1 to 4 zero
  // bytes; any other difference is a damaged packet and is refused.
  const bool lengthOk = tx ? (length >= 0 && length <= got && got - length <= 4) : (length == got);
  const char* status = "failure";
  if (!lengthOk) {
    MAIN_LOG("[%s]: %s: length %d does not match %d bytes\n", c.cmd.word, length, got);
  } else if (count < 1 || count > PROTOCOL_FW_LAST_PACKET) {
    MAIN_LOG("[%s]: %s: count %d out of range\n", c.cmd.word, count);
  } else {
    // data points into c.req or the local buf and is valid only during this call.
    PROTOCOL_FW_PACKET_S p{count, length, data};
    if (c.ops.onupdateFirmware(c.u, &p) >= 0) status = "success";
  }
  cJSON* answer = BeginAnswer(c, status, nullptr);
  // A refused packet carries the receiver's reason, so the sender can tell the user why.
  PROTOCOL_UPGRADE_STATUS_S u{};
  // A reason is added only to failure answers and only when the upgrade status can be read. A
  // length or count problem is named as such; otherwise the receiver's own reason is sent.
  if (answer != nullptr && std::strcmp(status, "failure") == 0 && c.ops.ongetUpgradeStatus != nullptr &&
      c.ops.ongetUpgradeStatus(c.u, &u) == 0) {
    cJSON_AddStringToObject(answer, "reason", !lengthOk ? "damaged packet (length does not match)"
                                              : count < 1 || count > PROTOCOL_FW_LAST_PACKET ? "packet number out of range"
                                                                                              : u.azReason);
  }
  return Finish(c, answer);
}

// "update get status": the upgrade receiver's state and why it last refused an image.
int32_t GetUpgradeStatus(Ctx& c) {
  if (c.ops.ongetUpgradeStatus == nullptr) return -2;
  PROTOCOL_UPGRADE_STATUS_S u{};
  // If the status cannot be read, no answer is sent (-2).
  if (c.ops.ongetUpgradeStatus(c.u, &u) != 0) return -2;
  cJSON* root = BeginAnswer(c, "success", nullptr);
  if (root == nullptr) return -2;
  cJSON* o = cJSON_AddObjectToObject(root, "update");
  cJSON_AddStringToObject(o, "state", u.azState);
  cJSON_AddNumberToObject(o, "percent", u.s32Percent);
  cJSON_AddNumberToObject(o, "refusals", u.u32Refusals);
  cJSON_AddStringToObject(o, "source", u.azSource);
  cJSON_AddStringToObject(o, "reason", u.azReason);
  return Finish(c, root);
}

// "edid set", "edid user set": base64 EDID of at most 512 bytes.
int32_t SetEdid(Ctx& c) {
  const bool user = std::strcmp(c.cmd.word, "edid user set") == 0;
  // Each variant needs its own operation.
  if ((user && c.ops.onsetUserEdid == nullptr) || (!user && c.ops.onsetEdid == nullptr)) return -2;
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  const cJSON* o = GetObject(root, "txedid");
  const char* text = o != nullptr ? GetText(o, "edid") : nullptr;
  int32_t idx = 0;
  // The user variant also requires a numeric "idx". Its presence is checked before decoding, while
  // its value of 1 or 2 is checked after.
  if (text != nullptr && (!user || GetNumber(o, "idx", &idx))) {
    uint8_t edid[PROTOCOL_EDID_MAX];
    const int32_t n = Protocol_DecodeParam(text, edid, sizeof edid);
    if (n < 0) {
      MAIN_LOG("[%s]: %s: edid refused (not base64 or above %d bytes)\n", c.cmd.word, static_cast<int>(sizeof edid));
    } else if (user && idx != 1 && idx != 2) {
      MAIN_LOG("[%s]: idx value err!\n");
    } else if (user) {
      c.ops.onsetUserEdid(c.u, edid, n, idx);
    } else {
      c.ops.onsetEdid(c.u, edid, n);
    }
  }
  cJSON_Delete(root);
  return 0;
}

// "edid index set" and "edid copy": one number inside "txedid".
int32_t EdidNumber(Ctx& c) {
  const bool copy = std::strcmp(c.cmd.word, "edid copy") == 0;
  auto setIndex = c.ops.onsetEdidIndex;
  auto copyEdid = c.ops.oncopyEdid;
  if ((copy && copyEdid == nullptr) || (!copy && setIndex == nullptr)) return -2;
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  const cJSON* o = GetObject(root, "txedid");
  int32_t v = 0;
  // The copy variant reads "rxid" and the index variant "edidindex", the members that the client's
  // Protocol_client_copyEdid and Protocol_client_setEncodeEdidIndex send.
  if (o != nullptr && GetNumber(o, copy ? "rxid" : "edidindex", &v)) {
    if (copy) {
      copyEdid(c.u, v);
    } else {
      setIndex(c.u, v);
    }
  }
  cJSON_Delete(root);
  return 0;
}

int32_t SetModel(Ctx& c) {
  if (c.ops.onsetModel == nullptr) return -2;
  cJSON* root = ParseRequest(c);
  if (root == nullptr) return 0;
  // "model" is a top-level text member.
  const char* model = GetText(root, "model");
  if (model != nullptr) c.ops.onsetModel(c.u, model);
  cJSON_Delete(root);
  return 0;
}

using O = PROTOCOL_SERVER_OPS_S;
// Route shorthands for the table; a row's route is reported to the caller of
// protocol_server_dispatch together with an answer.
constexpr PROTOCOL_ROUTE S = PROTOCOL_ROUTE::SENDER;
// The matrix words are matched by equality because, by containment, "matrix get" would also catch
// "serial matrix get" and "ir matrix get". "config get device" must stay row 0, since dispatch
// sets *fromCtrl only for index 0.
constexpr PROTOCOL_ROUTE G = PROTOCOL_ROUTE::GROUP;

// Tested in this order; the first hit runs. Containment (false) or equality (true).
const Cmd kCommands[] = {
    {"config get device", false, GetDevice, G, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config get tx params", false, GetTxParams, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config set tx params", false, SetTxParams, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config get tx sub params", false, GetTxSubParams, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config set tx sub params", false, SetTxSubParams, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config get rx params", false, GetRxParams, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config set rx params", false, SetRxParams, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config set alias", false, SetAlias, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config set txid", false, SetIntHandler, S, "id", nullptr, &O::onsetId, nullptr, nullptr},
    {"config set id", false, SetIntHandler, S, "id", nullptr, &O::onsetId, nullptr, nullptr},
    {"config get id", false, GetId, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config set ir voltage", false, SetIntHandler, S, "voltage", nullptr, &O::onsetIrVoltage, nullptr, nullptr},
    {"config get ir voltage", false, GetIntHandler, S, "voltage", &O::ongetIrVoltage, nullptr, nullptr, nullptr},
    {"config set display mode", false, SetIntHandler, S, "display", nullptr, &O::onsetDisplayMode, nullptr, nullptr},
    {"config get display mode", false, GetIntHandler, S, "display", &O::ongetDisplayMode, nullptr, nullptr, nullptr},
    {"config set pwrled mode", false, SetIntHandler, S, "led", nullptr, &O::onsetPwrLedMode, nullptr, nullptr},
    {"config get pwrled mode", false, GetIntHandler, S, "led", &O::ongetPwrLedMode, nullptr, nullptr, nullptr},
    {"config set hdcp mode", false, SetIntHandler, S, "hdcp", nullptr, &O::onsetHdcpMode, nullptr, nullptr},
    {"config get hdcp mode", false, GetIntHandler, S, "hdcp", &O::ongetHdcpMode, nullptr, nullptr, nullptr},
    {"config set stream dbg", false, SetIntHandler, S, "streamdbg", nullptr, &O::onsetStreamDbg, nullptr, nullptr},
    {"config get stream dbg", false, GetIntHandler, S, "streamdbg", &O::ongetStreamDbg, nullptr, nullptr, nullptr},
    {"config set buttons mode", false, SetIntHandler, S, "buttons", nullptr, &O::onsetButtonsMode, nullptr, nullptr},
    {"config get buttons mode", false, GetIntHandler, S, "buttons", &O::ongetButtonsMode, nullptr, nullptr, nullptr},
    {"config set ir mode", false, SetIntHandler, S, "ir", nullptr, &O::onsetIrMode, nullptr, nullptr},
    {"config get ir mode", false, GetIntHandler, S, "ir", &O::ongetIrMode, nullptr, nullptr, nullptr},
    {"config remove alias", false, RemoveAlias, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config get net params", false, GetNet, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config set net params", false, SetNet, G, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config set tx audio format", false, SetAudioFormat, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"matrix get", true, GetSourceHandler, S, "rxsource", nullptr, nullptr, &O::ongetMatrix, nullptr},
    {"matrix set", true, SetSourceHandler, S, "rxsource", nullptr, nullptr, nullptr, &O::onsetMatrix},
    {"matrix clear", true, ClearSourceHandler, S, "rxsource", nullptr, nullptr, &O::ongetMatrix, &O::onclearMatrix},
    {"serial get params", false, GetSerialParams, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"serial set params", false, SetSerialParams, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"serial matrix get", true, GetSourceHandler, S, "serialsource", nullptr, nullptr, &O::ongetSerialMatrix, nullptr},
    {"serial matrix set", true, SetSourceHandler, S, "serialsource", nullptr, nullptr, nullptr, &O::onsetSerialMatrix},
    {"serial matrix clear", true, ClearSourceHandler, S, "serialsource", nullptr, nullptr, &O::ongetSerialMatrix,
     &O::onclearSerialMatrix},
    {"serial data", true, DataHandler, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ir matrix get", true, GetSourceHandler, S, "irsource", nullptr, nullptr, &O::ongetIrMatrix, nullptr},
    {"ir matrix set", true, SetSourceHandler, S, "irsource", nullptr, nullptr, nullptr, &O::onsetIrMatrix},
    {"ir matrix clear", true, ClearSourceHandler, S, "irsource", nullptr, nullptr, &O::ongetIrMatrix,
     &O::onclearIrMatrix},
    {"ir data", true, DataHandler, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"stream get", true, GetStream, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ip get", true, GetIp, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"update rx", true, UpdateFirmware, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"update tx", true, UpdateFirmware, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"update get status", true, GetUpgradeStatus, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"edid set", true, SetEdid, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"edid user set", true, SetEdid, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"edid index set", true, EdidNumber, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"edid copy", true, EdidNumber, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config set tx indexedid", false, SetIntHandler, S, "edididx", nullptr, &O::onsetTxEdidIndex, nullptr, nullptr},
    {"config get tx indexedid", false, GetIntHandler, S, "edididx", &O::ongetTxEdidIndex, nullptr, nullptr, nullptr},
    {"iframe get", true, ActionHandler, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"device showme", true, ActionHandler, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"device reboot", true, ActionHandler, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"device factory", true, ActionHandler, S, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"config set model", false, SetModel, S, nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The static_assert below must change with every row added or removed.
constexpr int32_t kCommandCount = static_cast<int32_t>(sizeof kCommands / sizeof kCommands[0]);
static_assert(kCommandCount == 58, "one entry per command word");

}  // namespace

int32_t Protocol_CommandCount() { return kCommandCount; }

// nullptr for any index outside 0 to count - 1.
const char* Protocol_CommandWord(int32_t i) { return i >= 0 && i < kCommandCount ? kCommands[i].word : nullptr; }

// cmd must be a zero-terminated text. Rows are tried in table order, each by equality or
// containment, and the first hit wins; -1 when none matches.
int32_t Protocol_FindCommand(const char* cmd) {
  const std::string_view text(cmd);
  for (int32_t i = 0; i < kCommandCount; ++i) {
    const Cmd& c = kCommands[i];
    if (c.equals ? text == c.word : text.find(c.word) != std::string_view::npos) return i;
  }
  return -1;
}

int32_t protocol_server_dispatch(PROTOCOL_SERVER_S* s, const char* request, std::size_t length, char* answer,
                                 std::size_t answerCap, PROTOCOL_ROUTE* route, int32_t* fromCtrl) {
  // Outputs are reset first, so every early return leaves route NONE and fromCtrl 0.
  if (route != nullptr) *route = PROTOCOL_ROUTE::NONE;
  if (fromCtrl != nullptr) *fromCtrl = 0;
  if (s == nullptr || request == nullptr) return -1;
  PROTOCOL_REQUEST_HEAD_S head;
  if (request_head_parse(request, &head) != 0) return -1;
  // A copy of the operations, which the handlers reach through Ctx during this call.
  const PROTOCOL_SERVER_OPS_S ops = s->stOps;
  if (ops.getDeviceid == nullptr) return -2;
  char devType[32] = {};
  char devId[32] = {};
  int32_t id = 0;
  ops.getDeviceid(s->pUser, devType, devId, &id);
  // Terminated in case getDeviceid fills the whole buffer.
  devType[sizeof devType - 1] = '\0';
  devId[sizeof devId - 1] = '\0';
  // The device's own client talking to the group.
  if (std::strcmp(head.azHostId, devId) == 0) return 0;
  bool addressed = false;
  for (const PROTOCOL_DEVICE_S& d : head.astDevice) {
    // One matching entry in the device list is enough.
    if (Protocol_IdAddresses(d.azId, devType, devId, id)) {
      addressed = true;
      break;
    }
  }
  // Requests for other devices, and unknown commands below, return 0, which means no answer.
  if (!addressed) return 0;
  const int32_t i = Protocol_FindCommand(head.azCmd);
  if (i < 0) return 0;
  const Cmd& cmd = kCommands[i];
  Ctx c{s, ops, s->pUser, head, request, length, answer, answerCap, cmd};
  // The handler result is the answer length when above 0, 0 for no answer, and -1 or -2 on
  // failure; route and fromCtrl are set only with an answer.
  const int32_t ret = cmd.fn(c);
  if (ret > 0) {
    if (route != nullptr) *route = cmd.route;
    // Only "config get device" (row 0) reports fromCtrl, and only when the request head carried
    // ctrl.
    if (fromCtrl != nullptr && i == 0 && head.bHasCtrl) *fromCtrl = 1;
  }
  return ret;
}
