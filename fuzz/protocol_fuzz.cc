// libFuzzer target: control protocol datagrams through screening, framing, the request head,
// addressing and every command handler.
//
// The server has an operations table of harmless stand-ins (they fill their records with long
// texts and take whatever they are given), so every handler runs to its answer. The input is
// used as it stands and once more behind an accepted start, so that the decoder and the JSON
// parser are reached by most inputs; a third pass frames the input as a JSON text, so the
// handlers see arbitrary request texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Protocol/protocol_server.h"

namespace {

// Fills a field of size n with n-1 'x' bytes and a terminator, the longest text the field can
// hold, so the encoders that copy it into an answer meet the largest lengths (n = 4 gives "xxx").
void Fill(char* s, std::size_t n) {
  std::memset(s, 'x', n - 1);
  s[n - 1] = '\0';
}

// Value-initialising `o` leaves every callback not assigned below as null. Each getter returns 0
// with its output filled, and each setter returns 0 whatever it is given.
PROTOCOL_SERVER_OPS_S Ops() {
  PROTOCOL_SERVER_OPS_S o{};
  // Short fixed texts and id 12: the device-id answer carries known values, unlike the long
  // records the other getters fill.
  o.getDeviceid = [](void*, char* t, char* d, int32_t* id) {
    std::strcpy(t, "TX");
    std::strcpy(d, "02005e420a08");
    *id = 12;
    return 0;
  };
  o.getDeviceinfo = [](void*, PROTOCOL_DEVICE_INFO_S* i) {
    Fill(i->azAlias, sizeof i->azAlias);
    Fill(i->azVersion, sizeof i->azVersion);
    Fill(i->azModel, sizeof i->azModel);
    Fill(i->azChip, sizeof i->azChip);
    std::strcpy(i->azDeviceId, "02005e420a08");
    return 0;
  };
  // These two lambdas serve every integer get/set pair below; each getter reports 7.
  auto getInt = [](void*, int32_t* v) { *v = 7; return 0; };
  auto setInt = [](void*, int32_t) { return 0; };
  o.ongetAlias = [](void*, char* a) { std::strcpy(a, "a"); return 0; };
  o.onsetAlias = [](void*, const char*) { return 0; };
  o.onremoveAlias = [](void*, const char*) { return 0; };
  o.ongetId = getInt;
  o.onsetId = setInt;
  o.ongetTxEdidIndex = getInt;
  o.onsetTxEdidIndex = setInt;
  o.ongetIrVoltage = getInt;
  o.onsetIrVoltage = setInt;
  o.ongetDisplayMode = getInt;
  o.onsetDisplayMode = setInt;
  o.ongetPwrLedMode = getInt;
  o.onsetPwrLedMode = setInt;
  o.ongetHdcpMode = getInt;
  o.onsetHdcpMode = setInt;
  o.ongetStreamDbg = getInt;
  o.onsetStreamDbg = setInt;
  o.onsetTxAudioFormat = setInt;
  o.ongetButtonsMode = getInt;
  o.onsetButtonsMode = setInt;
  o.ongetIrMode = getInt;
  o.onsetIrMode = setInt;
  o.getEncodeparams = [](void*, PROTOCOL_ENC_PARAMS_S* p) {
    Fill(p->azVideoResStatus, sizeof p->azVideoResStatus);
    Fill(p->azHdcpStatus, sizeof p->azHdcpStatus);
    return 0;
  };
  o.setEncodeparams = [](void*, PROTOCOL_ENC_PARAMS_S*) { return 0; };
  o.getEncodeSubparams = [](void*, PROTOCOL_ENC_SUBPARAMS_S*) { return 0; };
  o.setEncodeSubparams = [](void*, PROTOCOL_ENC_SUBPARAMS_S*) { return 0; };
  o.getDecodeparams = [](void*, PROTOCOL_DEC_PARAMS_S*) { return 0; };
  o.setDecodeparams = [](void*, PROTOCOL_DEC_PARAMS_S*) { return 0; };
  o.ongetNet = [](void*, PROTOCOL_NET_INFO_S* n) {
    Fill(n->azAddr, sizeof n->azAddr);
    Fill(n->azMac, sizeof n->azMac);
    return 0;
  };
  o.onsetNet = [](void*, PROTOCOL_NET_INFO_S*) { return 0; };
  // Only azTxId is filled. The same lambda answers get, set and clear for all three matrices.
  auto src = [](void*, PROTOCOL_SOURCE_S* s) { Fill(s->azTxId, sizeof s->azTxId); return 0; };
  o.ongetMatrix = src;
  o.onsetMatrix = src;
  o.onclearMatrix = src;
  o.ongetSerialMatrix = src;
  o.onsetSerialMatrix = src;
  o.onclearSerialMatrix = src;
  o.ongetIrMatrix = src;
  o.onsetIrMatrix = src;
  o.onclearIrMatrix = src;
  o.ongetSerialparams = [](void*, PROTOCOL_SERIAL_PARAMS_S*) { return 0; };
  o.onsetSerialparams = [](void*, PROTOCOL_SERIAL_PARAMS_S*) { return 0; };
  // The sum goes through a volatile, so each of the n bytes is really read; a length larger than
  // the buffer the decoder passes is then caught by the sanitizer.
  auto data = [](void*, const uint8_t* d, uint8_t n) {
    volatile uint8_t sum = 0;
    for (uint8_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + d[i]);
    return 0;
  };
  o.onrecvSerialData = data;
  o.onrecvIrData = data;
  // The count says 2 while every entry of astStream is filled, so the encoder is handed
  // full-length texts whatever it reads.
  o.ongetStream = [](void*, PROTOCOL_STREAM_LIST_S* l) {
    l->s32Count = 2;
    for (auto& s : l->astStream) {
      Fill(s.azUrl, sizeof s.azUrl);
      Fill(s.azAlias, sizeof s.azAlias);
    }
    return 0;
  };
  // Reads all s32Length bytes of pData for the same reason; a length of zero or less reads
  // nothing.
  o.onupdateFirmware = [](void*, const PROTOCOL_FW_PACKET_S* p) {
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < p->s32Length; ++i) sum = static_cast<uint8_t>(sum + p->pData[i]);
    return 0;
  };
  o.onsetModel = [](void*, const char*) { return 0; };
  // More than 256 bytes is refused with -1, so both the success and the error answers of the EDID
  // commands are reached.
  o.onsetEdid = [](void*, const uint8_t*, int32_t n) { return n <= 256 ? 0 : -1; };
  o.onsetUserEdid = [](void*, const uint8_t*, int32_t n, int32_t) { return n <= 256 ? 0 : -1; };
  o.onsetEdidIndex = setInt;
  o.oncopyEdid = setInt;
  auto none = [](void*) { return 0; };
  o.ongetIframe = none;
  o.onshowMe = none;
  o.onReboot = none;
  o.onFactory = none;
  return o;
}

// Built on the first call and kept for the whole process; the static local makes this happen once.
// Every handler sees the same table and the interface name "lo".
PROTOCOL_SERVER_S* Server() {
  static PROTOCOL_SERVER_S* s = [] {
    auto* srv = new PROTOCOL_SERVER_S;
    std::strcpy(srv->azEthName, "lo");
    srv->stOps = Ops();
    return srv;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  PROTOCOL_SERVER_S* s = Server();
  // The answer record is reused by all three calls of every input; it is only written, never
  // checked.
  static PROTOCOL_ANSWER_S answer;
  const std::string in(reinterpret_cast<const char*>(data), size);
  protocol_server_handle(s, in.data(), in.size(), &answer);
  const std::string prefixed = std::string(PROTOCOL_START_COMPACT) + in;
  protocol_server_handle(s, prefixed.data(), prefixed.size(), &answer);
  // The input continues an opened request object, so most inputs leave the JSON unbalanced or odd
  // and the parser must refuse them; the result is framed as a datagram before handling.
  const std::string framed = Protocol_FrameEncode("{\"request\":{" + in);
  protocol_server_handle(s, framed.data(), framed.size(), &answer);
  return 0;
}
