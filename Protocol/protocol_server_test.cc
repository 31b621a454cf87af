// The server's screening, addressing, dispatch and answers, with a recording operations table.
#include "Protocol/protocol_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

namespace {

// The fake getDeviceid and getDeviceinfo report this as the device's own id; a request whose
// hostid equals it is dropped.
constexpr const char* kDevId = "02005e420a08";

// What the fake operations saw.
struct Seen {
  // Names of the recording operations in call order; tests compare the list whole, or clear it
  // just before the steps whose calls they check.
  std::vector<std::string> calls;
  // The last integer or EDID slot a setter got; lastText and lastBytes likewise hold the last
  // alias and the last serial, IR or EDID bytes.
  int32_t lastInt = 0;
  std::string lastText;
  std::vector<uint8_t> lastBytes;
  // The firmware packet as passed, plus its s32Length data bytes copied during the call, because
  // the test reads them only after the call has returned.
  PROTOCOL_FW_PACKET_S packet{};
  std::vector<uint8_t> packetBytes;
  PROTOCOL_NET_INFO_S net{};
  // Values the fake onsetNet and onupdateFirmware return; a test sets them to -1 to drive the
  // failure answers.
  int32_t netResult = 0;
  int32_t fwResult = 0;
  PROTOCOL_ENC_PARAMS_S enc{};
  PROTOCOL_SERIAL_PARAMS_S serial{};
};
// The lambdas in FakeOps capture nothing, so they reach the current test's record through this
// pointer; SetUp sets it and TearDown clears it.
Seen* g_seen = nullptr;

void Note(const char* name) { g_seen->calls.push_back(name); }

// Builds the operations table: getters fill in fixed values and setters record their name and
// argument. Getters that write nothing (buttons mode, matrix, sub-parameters) let the tests see
// the server's own defaults in the answer.
PROTOCOL_SERVER_OPS_S FakeOps() {
  PROTOCOL_SERVER_OPS_S o{};
  // Reports type TX and the number 12, which a numbered device id in a request must match.
  o.getDeviceid = [](void*, char* t, char* d, int32_t* id) {
    std::strcpy(t, "TX");
    std::strcpy(d, kDevId);
    *id = 12;
    return 0;
  };
  o.getDeviceinfo = [](void*, PROTOCOL_DEVICE_INFO_S* i) {
    std::strcpy(i->azDeviceId, kDevId);
    std::strcpy(i->azAlias, "desk");
    std::strcpy(i->azDevType, "encoder");
    i->s32Id = 12;
    i->s32SerialPa = 1;
    return 0;
  };
  o.ongetId = [](void*, int32_t* id) { *id = 12; return 0; };
  o.onsetId = [](void*, int32_t v) { Note("onsetId"); g_seen->lastInt = v; return 0; };
  o.ongetIrVoltage = [](void*, int32_t* v) { *v = 5; return 0; };
  o.onsetIrVoltage = [](void*, int32_t v) { Note("onsetIrVoltage"); g_seen->lastInt = v; return 0; };
  o.ongetButtonsMode = [](void*, int32_t*) { return 0; };  // writes nothing, as in the encoder
  o.onsetAlias = [](void*, const char* a) { Note("onsetAlias"); g_seen->lastText = a; return 0; };
  o.onremoveAlias = [](void*, const char*) { Note("onremoveAlias"); return 0; };
  o.ongetMatrix = [](void*, PROTOCOL_SOURCE_S*) { return 0; };
  o.getEncodeparams = [](void*, PROTOCOL_ENC_PARAMS_S* p) {
    p->s32EncType = 2;
    p->s32RateControl = 1;
    p->s32Bitrate = 20480;
    p->s32AudioCodec = 1;  // AAC stored
    p->s32AudioEnable = 1;
    return 0;
  };
  o.setEncodeparams = [](void*, PROTOCOL_ENC_PARAMS_S* p) { Note("setEncodeparams"); g_seen->enc = *p; return 0; };
  o.getEncodeSubparams = [](void*, PROTOCOL_ENC_SUBPARAMS_S*) { return 0; };
  o.ongetNet = [](void*, PROTOCOL_NET_INFO_S* n) {
    n->bStatic = 1;
    std::strcpy(n->azAddr, "198.51.100.10");
    return 0;
  };
  o.onsetNet = [](void*, PROTOCOL_NET_INFO_S* n) { Note("onsetNet"); g_seen->net = *n; return g_seen->netResult; };
  o.ongetSerialparams = [](void*, PROTOCOL_SERIAL_PARAMS_S* p) { p->s32Baudrate = 9600; p->s32Parity = 2; return 0; };
  o.onsetSerialparams = [](void*, PROTOCOL_SERIAL_PARAMS_S* p) { Note("onsetSerialparams"); g_seen->serial = *p; return 0; };
  o.onrecvSerialData = [](void*, const uint8_t* d, uint8_t n) {
    Note("onrecvSerialData");
    g_seen->lastBytes.assign(d, d + n);
    return 0;
  };
  o.onrecvIrData = [](void*, const uint8_t* d, uint8_t n) {
    Note("onrecvIrData");
    g_seen->lastBytes.assign(d, d + n);
    return 0;
  };
  o.onupdateFirmware = [](void*, const PROTOCOL_FW_PACKET_S* p) {
    Note("onupdateFirmware");
    g_seen->packet = *p;
    g_seen->packetBytes.assign(p->pData, p->pData + p->s32Length);
    return g_seen->fwResult;
  };
  o.onsetEdid = [](void*, const uint8_t* e, int32_t n) { Note("onsetEdid"); g_seen->lastBytes.assign(e, e + n); return 0; };
  o.onsetUserEdid = [](void*, const uint8_t* e, int32_t n, int32_t slot) {
    Note("onsetUserEdid");
    g_seen->lastBytes.assign(e, e + n);
    g_seen->lastInt = slot;
    return 0;
  };
  o.oncopyEdid = [](void*, int32_t rx) { Note("oncopyEdid"); g_seen->lastInt = rx; return 0; };
  o.onReboot = [](void*) { Note("onReboot"); return 0; };
  // This is the only source of the text "Image signature err!", so its appearance in a firmware
  // answer shows the server asked this operation for it.
  o.ongetUpgradeStatus = [](void*, PROTOCOL_UPGRADE_STATUS_S* p) {
    Note("ongetUpgradeStatus");
    std::strcpy(p->azState, "idle");
    p->u32Refusals = 2;
    std::strcpy(p->azSource, "tcp");
    std::strcpy(p->azReason, "Image signature err!");
    return 0;
  };
  return o;
}

class ProtocolServer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen;
    // Each test starts from fresh fakes, so a test that nulls an operation changes only its own
    // fixture's copy.
    server.stOps = FakeOps();
    std::strcpy(server.azEthName, "lo");
  }
  void TearDown() override { g_seen = nullptr; }

  // Dispatches a request built from a command, a device id and extra top-level members.
  int32_t Run(const std::string& cmd, const std::string& id = "All", const std::string& members = "",
              const std::string& host = "ctl") {
    // With the defaults this gives {"request":{"cmd":"config get
    // id","hostid":"ctl","seq":9,"device":[{"id":"All"}]}}; extra members sit beside "request" at
    // the top level, not inside it. The text is kept in request for reuse.
    request = R"({"request":{"cmd":")" + cmd + R"(","hostid":")" + host + R"(","seq":9,"device":[{"id":")" + id +
              R"("}]})" + (members.empty() ? "" : "," + members) + "}";
    return RunText(request);
  }
  int32_t RunText(const std::string& text, std::size_t cap = sizeof answer) {
    // Resets the answer, route and fromCtrl so that the values checked afterwards come from this
    // dispatch alone.
    std::memset(answer, 0, sizeof answer);
    route = PROTOCOL_ROUTE::NONE;
    fromCtrl = 0;
    // In these tests, 0 goes with a dropped or unanswered request, a positive value with an answer
    // written to answer, and a negative one with a missing operation or a buffer too small.
    return protocol_server_dispatch(&server, text.c_str(), text.size(), answer, cap, &route, &fromCtrl);
  }
  cJSON* Answer() { return cJSON_Parse(answer); }
  std::string Member(const char* obj, const char* name) {
    cJSON* root = Answer();
    const cJSON* o = obj != nullptr ? cJSON_GetObjectItemCaseSensitive(root, obj) : root;
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(o, name);
    std::string s = cJSON_IsString(m) ? m->valuestring : (cJSON_IsNumber(m) ? std::to_string(m->valueint) : "<none>");
    cJSON_Delete(root);
    return s;
  }

  Seen seen;
  PROTOCOL_SERVER_S server;
  std::string request;
  char answer[PROTOCOL_BUF_LEN];
  PROTOCOL_ROUTE route = PROTOCOL_ROUTE::NONE;
  int32_t fromCtrl = 0;
};

TEST_F(ProtocolServer, RequestsFromItselfOrForOthersAreDropped) {
  // A request is dropped, with result 0, when it comes from the device's own id, names only
  // receivers, names another number or carries an unknown command.
  EXPECT_EQ(Run("config get id", "All", "", kDevId), 0);  // its own client
  EXPECT_EQ(Run("config get id", "All_RX"), 0);
  EXPECT_EQ(Run("config get id", "13"), 0);
  EXPECT_EQ(Run("no such command"), 0);
  // Only the matching number 12 is answered, and the answer goes back to the sender.
  EXPECT_GT(Run("config get id", "12"), 0);
  EXPECT_EQ(route, PROTOCOL_ROUTE::SENDER);
  // A list addresses the device when any entry does.
  const std::string text =
      R"({"request":{"cmd":"config get id","hostid":"c","device":[{"id":"5"},{"id":"All_TX"}]}})";
  EXPECT_GT(RunText(text), 0);
}

TEST_F(ProtocolServer, ReadingAnswersCarryTheHeadAndTheirValues) {
  ASSERT_GT(Run("config get id"), 0);
  EXPECT_EQ(Member("ack", "cmd"), "config get id");
  EXPECT_EQ(Member("ack", "status"), "success");
  EXPECT_EQ(Member("ack", "hostid"), "ctl");
  EXPECT_EQ(Member("ack", "deviceid"), kDevId);
  EXPECT_EQ(Member("ack", "seq"), "9");
  EXPECT_EQ(Member("ack", "ctrl"), "0");
  // Values sit in their own object beside ack; here DevId holds the number the fake getDeviceid
  // returned.
  EXPECT_EQ(Member("DevId", "id"), "12");
  // Formatted layout, as the devices of the system print it.
  EXPECT_EQ(std::string(answer).rfind("{\n\t\"ack\":", 0), 0u);

  ASSERT_GT(Run("config get ir voltage"), 0);
  EXPECT_EQ(Member("info", "voltage"), "5");
  ASSERT_GT(Run("config get buttons mode"), 0);
  // The fake buttons getter writes nothing, so -1 is the server's own starting value carried into
  // the answer.
  EXPECT_EQ(Member("info", "buttons"), "-1");
  ASSERT_GT(Run("matrix get"), 0);
  // Likewise, a source the getter leaves untouched shows txid as twelve zeros.
  EXPECT_EQ(Member("rxsource", "txid"), "000000000000");
  ASSERT_GT(Run("serial get params"), 0);
  EXPECT_EQ(Member("serialparams", "baudrate"), "9600");
  EXPECT_EQ(Member("serialparams", "parity"), "2");
}

TEST_F(ProtocolServer, DiscoveryGoesToTheGroupAndNotesAControlBox) {
  ASSERT_GT(Run("config get device"), 0);
  // Discovery answers go to the group, unlike the reading answers, which go only to the sender.
  EXPECT_EQ(route, PROTOCOL_ROUTE::GROUP);
  EXPECT_EQ(fromCtrl, 0);
  EXPECT_EQ(Member("device", "serialpa"), "1");  // stored coding, unchanged
  const std::string withCtrl =
      R"({"request":{"cmd":"config get device","hostid":"box","seq":1,"ctrl":0,"device":[{"id":"All"}]}})";
  // The same request with a ctrl member sets fromCtrl to 1; without one, fromCtrl stays 0.
  ASSERT_GT(RunText(withCtrl), 0);
  EXPECT_EQ(fromCtrl, 1);
  // An alias holding the words does not turn another answer into a group answer.
  ASSERT_GT(Run("config get tx params"), 0);
  EXPECT_EQ(route, PROTOCOL_ROUTE::SENDER);
}

TEST_F(ProtocolServer, TxParamsReportTheStoredAudioCodec) {
  ASSERT_GT(Run("config get tx params"), 0);
  // The fake stores s32AudioCodec 1 and s32EncType 2, and the answer names them AAC and H265; the
  // bitrate passes through as text.
  EXPECT_EQ(Member("txparams", "audiocodec"), "AAC");
  EXPECT_EQ(Member("txparams", "enctype"), "H265");
  EXPECT_EQ(Member("txparams", "bitrate"), "20480");
}

TEST_F(ProtocolServer, SettingsReachTheirOperationsAndAreNotAnswered) {
  // Setting commands return 0: they reach their operation but write no answer.
  EXPECT_EQ(Run("config set id", "12", R"("id":77)"), 0);
  EXPECT_EQ(seen.lastInt, 77);
  EXPECT_EQ(Run("config set ir voltage", "All", R"("voltage":2)"), 0);
  EXPECT_EQ(seen.lastInt, 2);
  // The alias must be an object, and its name member is what onsetAlias receives.
  EXPECT_EQ(Run("config set alias", "All", R"("alias":{"name":"stage left"})"), 0);
  EXPECT_EQ(seen.lastText, "stage left");
  EXPECT_EQ(Run("config remove alias"), 0);
  EXPECT_EQ(Run("device reboot"), 0);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"onsetId", "onsetIrVoltage", "onsetAlias", "onremoveAlias", "onReboot"}));
  // A missing or mistyped member calls nothing.
  seen.calls.clear();
  // A string where a number is expected, a plain string in place of the alias object and an absent
  // voltage each stop their command before its operation runs.
  Run("config set id", "All", R"("id":"77")");
  Run("config set alias", "All", R"("alias":"x")");
  Run("config set ir voltage");
  EXPECT_TRUE(seen.calls.empty());
}

TEST_F(ProtocolServer, TxParamsSetNeedsEveryMemberButAudioEnable) {
  const std::string full =
      R"("txparams":{"enctype":"H264","encres":"2","fps":"30","ratecontrol":"VBR","bitrate":"8000","audioinput":"1",)"
      R"("audiocodec":"AAC","audiofreq":"48000","audiobitrate":"128000"})";
  EXPECT_EQ(Run("config set tx params", "All", full), 0);
  ASSERT_EQ(seen.calls, std::vector<std::string>{"setEncodeparams"});
  // Text values are mapped to stored codes: H264 to 1, VBR to 2, AAC to 1, and fps "30" to 30.
  EXPECT_EQ(seen.enc.s32EncType, 1);
  EXPECT_EQ(seen.enc.s32RateControl, 2);
  EXPECT_EQ(seen.enc.s32Fps, 30);
  EXPECT_EQ(seen.enc.s32AudioCodec, 1);
  // The request carries no audioenable; 1 is the value the fake getEncodeparams reports.
  EXPECT_EQ(seen.enc.s32AudioEnable, 1);  // stays
  seen.calls.clear();
  std::string bad = full;
  // An unknown encoder name refuses the whole set, as a missing member does, so setEncodeparams is
  // not called.
  bad.replace(bad.find("H264"), 4, "MPEG");
  Run("config set tx params", "All", bad);
  std::string missing = full;
  // Removes exactly the 11 characters "fps":"30", from the members.
  missing.replace(missing.find(R"("fps":"30",)"), 11, "");
  Run("config set tx params", "All", missing);
  EXPECT_TRUE(seen.calls.empty());
}

TEST_F(ProtocolServer, DataIsBoundedTo255Bytes) {
  // 340 base64 characters without padding decode to 340 / 4 * 3 = 255 bytes, the largest payload
  // accepted.
  const std::string ok255 = std::string(340, 'A');  // 255 bytes
  EXPECT_EQ(Run("serial data", "All", R"("data":")" + ok255 + "\""), 0);
  ASSERT_EQ(seen.calls, std::vector<std::string>{"onrecvSerialData"});
  EXPECT_EQ(seen.lastBytes.size(), 255u);
  seen.calls.clear();
  // 344 characters decode to 258 bytes, over the bound; "YWJ" is not a multiple of four long, and
  // "YW!j" holds a character outside base64. Each one is sent as serial and as IR data, and
  // neither operation may run.
  for (const std::string& data : {std::string(344, 'A'), std::string("YWJ"), std::string("YW!j")}) {
    Run("serial data", "All", R"("data":")" + data + "\"");
    Run("ir data", "All", R"("data":")" + data + "\"");
  }
  EXPECT_TRUE(seen.calls.empty()) << seen.calls.size();
}

TEST_F(ProtocolServer, EdidIsBoundedTo512Bytes) {
  // Base64 texts of 256, 257, 512 and 513 bytes: up to 512 reach the operation whole.
  struct Case {
    std::string text;
    std::size_t bytes;  // 0: refused
  };
  // 340 A plus "AA==" decodes to 255 + 1 bytes and plus "AAA=" to 255 + 2; 680 A plus "AAA=" gives
  // 510 + 2 = 512; 684 A gives 513, one over the bound, so nothing is called.
  const Case cases[] = {
      {std::string(340, 'A') + "AA==", 256}, {std::string(340, 'A') + "AAA=", 257},
      {std::string(680, 'A') + "AAA=", 512}, {std::string(684, 'A'), 0},
  };
  // Both commands share the 512-byte bound; idx 1 is a slot that edid user set accepts.
  for (const char* word : {"edid set", "edid user set"}) {
    for (const Case& c : cases) {
      seen.calls.clear();
      seen.lastBytes.clear();
      Run(word, "All", R"("txedid":{"idx":1,"edid":")" + c.text + "\"}");
      EXPECT_EQ(seen.calls.size(), c.bytes == 0 ? 0u : 1u) << word << " " << c.text.size();
      EXPECT_EQ(seen.lastBytes.size(), c.bytes) << word << " " << c.text.size();
    }
  }
  seen.calls.clear();
  // Slot 3 is refused, while slot 2 reaches onsetUserEdid as its slot argument.
  Run("edid user set", "All", R"("txedid":{"edid":"AAAA","idx":3})");
  EXPECT_TRUE(seen.calls.empty());
  Run("edid user set", "All", R"("txedid":{"edid":"AAAA","idx":2})");
  EXPECT_EQ(seen.lastInt, 2);
  // edid copy passes rxid straight to oncopyEdid.
  Run("edid copy", "All", R"("txedid":{"rxid":5})");
  EXPECT_EQ(seen.lastInt, 5);
}

TEST_F(ProtocolServer, NetParamsAlwaysAnswerWithTheirStatus) {
  const std::string good =
      R"("netparams":{"hdcpserver":"0","static":"1","devaddr":"198.51.100.20","devnetmask":"255.255.255.0",)"
      R"("devgateway":"198.51.100.1","devmac":""})";
  // Unlike the other setters, net params always answer, and to the group; the status is success
  // only when onsetNet returns 0.
  ASSERT_GT(Run("config set net params", "All", good), 0);
  EXPECT_EQ(route, PROTOCOL_ROUTE::GROUP);
  EXPECT_EQ(Member("ack", "status"), "success");
  // The text fields arrive converted: "1" becomes bStatic 1, and the address is copied into
  // azAddr.
  EXPECT_EQ(seen.net.bStatic, 1);
  EXPECT_STREQ(seen.net.azAddr, "198.51.100.20");
  // A -1 from onsetNet turns the same request into a failure answer.
  seen.netResult = -1;
  ASSERT_GT(Run("config set net params", "All", good), 0);
  EXPECT_EQ(Member("ack", "status"), "failure");
  seen.calls.clear();
  // An incomplete netparams object, or none at all, also answers failure, and onsetNet is not
  // called.
  ASSERT_GT(Run("config set net params", "All", R"("netparams":{"static":"1"})"), 0);
  EXPECT_EQ(Member("ack", "status"), "failure");
  ASSERT_GT(Run("config set net params"), 0);
  EXPECT_EQ(Member("ack", "status"), "failure");
  EXPECT_TRUE(seen.calls.empty());
}

TEST_F(ProtocolServer, FirmwarePacketsPassTheirLengthAndFlags) {
  // "update rx": base64 data, length must match.
  ASSERT_GT(Run("update rx", "All", R"("count":"1","length":"3","data":"YWJj")"), 0);
  EXPECT_EQ(Member("ack", "status"), "success");
  EXPECT_EQ(seen.packet.s32Count, 1);
  EXPECT_EQ(seen.packetBytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  // A length of 4 against 3 decoded bytes answers failure, while a missing length gets no answer
  // at all.
  ASSERT_GT(Run("update rx", "All", R"("count":"2","length":"4","data":"YWJj")"), 0);
  EXPECT_EQ(Member("ack", "status"), "failure");
  EXPECT_EQ(Run("update rx", "All", R"("count":"2","data":"YWJj")"), 0);  // no length: no answer

  // "update tx": binary bytes after CR LF, zeros included; 1 to 4 framing zeros follow them.
  const std::string head = R"({"request":{"cmd":"update tx","hostid":"c","seq":1,"device":[{"id":"All"}]},)";
  // The JSON closes, CR LF follows, then exactly length raw bytes. The string is built with an
  // explicit size so that its zero bytes are kept, and the three zeros after the five data bytes
  // are accepted as framing.
  std::string text = head + R"("count":"16384","length":"5"})" + "\r\n" + std::string("\x01\x00\x02\xff\x00", 5);
  text += std::string(3, '\0');
  ASSERT_GT(RunText(text), 0);
  EXPECT_EQ(Member("ack", "status"), "success");
  // A count of 16384 is accepted; 16385 is refused in the next test.
  EXPECT_EQ(seen.packet.s32Count, 16384);
  EXPECT_EQ(seen.packetBytes, (std::vector<uint8_t>{1, 0, 2, 0xff, 0}));
  // A length of 50 with only 3 bytes after CR LF answers failure.
  const std::string longer = head + R"("count":"2","length":"50"})" + "\r\nabc";
  ASSERT_GT(RunText(longer), 0);
  EXPECT_EQ(Member("ack", "status"), "failure");
  // Without CR LF there is no binary part, and no answer.
  const std::string noCrlf = head + R"("count":"2","length":"3"})";
  EXPECT_EQ(RunText(noCrlf), 0);
  // A packet that passes its checks but whose operation returns -1 is still answered, with
  // failure.
  seen.fwResult = -1;
  ASSERT_GT(Run("update rx", "All", R"("count":"3","length":"3","data":"YWJj")"), 0);
  EXPECT_EQ(Member("ack", "status"), "failure");
}

// A refused packet says why; "update get status" gives the receiver's last reason to a sender
// whose own path (TCP 5888) answers only "Firmware upgrade failed!".
TEST_F(ProtocolServer, RefusedFirmwarePacketsAndTheStatusCarryTheReason) {
  // Each case sets the operation's result, sends one update rx packet, and checks the ack status
  // and the top-level reason. In the -1 case the reason equals the fake ongetUpgradeStatus's
  // azReason.
  struct Case {
    const char* members;
    int32_t fwResult;
    const char* status;
    const char* reason;  // "<none>": no such member
  } cases[] = {
      {R"("count":"3","length":"3","data":"YWJj")", 0, "success", "<none>"},
      {R"("count":"3","length":"3","data":"YWJj")", -1, "failure", "Image signature err!"},
      {R"("count":"3","length":"4","data":"YWJj")", 0, "failure", "damaged packet (length does not match)"},
      {R"("count":"16385","length":"3","data":"YWJj")", 0, "failure", "packet number out of range"},
  };
  for (const Case& c : cases) {
    seen.fwResult = c.fwResult;
    ASSERT_GT(Run("update rx", "All", c.members), 0) << c.members;
    EXPECT_EQ(Member("ack", "status"), c.status) << c.members;
    EXPECT_EQ(Member(nullptr, "reason"), c.reason) << c.members;
  }
  // The status query answers the sender with the fake status fields, with refusals given as the
  // number 2.
  ASSERT_GT(Run("update get status"), 0);
  EXPECT_EQ(route, PROTOCOL_ROUTE::SENDER);
  EXPECT_EQ(Member("update", "reason"), "Image signature err!");
  EXPECT_EQ(Member("update", "source"), "tcp");
  EXPECT_EQ(Member("update", "refusals"), "2");
  EXPECT_EQ(Member("update", "state"), "idle");
}

TEST_F(ProtocolServer, AnswerThatDoesNotFitIsRefusedWhole) {
  // The dispatch result is ignored here; the call only leaves the built text in request.
  Run("config get device");  // builds the request text
  const std::string text = request;
  char small[64];
  PROTOCOL_ROUTE r = PROTOCOL_ROUTE::SENDER;
  // A discovery answer cannot fit in 64 bytes, so dispatch returns a negative value and sets the
  // route, primed to SENDER, back to NONE instead of sending part of an answer.
  EXPECT_LT(protocol_server_dispatch(&server, text.c_str(), text.size(), small, sizeof small, &r), 0);
  EXPECT_EQ(r, PROTOCOL_ROUTE::NONE);
}

TEST_F(ProtocolServer, MissingOperationsMeanNoAnswer) {
  // Without its getter the command cannot be answered, and dispatch returns a negative value;
  // removing getDeviceid makes config get id fail as well.
  server.stOps.ongetIrVoltage = nullptr;
  EXPECT_LT(Run("config get ir voltage"), 0);
  server.stOps.getDeviceid = nullptr;
  EXPECT_LT(Run("config get id"), 0);
}

TEST_F(ProtocolServer, HostileDatagramsAreDroppedWithoutAnswer) {
  // One answer record is reused across all calls, so each call must itself set enRoute to NONE for
  // the checks to pass.
  PROTOCOL_ANSWER_S out;
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  // Empty input, 64 KiB of text, a compact frame with characters it cannot decode, one with 4000
  // '=' characters, device nesting 1500 deep, 700 unclosed braces, and a good frame cut to 30
  // bytes.
  const std::vector<std::string> datagrams = {
      "",
      std::string(65536, 'A'),
      std::string(PROTOCOL_START_COMPACT) + "!!!!****",
      std::string(PROTOCOL_START_COMPACT) + std::string(4000, '='),
      Protocol_FrameEncode(R"({"request":{"cmd":"config get id","hostid":"c","device":)" + deep + "}}"),
      Protocol_FrameEncode(R"({"request":)" + std::string(700, '{')),
      Protocol_FrameEncode(R"({"request":{"cmd":"config get id","hostid":"c","device":[{"id":"All"}]})").substr(0, 30),
  };
  for (const std::string& d : datagrams) {
    protocol_server_handle(&server, d.data(), d.size(), &out);
    EXPECT_EQ(out.enRoute, PROTOCOL_ROUTE::NONE) << d.substr(0, 40);
  }
  const std::string good =
      Protocol_FrameEncode(R"({"request":{"cmd":"config get id","hostid":"c","device":[{"id":"All"}]}})");
  // A whole frame holding a valid request is still answered to the sender after all of these.
  protocol_server_handle(&server, good.data(), good.size(), &out);
  EXPECT_EQ(out.enRoute, PROTOCOL_ROUTE::SENDER);
  EXPECT_GT(out.s32Length, 0);
}

TEST(ProtocolCtrlIp, OnlyAddressesAreRecorded) {
  // The control address is process-wide state that persists between calls and between tests.
  Protocol_SetCtrlIp("198.51.100.7");
  char out[32];
  ASSERT_EQ(Protocol_GetCtrlIp(out), 0);
  EXPECT_STREQ(out, "198.51.100.7");
  // A text holding more than an address, and an empty text, are both ignored, so the earlier
  // address stays.
  Protocol_SetCtrlIp("198.51.100.7; reboot");
  Protocol_SetCtrlIp("");
  ASSERT_EQ(Protocol_GetCtrlIp(out), 0);
  EXPECT_STREQ(out, "198.51.100.7");
}

TEST(ProtocolServerObject, StateMachine) {
  PROTOCOL_SERVER_S* s = nullptr;
  // init accepts only a group address; a new object starts in INIT, and stop refuses an object
  // that was never started.
  EXPECT_EQ(protocol_server_init(&s, "lo", "198.51.100.1", 8002), -1);  // not a group
  ASSERT_EQ(protocol_server_init(&s, "lo", "239.255.255.250", 8002), 0);
  EXPECT_EQ(s->s32State.load(), PROTOCOL_STATE_INIT);
  EXPECT_EQ(protocol_server_stop(s), -1);  // not running
  // Attaching an empty table and detaching it both succeed before start.
  EXPECT_EQ(protocol_server_attach(s, PROTOCOL_SERVER_OPS_S{}), 0);
  EXPECT_EQ(protocol_server_detach(s), 0);
  EXPECT_EQ(protocol_server_deinit(s), 0);
}

TEST(ProtocolServerObject, StartsWithoutAnAddressAndStopsAndStartsAgain) {
  // An interface without an address: no socket yet, the thread waits for one. Nothing is sent.
  PROTOCOL_SERVER_S* s = nullptr;
  // An interface without an address still lets start succeed, and s32Sock stays -1.
  ASSERT_EQ(protocol_server_init(&s, "noiface0", "239.255.255.250", 8002), 0);
  ASSERT_EQ(protocol_server_start(s), 0);
  EXPECT_EQ(s->s32State.load(), PROTOCOL_STATE_RUNNING);
  EXPECT_EQ(s->s32Sock.load(), -1);
  // A second start while running and a second stop after stopping both return 0, while deinit is
  // refused until the server is stopped.
  EXPECT_EQ(protocol_server_start(s), 0);  // already running: nothing new
  EXPECT_EQ(protocol_server_deinit(s), -1);  // not while running
  EXPECT_EQ(protocol_server_stop(s), 0);
  EXPECT_EQ(s->s32State.load(), PROTOCOL_STATE_STOPPED);
  EXPECT_EQ(protocol_server_stop(s), 0);
  // A stopped server can be started again and then torn down.
  ASSERT_EQ(protocol_server_start(s), 0);
  EXPECT_EQ(protocol_server_stop(s), 0);
  EXPECT_EQ(protocol_server_deinit(s), 0);
}

}  // namespace
