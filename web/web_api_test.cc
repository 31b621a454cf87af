#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/records.h"
#include "hdmi/avsource.h"
#include "media/encoder_change.h"
#include "media/media_signal.h"
#include "media/stream_meter.h"
#include "platform/mi_snr.h"
#include "librtsp/src/main_rtspserver.h"
#include "net/dhcp_client.h"
#include "net/net_addr.h"
#include "Protocol/protocol_main.h"
#include "support/test_support.h"
#include "media/audio.h"
#include "web/web_api.h"
#include "web/web_password.h"

namespace {

using testsupport::ReadFile;

std::string B64(std::string_view s) {
  unsigned char out[256];
  size_t n = 0;
  mbedtls_base64_encode(out, sizeof out, &n, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Call(const std::string& request) {
  char answer[WEB_ANSWER_MAX + 1];
  MAIN_Webserver_DataProc(WEB_KIND_JSON, request.c_str(), static_cast<int32_t>(request.size()), answer);
  return answer;
}

// Member of a JSON answer as text ("" when absent).
std::string Member(const std::string& answer, const char* name) {
  cJSON* o = cJSON_Parse(answer.c_str());
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(o, name);
  std::string out;
  if (cJSON_IsNumber(m)) out = std::to_string(m->valueint);
  if (cJSON_IsString(m)) out = m->valuestring;
  cJSON_Delete(o);
  return out;
}

// A request refused for a value outside the limits: the answer names the member and its range,
// and neither stream's setting changed.
struct Refusal {
  const char* request;
  const char* field;
  const char* min;
  const char* max;
};
template <std::size_t N>
void ExpectRefusedByName(const Refusal (&cases)[N]) {
  const STREAM_ATTR_S main = g_stConfigAttr.stMainAttr, sub = g_stConfigAttr.stSubAttr;
  for (const Refusal& c : cases) {
    const std::string a = Call(c.request);
    EXPECT_EQ(Member(a, "result"), "0") << a;
    EXPECT_EQ(Member(a, "field"), c.field) << a;
    EXPECT_EQ(Member(a, "min"), c.min) << a;
    EXPECT_EQ(Member(a, "max"), c.max) << a;
    EXPECT_EQ(std::memcmp(&main, &g_stConfigAttr.stMainAttr, sizeof main), 0) << c.request;
    EXPECT_EQ(std::memcmp(&sub, &g_stConfigAttr.stSubAttr, sizeof sub), 0) << c.request;
  }
}

class WebApi : public ::testing::Test {
 protected:
  void SetUp() override {
    g_stConfigAttr = CONFIG_ATTR_S{};
    g_stMainServerAttr = MAIN_SERVER_ATTR_S{};
    MAIN_CopyString(g_stConfigAttr.stMiscAttr.azWebUser, "admin");
    MAIN_CopyString(g_stConfigAttr.stMiscAttr.azWebPsw, "s3cret-pw");
    MAIN_Web_AuthInit();
    g_s32WebLogin.store(0);
    NET_CONFIG_S& n = g_stMainServerAttr.stNetServer.stConifg;
    MAIN_CopyString(n.azHostIP, "169.254.20.7");
    MAIN_CopyString(n.azNetmask, "255.255.0.0");
    MAIN_CopyString(n.azGateway, "169.254.100.1");
    MAIN_CopyString(n.azMac, "02:00:5e:00:07:13");
    MAIN_CopyString(g_stMainServerAttr.azMac, "02:00:5e:00:07:13");
    n.s32HttpPort = 80;
    g_stConfigAttr.stNetAttr.u32HttpPort = 80;
    g_stConfigAttr.stMainAttr.u32Videobitrate = 8192;
    g_stConfigAttr.stSubAttr.u32Videobitrate = 2048;
    g_stConfigAttr.stSubAttr.u32Width = 640;
    g_stConfigAttr.stSubAttr.u32Height = 360;
    MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
    m.stMainVencAttr.u32BitRate = 8192;
    m.stSubVencAttr.u32Width = 640;
    m.stSubVencAttr.u32Height = 360;
    m.stSubVencAttr.u32BitRate = 2048;
    Net_CancelChange();
    // The log goes to the board's file so that tests can read what was logged.
    MAIN_LOG_Reset();
    std::snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", "/tmp/debug_main.txt");
    g_bFileDebugOn.store(1);
    MAIN_Webserver_SetAfterAnswerFn([](WebAfterAnswer) {});
  }
  void TearDown() override {
    MAIN_LOG_Reset();
    g_bFileDebugOn.store(0);
    MAIN_Webserver_SetAfterAnswerFn(nullptr);
  }
  std::string Log() const { return ReadFile(root_.Host("/tmp/debug_main.txt")); }
  size_t Saves() const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = 0; (p = log.find("MAIN_CONFIG_Update failed!", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  testsupport::TempBoardRoot root_;
};

TEST_F(WebApi, AccountCheck) {
  struct Case {
    std::string user, password;
    const char* result;
  };
  const Case cases[] = {
      {B64("admin"), B64("s3cret-pw"), "1"},
      {B64("admin"), B64("wrong"), "0"},
      {"YWRtaW", B64("s3cret-pw"), "0"},                      // not a whole number of base64 groups
      {B64(std::string(32, 'a')), B64("s3cret-pw"), "0"},     // decodes to more than 31 characters
      {B64(std::string("admin\0x", 7)), B64("s3cret-pw"), "0"},  // a NUL inside the text
      {B64("admin"), "!!!!", "0"},                            // not base64 at all
  };
  for (const Case& c : cases) {
    const std::string a = Call(R"({"comhead":"login","user":")" + c.user + R"(","password":")" + c.password + R"("})");
    EXPECT_EQ(Member(a, "result"), c.result) << c.user << " " << c.password;
  }
  EXPECT_EQ(Call(R"({"comhead":"login","user":"YWRtaW","password":"abcd"})"), R"({"comhead":"login","result":0})");
  EXPECT_EQ(g_s32WebLogin.load(), 1);
  // "logout" checks the same way and leaves the flag set.
  EXPECT_EQ(Member(Call(R"({"comhead":"logout","user":")" + B64("admin") + R"(","password":")" + B64("s3cret-pw") + R"("})"),
                   "result"),
            "1");
  EXPECT_EQ(g_s32WebLogin.load(), 1);
  EXPECT_EQ(Member(Call(R"({"comhead":"get network"})"), "username"), "1");
}

TEST_F(WebApi, PasswordsNeverReachTheLog) {
  const std::string pw = B64("s3cret-pw"), fresh = B64("n3w-passw0rd");
  Call(R"({"comhead":"login","user":")" + B64("admin") + R"(","password":")" + pw + R"("})");
  const std::string a = Call(R"({"comhead":"modify password","user":")" + B64("admin") + R"(","password":")" + pw +
                             R"(","newpassword":")" + fresh + R"(","makesure":")" + fresh + R"("})");
  EXPECT_EQ(Member(a, "result"), "1");
  // Kept hashed in the account and in the settings, never in the clear.
  EXPECT_TRUE(MAIN_Password_IsHashed(g_stMainWebAuthAttr.azPsw));
  EXPECT_STREQ(g_stConfigAttr.stMiscAttr.azWebPsw, g_stMainWebAuthAttr.azPsw);
  EXPECT_TRUE(MAIN_Password_Check(g_stConfigAttr.stMiscAttr.azWebPsw, "n3w-passw0rd"));
  auto login = [](const std::string& p) {
    return Member(Call(R"({"comhead":"login","user":")" + B64("admin") + R"(","password":")" + p + R"("})"), "result");
  };
  EXPECT_EQ(login(fresh), "1");
  EXPECT_EQ(login(pw), "0");
  Call(R"({"comhead":"Set8021X","xswitch":1,"user":"dot1x-id","password":"wpa-pw-77"})");
  const std::string log = Log();
  EXPECT_NE(log.find("user:admin"), std::string::npos) << log;
  for (const std::string& secret : {std::string("s3cret-pw"), pw, std::string("n3w-passw0rd"), fresh,
                                    std::string("wpa-pw-77")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

// The stored form: salted (two hashes of one password differ), checked only against the right
// password, and a text of the setting's width.
TEST(WebPassword, SaltedHashChecksOnlyTheRightPassword) {
  const std::string a = MAIN_Password_Hash("plonk"), b = MAIN_Password_Hash("plonk");
  ASSERT_TRUE(MAIN_Password_IsHashed(a));
  EXPECT_NE(a, b);
  EXPECT_LT(a.size(), sizeof g_stConfigAttr.stMiscAttr.azWebPsw);
  EXPECT_TRUE(MAIN_CONFIG_TextStorable(a));
  EXPECT_EQ(a.find("plonk"), std::string::npos);
  EXPECT_TRUE(MAIN_Password_Check(a, "plonk"));
  EXPECT_TRUE(MAIN_Password_Check(b, "plonk"));
  for (const char* wrong : {"", "plonK", "plonk ", "plon", a.c_str()}) EXPECT_FALSE(MAIN_Password_Check(a, wrong)) << wrong;
  // A clear password of an older firmware is compared as it is.
  EXPECT_FALSE(MAIN_Password_IsHashed("plonk"));
  EXPECT_TRUE(MAIN_Password_Check("plonk", "plonk"));
  EXPECT_FALSE(MAIN_Password_Check("plonk", "plonk2"));
  // Damaged stored forms are not hashes (and so match only themselves as clear text).
  std::string cut = a.substr(0, a.size() - 1), upper = a, zero = a;
  upper.back() = 'F';
  zero.replace(7, zero.find('$', 7) - 7, "0");
  for (const std::string& bad : {cut, upper, zero, std::string("pbkdf2$1$$"), a + "0"}) {
    EXPECT_FALSE(MAIN_Password_IsHashed(bad)) << bad;
    EXPECT_FALSE(MAIN_Password_Check(bad, "plonk")) << bad;
  }
  // The iteration count travels with the hash.
  const std::string light = MAIN_Password_Hash("plonk", 1);
  EXPECT_EQ(light.rfind("pbkdf2$1$", 0), 0u);
  EXPECT_TRUE(MAIN_Password_Check(light, "plonk"));
}

TEST_F(WebApi, ClearPasswordIsConvertedAtStartAndHashedOneKept) {
  // SetUp's clear password was converted.
  const std::string stored = g_stConfigAttr.stMiscAttr.azWebPsw;
  EXPECT_TRUE(MAIN_Password_IsHashed(stored));
  EXPECT_EQ(stored.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(Member(Call(R"({"comhead":"login","user":")" + B64("admin") + R"(","password":")" + B64("s3cret-pw") +
                        R"("})"),
                   "result"),
            "1");
  // A hashed password is taken as it is, without a save.
  const size_t saves = Saves();
  MAIN_Web_AuthInit();
  EXPECT_EQ(std::string(g_stConfigAttr.stMiscAttr.azWebPsw), stored);
  EXPECT_EQ(Saves(), saves);
  // No answer shows the password or its hash.
  for (const char* cmd : {"get user", "get network", "get status", "GetTelnet", "Get8021X"}) {
    const std::string a = Call(std::string(R"({"comhead":")") + cmd + R"("})");
    EXPECT_EQ(a.find("pbkdf2"), std::string::npos) << a;
    EXPECT_EQ(a.find(stored.substr(stored.rfind('$') + 1)), std::string::npos) << a;
  }
  // The factory password as a factory reset leaves it in the file: converted and saved.
  MAIN_CopyString(g_stConfigAttr.stMiscAttr.azWebPsw, "plonk");
  MAIN_Web_AuthInit();
  EXPECT_TRUE(MAIN_Password_IsHashed(g_stConfigAttr.stMiscAttr.azWebPsw));
  EXPECT_NE(Log().find("web password now stored hashed"), std::string::npos);
  EXPECT_EQ(Saves(), saves + 1);
  EXPECT_EQ(Member(Call(R"({"comhead":"login","user":")" + B64("admin") + R"(","password":")" + B64("plonk") + R"("})"),
                   "result"),
            "1");
  EXPECT_EQ(Log().find("plonk"), std::string::npos);
}

TEST_F(WebApi, ModifyPasswordAndUsernameRefuseWhatCannotBeStored) {
  const std::string login = R"("user":")" + B64("admin") + R"(","password":")" + B64("s3cret-pw") + R"(")";
  auto modify = [&](const std::string& n1, const std::string& n2) {
    return Member(Call(R"({"comhead":"modify password",)" + login + R"(,"newpassword":")" + n1 + R"(","makesure":")" +
                       n2 + R"("})"),
                  "result");
  };
  EXPECT_EQ(modify(B64("abc"), B64("abd")), "0");             // the two entries differ
  EXPECT_EQ(modify(B64(std::string(40, 'x')), B64(std::string(40, 'x'))), "0");  // longer than 31
  EXPECT_EQ(modify(B64("a\"b"), B64("a\"b")), "0");           // not plain text
  EXPECT_EQ(modify(B64("a\nb=1"), B64("a\nb=1")), "0");       // not plain text
  EXPECT_TRUE(MAIN_Password_Check(g_stMainWebAuthAttr.azPsw, "s3cret-pw"));

  const size_t saves = Saves();
  EXPECT_EQ(Member(Call(R"({"comhead":"modify username","username":"admin"})"), "result"), "1");
  EXPECT_EQ(Saves(), saves) << "unchanged name saved";
  EXPECT_EQ(Member(Call(R"({"comhead":"modify username","username":"operator"})"), "result"), "1");
  EXPECT_EQ(Saves(), saves + 1);
  EXPECT_STREQ(g_stConfigAttr.stMiscAttr.azWebUser, "operator");
  for (const char* bad : {R"("ev\"il")", R"("a\nb")", R"("")", "\"" /* 32 chars */ "abcdefghijabcdefghijabcdefghijab\""}) {
    EXPECT_EQ(Member(Call(std::string(R"({"comhead":"modify username","username":)") + bad + "}"), "result"), "0") << bad;
  }
  EXPECT_STREQ(g_stMainWebAuthAttr.azUser, "operator");
}

TEST_F(WebApi, RequestsThatAreNotCommands) {
  // Unknown words, also those differing only in case, get an empty answer.
  EXPECT_EQ(Call(R"({"comhead":"settelnet","port":23})"), "");
  EXPECT_EQ(Call(R"({"comhead":"no such"})"), "");
  EXPECT_EQ(Member(Call("{\"comhead\":"), "result"), "0");
  EXPECT_EQ(Member(Call(R"(["comhead"])"), "result"), "0");
  EXPECT_EQ(Member(Call(R"({"comhead":5})"), "result"), "0");
  // Two requests run together are refused, the first is not carried out.
  EXPECT_EQ(Member(Call(R"({"comhead":"SetTelnet","port":2323}{"comhead":"get status"})"), "result"), "0");
  EXPECT_EQ(g_stConfigAttr.stMiscAttr.s32TelnetPort, 0);
  // An over-long request is refused as a whole.
  std::string longReq = R"({"comhead":"SetTelnet","port":2323,"pad":")" + std::string(1100, 'x') + R"("})";
  EXPECT_EQ(Member(Call(longReq), "result"), "0");
  EXPECT_EQ(g_stConfigAttr.stMiscAttr.s32TelnetPort, 0);
  // A required member missing or of the wrong type.
  EXPECT_EQ(Member(Call(R"({"comhead":"set mainbitrate"})"), "result"), "0");
  EXPECT_EQ(Member(Call(R"({"comhead":"set mainbitrate","mainBitrate":"2"})"), "result"), "0");
  // getinfo answers with plain text.
  EXPECT_EQ(Call(R"({"comhead":"getinfo"})"),
            "version = 7.21\nfirmware = 6.7.042.21\n\nproto = dhcp\nipaddr = 169.254.20.7\nnetmask = 255.255.0.0\n"
            "macaddr = 02:00:5e:00:07:13\n\nuse_smart_pack = 0\nuse_proto_size = 13\n");
}

TEST_F(WebApi, AnswerLongerThanTheBufferIsRefusedWhole) {
  char small[40];
  const std::string req = R"({"comhead":"get status"})";
  MAIN_Webserver_DataProc(WEB_KIND_JSON, req.c_str(), static_cast<int32_t>(req.size()), small, sizeof small);
  EXPECT_STREQ(small, R"({"comhead":"get status","result":0})");
}

TEST_F(WebApi, SetNetworkPortsAndAddresses) {
  auto setnet = [](const char* ip, int port) {
    return Member(Call(std::string(R"({"comhead":"set network","dhcp":0,"ipaddress":")") + ip +
                       R"(","subnet":"255.255.0.0","gateway":"169.254.100.1","tcpport":)" + std::to_string(port) + "}"),
                  "result");
  };
  // Every port the device serves itself, and ports outside 1-65535.
  for (int port : {0, 554, 5888, 6752, 6753, 6888, 7888, 7889, 7890, 8002, 8003, 65536, -1}) {
    Net_RequestChange(NET_CHANGE_REQ_S{1, 0, "", "", "", 0});
    EXPECT_EQ(setnet("169.254.20.7", port), "0") << port;
    EXPECT_FALSE(Net_PeekChange(nullptr)) << port;
  }
  EXPECT_EQ(setnet("169.254.20.7", 443), "1");  // free while HTTPS is off
  g_stConfigAttr.stMiscAttr.bHttps = 1;
  EXPECT_EQ(setnet("169.254.20.7", 443), "0");
  EXPECT_EQ(setnet("169.254.20.7", 8080), "1");
  EXPECT_EQ(g_stMainServerAttr.stNetServer.stConifg.s32HttpPort, 8080);
  EXPECT_EQ(g_stConfigAttr.stNetAttr.u32HttpPort, 8080u);
  NET_CHANGE_REQ_S req{};
  ASSERT_TRUE(Net_PeekChange(&req));
  EXPECT_EQ(req.enDHCP, 0);
  EXPECT_EQ(req.bSetIP, 0);

  const size_t saves = Saves();
  EXPECT_EQ(setnet("169.254.20.7", 8080), "1");
  EXPECT_EQ(Saves(), saves) << "same port saved again";

  EXPECT_EQ(setnet("169.254.20.9", 8080), "1");
  ASSERT_TRUE(Net_PeekChange(&req));
  EXPECT_EQ(req.bSetIP, 1);
  EXPECT_STREQ(req.azIP, "169.254.20.9");
  EXPECT_STREQ(g_stMainServerAttr.stNetServer.stConifg.azHostIP, "169.254.20.9");
  EXPECT_EQ(setnet("300.1.1.1", 8080), "0");
  EXPECT_EQ(setnet("1.2.3.4\\\"; reboot", 8080), "0");

  // HTTPS cannot come on while the HTTP port is 443.
  g_stConfigAttr.stMiscAttr.bHttps = 0;
  EXPECT_EQ(setnet("169.254.20.9", 443), "1");
  EXPECT_EQ(Member(Call(R"({"comhead":"SetHttps","httpswitch":1})"), "result"), "0");
  EXPECT_EQ(Member(Call(R"({"comhead":"Set https and local id","httpswitch":1})"), "result"), "0");
  EXPECT_EQ(g_stConfigAttr.stMiscAttr.bHttps, 0);

  EXPECT_EQ(Member(Call(R"({"comhead":"set defaults network"})"), "result"), "1");
  EXPECT_EQ(g_stConfigAttr.stMiscAttr.bHttps, 0);
  EXPECT_EQ(g_stMainServerAttr.stNetServer.stConifg.s32HttpPort, 80);
  ASSERT_TRUE(Net_PeekChange(&req));
  EXPECT_EQ(req.enDHCP, 1);
}

// "dhcp" is the mode the device runs in: the stored mode may say DHCP while no client runs
// (it could not be started or switched on: the device keeps its addresses), and a switch the
// network worker has made is reported before the settings are saved.
TEST_F(WebApi, GetNetworkReportsTheRunningAddressMode) {
  struct Case {
    int32_t stored;
    bool clientRuns;
    int32_t clientOn;
    const char* dhcp;
  };
  const Case cases[] = {
      {1, false, 0, "0"}, {1, true, 1, "1"}, {0, true, 1, "1"}, {1, true, 0, "0"}, {0, true, 0, "0"},
  };
  NET_DHCP_ATTR_S& block = g_stMainServerAttr.stNetServer.stDhcp;
  DHCP_CLIENT_S* client = Dhcpclient_Init("eth0");  // no thread: only its mode is used
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    g_stConfigAttr.stNetAttr.enDHCP = c.stored;
    block = NET_DHCP_ATTR_S{};
    block.enDHCP = c.stored;
    if (c.clientRuns) {
      block.pHandle = client;
      block.bStart = 1;
      ASSERT_EQ(MAIN_Dhcpclient_Switch(&block, c.clientOn), 0);
    }
    const std::string answer = Call(R"({"comhead":"get network"})");
    EXPECT_EQ(Member(answer, "dhcp"), c.dhcp) << c.stored << c.clientRuns << c.clientOn;
    EXPECT_EQ(Member(answer, "ipaddress"), "169.254.20.7");  // the address in use
  }
  block = NET_DHCP_ATTR_S{};
}

TEST_F(WebApi, VideoSettingsWithoutSignal) {
  EXPECT_EQ(Member(Call(R"({"comhead":"set mainbitrate","mainBitrate":5})"), "result"), "0");
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Videobitrate, 8192u);
  EXPECT_EQ(Member(Call(R"({"comhead":"set mainbitrate","mainBitrate":3})"), "result"), "1");
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Videobitrate, 16384u);
  EXPECT_EQ(g_stMainServerAttr.stMainMediaAttr.stMainVencAttr.u32BitRate, 16384u);

  struct Case {
    const char* request;
    const char* result;
  };
  const Case cases[] = {
      {R"({"comhead":"set video mainbitrate","mainbitrate":1023})", "0"},
      {R"({"comhead":"set video mainbitrate","mainbitrate":20481})", "0"},
      {R"({"comhead":"set video mainbitrate","mainbitrate":5000})", "1"},
      {R"({"comhead":"set video subbitrate","subbitrate":255})", "0"},
      {R"({"comhead":"set video subbitrate","subbitrate":300})", "1"},
      {R"({"comhead":"set video subresolution","subwidth":641,"subheight":360})", "0"},
      {R"({"comhead":"set video subresolution","subwidth":640,"subheight":541})", "0"},
      {R"({"comhead":"set video subresolution","subwidth":960,"subheight":540})", "1"},
      {R"({"comhead":"set mainaudiocodec","mainaudiocodec":2})", "0"},
      {R"({"comhead":"set mainaudiocodec","mainaudiocodec":1})", "1"},
      {R"({"comhead":"set subaudiocodec","subaudiocodec":1})", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Member(Call(c.request), "result"), c.result) << c.request;

  // 5000 and 300 are not in the table: "get video" says 0 for the main and 2 for the sub stream.
  const std::string v = Call(R"({"comhead":"get video"})");
  EXPECT_EQ(Member(v, "mainbitrate"), "0") << v;
  EXPECT_EQ(Member(v, "subbitrate"), "2") << v;
  EXPECT_EQ(Member(v, "subwidth"), "960") << v;
  EXPECT_EQ(Member(v, "mainaudiocodec"), "1") << v;
  EXPECT_EQ(g_stMainServerAttr.stMainMediaAttr.stMainAudioAttr.enAudioCodec, 4);
  EXPECT_EQ(g_stMainServerAttr.stMainMediaAttr.stSubAudioAttr.enAudioCodec, 4);
}

TEST_F(WebApi, EncoderThatRefusesAChangeKeepsTheOldSetting) {
  // A captured signal, but no encoder channel to take the new attributes.
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(1);
  g_stMainServerAttr.stMainMediaAttr.s32MainVencChn = 9;
  g_stMainServerAttr.stMainMediaAttr.s32SubVencChn = 10;
  EXPECT_EQ(Member(Call(R"({"comhead":"set mainbitrate","mainBitrate":4})"), "result"), "0");
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Videobitrate, 8192u);
  EXPECT_EQ(g_stMainServerAttr.stMainMediaAttr.stMainVencAttr.u32BitRate, 8192u);
  EXPECT_EQ(Member(Call(R"({"comhead":"set video subresolution","subwidth":320,"subheight":180})"), "result"), "0");
  EXPECT_EQ(g_stConfigAttr.stSubAttr.u32Width, 640u);
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(0);
}

// Every path that changes a stream's settings (the web's commands, the control protocol's
// operations) goes through the one encoder change: a change the stream does not start with is
// answered as a failure and leaves the stored settings, the run-time record the encoder runs
// with and the published stream as they were, with no save asked for.
struct RefusingStream {
  int stops = 0;
  int starts = 0;
  bool running = true;
  bool refuse = true;  // the first start after the change fails, the one that puts it back works
};
RefusingStream g_refusing;
const MEDIA_ENC_STREAM_OPS_S kRefusingStream = {
    [](int32_t) {
      ++g_refusing.stops;
      g_refusing.running = false;
      return 0;
    },
    [](int32_t) {
      ++g_refusing.starts;
      if (std::exchange(g_refusing.refuse, false)) return -1;
      g_refusing.running = true;
      return 0;
    },
};

TEST_F(WebApi, AChangeTheStreamRefusesIsPutBackOnEveryPath) {
  STREAM_ATTR_S& main = g_stConfigAttr.stMainAttr;
  main.u32Enctype = 1;
  main.u32Fps = 60;
  main.u32Ratecontrol = 2;
  main.u32Audioinput = 1;
  main.u32Audiofreq = 48000;
  main.u32Audiobitrate = 128000;
  main.u32Audioenable = 1;
  g_stConfigAttr.stSubAttr.u32Enctype = 1;
  g_stConfigAttr.stSubAttr.u32Fps = 30;
  g_stConfigAttr.stSubAttr.u32Ratecontrol = 2;
  MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  m.stMainVencAttr.enType = m.stSubVencAttr.enType = MEDIA_VENC_H265;
  m.stMainVencAttr.enRcMode = m.stSubVencAttr.enRcMode = MEDIA_RC_VBR;
  m.stMainAudioAttr.enAudioCodec = m.stSubAudioAttr.enAudioCodec = MEDIA_AUDIO_PCM;
  g_stRtspMainStream.bAudio = 1;
  g_stRtspSubStream.bAudio = 0;
  const PROTOCOL_SERVER_OPS_S ops = MAIN_Protocolserver_Ops(nullptr);
  const auto web = [](const char* request) { return Member(Call(request), "result") == "1"; };

  struct Path {
    const char* name;
    std::function<bool()> change;  // true when the path reports success
  };
  const Path paths[] = {
      {"web set video stream", [&] { return web(R"({"comhead":"set video stream","stream":"main","dectype":1,"kbps":4096})"); }},
      {"web set mainbitrate", [&] { return web(R"({"comhead":"set mainbitrate","mainBitrate":3})"); }},
      {"web set video subbitrate", [&] { return web(R"({"comhead":"set video subbitrate","subbitrate":300})"); }},
      {"web set video subresolution",
       [&] { return web(R"({"comhead":"set video subresolution","subwidth":320,"subheight":180})"); }},
      {"web set mainaudiocodec", [&] { return web(R"({"comhead":"set mainaudiocodec","mainaudiocodec":1})"); }},
      {"web SetRtspAudio", [&] { return web(R"({"comhead":"SetRtspAudio","mainaudioen":0})"); }},
      {"protocol tx params",
       [&] {
         PROTOCOL_ENC_PARAMS_S p{};
         p.s32EncType = 1;  // H.264
         p.s32Fps = 30;
         p.s32RateControl = 2;
         p.s32Bitrate = 4096;
         p.s32AudioInput = 1;
         p.s32AudioFreq = 48000;
         p.s32AudioBitrate = 128000;
         p.s32AudioEnable = 1;
         return ops.setEncodeparams(nullptr, &p) == 0;
       }},
      {"protocol tx sub params",
       [&] {
         PROTOCOL_ENC_SUBPARAMS_S p{};
         p.s32EncType = 2;
         p.s32Fps = 30;
         p.s32RateControl = 2;
         p.s32Bitrate = 512;
         p.s32Width = 480;
         p.s32Height = 270;
         return ops.setEncodeSubparams(nullptr, &p) == 0;
       }},
      {"protocol audio format", [&] { return ops.onsetTxAudioFormat(nullptr, 1) == 0; }},
  };
  MEDIA_EncSetStreamOps(&kRefusingStream);
  for (const Path& p : paths) {
    g_refusing = RefusingStream{};
    const STREAM_ATTR_S mainBefore = main, subBefore = g_stConfigAttr.stSubAttr;
    const MEDIA_ATTR_S mediaBefore = m;
    const int32_t audioBefore[2] = {g_stRtspMainStream.bAudio, g_stRtspSubStream.bAudio};
    const size_t savesBefore = Saves();

    EXPECT_FALSE(p.change()) << p.name;
    EXPECT_GE(g_refusing.starts, 2) << p.name << ": the change never reached the stream";
    EXPECT_TRUE(g_refusing.running) << p.name;
    EXPECT_EQ(std::memcmp(&mainBefore, &main, sizeof main), 0) << p.name;
    EXPECT_EQ(std::memcmp(&subBefore, &g_stConfigAttr.stSubAttr, sizeof subBefore), 0) << p.name;
    EXPECT_EQ(std::memcmp(&mediaBefore, &m, sizeof m), 0) << p.name;
    EXPECT_EQ(g_stRtspMainStream.bAudio, audioBefore[0]) << p.name;
    EXPECT_EQ(g_stRtspSubStream.bAudio, audioBefore[1]) << p.name;
    EXPECT_EQ(Saves(), savesBefore) << p.name;
  }
  // The same change with a stream that starts is taken (the refusal above was the stream's).
  g_refusing = RefusingStream{};
  g_refusing.refuse = false;
  EXPECT_TRUE(paths[0].change());
  EXPECT_EQ(main.u32Videobitrate, 4096u);
  EXPECT_EQ(m.stMainVencAttr.enType, MEDIA_VENC_H264);
  MEDIA_EncSetStreamOps(nullptr);
}

TEST_F(WebApi, ValuesOutsideTheStreamLimitsAreRefusedByName) {
  const Refusal cases[] = {
      {R"({"comhead":"set video mainbitrate","mainbitrate":0})", "mainbitrate", "1024", "20480"},
      {R"({"comhead":"set video mainbitrate","mainbitrate":99999})", "mainbitrate", "1024", "20480"},
      {R"({"comhead":"set video subbitrate","subbitrate":2049})", "subbitrate", "256", "2048"},
      // The table's larger entries are above the sub stream's own limit.
      {R"({"comhead":"set subbitrate","subBitrate":4})", "subBitrate", "0", "0"},
      {R"({"comhead":"set mainbitrate","mainBitrate":-1})", "mainBitrate", "0", "4"},
      {R"({"comhead":"set video subresolution","subwidth":641,"subheight":360})", "subwidth", "320", "960"},
      {R"({"comhead":"set video subresolution","subwidth":640,"subheight":600})", "subheight", "180", "540"},
      {R"({"comhead":"set video maindectype","maindectype":7})", "maindectype", "1", "2"},
      {R"({"comhead":"set mainaudiocodec","mainaudiocodec":2})", "mainaudiocodec", "0", "1"},
      {R"({"comhead":"SetAudioMode","audiomode":77})", "audiomode", "1", "2"},
  };
  g_stConfigAttr.stMainAttr.u32Audioinput = 1;
  ExpectRefusedByName(cases);
  // The sub stream's table entry within its limit, and the bit rates as numbers.
  EXPECT_EQ(Member(Call(R"({"comhead":"set subbitrate","subBitrate":0})"), "result"), "1");
  const std::string v = Call(R"({"comhead":"get video"})");
  EXPECT_EQ(Member(v, "subkbps"), "1024") << v;
  EXPECT_EQ(Member(v, "mainkbps"), "8192") << v;
}

// The RTSP worker reads the stream sizes and rates whole while the web writes them (the
// ThreadSanitizer build checks that every write is a whole-word store).
TEST_F(WebApi, StreamInfoReadWhileTheWebChangesTheSubStream) {
  auto request = [](bool big) {
    const std::string size = big ? R"("subwidth":960,"subheight":540)" : R"("subwidth":320,"subheight":180)";
    EXPECT_EQ(Member(Call(R"({"comhead":"set video subresolution",)" + size + "}"), "result"), "1");
    EXPECT_EQ(Member(Call(std::string(R"({"comhead":"set video subbitrate","subbitrate":)") + (big ? "2000" : "500") +
                          "}"),
                     "result"),
              "1");
  };
  const int reads = testsupport::WritesWhileReading(request, [] {
    RTSPSERVER_VIDEO_INFO_S v{};
    MAIN_Rtspserver_StreamInfo(1, 1, &v);
    EXPECT_TRUE(v.u32Width == 960 || v.u32Width == 320) << v.u32Width;
    EXPECT_TRUE(v.u32Height == 540 || v.u32Height == 180) << v.u32Height;
    EXPECT_TRUE(v.u32BitRate == 2000 || v.u32BitRate == 500) << v.u32BitRate;
  }, nullptr);
  EXPECT_GE(reads, 20);
}

// The settings pages' save: one stream's values checked together and applied whole.
TEST_F(WebApi, VideoStreamSaveIsWholeOrNothing) {
  const Refusal cases[] = {
      {R"({"comhead":"set video stream","stream":"main","dectype":1,"kbps":1023})", "kbps", "1024", "20480"},
      {R"({"comhead":"set video stream","stream":"main","kbps":20481})", "kbps", "1024", "20480"},
      {R"({"comhead":"set video stream","stream":"sub","kbps":2049,"width":320,"height":180})", "kbps", "256", "2048"},
      // Codec and rate within the limits, the size not: none of them is taken.
      {R"({"comhead":"set video stream","stream":"sub","dectype":1,"kbps":500,"width":641,"height":360})", "width",
       "320", "960"},
      {R"({"comhead":"set video stream","stream":"sub","width":640,"height":542})", "height", "180", "540"},
      {R"({"comhead":"set video stream","stream":"sub","dectype":3})", "dectype", "1", "2"},
      // The main stream's size follows the input, and the sub stream has no audio input of its own.
      {R"({"comhead":"set video stream","stream":"main","width":1280})", "width", "0", "0"},
      {R"({"comhead":"set video stream","stream":"sub","audioinput":2})", "audioinput", "0", "0"},
      {R"({"comhead":"set video stream","stream":"main","audiocodec":1,"audioenable":2})", "audioenable", "0", "1"},
      {R"({"comhead":"set video stream","stream":"main","audioenable":1,"audiocodec":3})", "audiocodec", "0", "1"},
      {R"({"comhead":"set video stream","stream":"main","audiocodec":1,"audioinput":3})", "audioinput", "1", "2"},
  };
  ExpectRefusedByName(cases);
  EXPECT_EQ(Member(Call(R"({"comhead":"set video stream","stream":"side","kbps":2000})"), "result"), "0");

  // Every value of a save is taken, any bit rate within the limits.
  EXPECT_EQ(Member(Call(R"({"comhead":"set video stream","stream":"sub","dectype":1,"kbps":1500,"width":480,"height":270})"),
                   "result"),
            "1");
  EXPECT_EQ(g_stConfigAttr.stSubAttr.u32Enctype, 0u);
  EXPECT_EQ(g_stConfigAttr.stSubAttr.u32Videobitrate, 1500u);
  EXPECT_EQ(g_stConfigAttr.stSubAttr.u32Width, 480u);
  EXPECT_EQ(g_stConfigAttr.stSubAttr.u32Height, 270u);
  EXPECT_EQ(Member(Call(R"({"comhead":"set video stream","stream":"main","dectype":2,"kbps":7777})"), "result"), "1");
  EXPECT_EQ(Member(Call(R"({"comhead":"get video"})"), "mainkbps"), "7777");
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Enctype, 1u);
  // The audio page's save of a stream.
  g_stConfigAttr.stMainAttr.u32Audioinput = 1;
  EXPECT_EQ(Member(Call(R"({"comhead":"set video stream","stream":"main","audiocodec":1,"audioenable":0,"audioinput":2})"),
                   "result"),
            "1");
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Audiocodec, 1u);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Audioenable, 0u);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Audioinput, 2u);
  EXPECT_EQ(Member(Call(R"({"comhead":"get video"})"), "audiomode"), "2");
  // The analog input started the capture and its encoder thread: stopped before the test ends.
  HI_Media_Ai_StopManualMode(0);
  HI_Media_Ai_stop(0);
  HI_Media_Aenc_Stop(0);

  // An encoder that refuses the change: the save's earlier values are not left behind either.
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(1);
  g_stMainServerAttr.stMainMediaAttr.s32SubVencChn = 10;
  const STREAM_ATTR_S before = g_stConfigAttr.stSubAttr;
  EXPECT_EQ(Member(Call(R"({"comhead":"set video stream","stream":"sub","kbps":300,"width":320,"height":180})"),
                   "result"),
            "0");
  EXPECT_EQ(std::memcmp(&before, &g_stConfigAttr.stSubAttr, sizeof before), 0);
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(0);

  const std::string limits = Call(R"({"comhead":"get video limits"})");
  EXPECT_NE(limits.find(R"("main":{"kbps":[1024,20480]})"), std::string::npos) << limits;
  EXPECT_NE(limits.find(R"("sub":{"kbps":[256,2048],"width":[320,960],"height":[180,540]})"), std::string::npos)
      << limits;
}

// The installer's status: one answer, read from what the device runs.
class LiveStatus : public WebApi {
 protected:
  void SetUp() override {
    WebApi::SetUp();
    MAIN_CopyString(g_stConfigAttr.stDevAttr.azAlias, "Lobby TX");
    MAIN_CopyString(g_stConfigAttr.stDevAttr.azDeviceId, "TX-0213");
    g_stConfigAttr.stManual.s32ID = 17;
    MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
    m.stMainVencAttr.enType = MEDIA_VENC_H265;
    m.stMainVencAttr.u32Width = 1920;
    m.stMainVencAttr.u32Height = 1080;
    m.stMainVencAttr.u32FrameRate = 60;
    m.stSubVencAttr.enType = MEDIA_VENC_H264;
    m.stSubVencAttr.enRcMode = MEDIA_RC_VBR;
  }
  void TearDown() override {
    MAIN_Word(g_stMainServerAttr.bViCapStart).store(0);
    g_hdcp_state.store(0);
    WebApi::TearDown();
  }
  // The answer parsed; members looked up by path ("input.timing", "streams.1.state").
  struct Answer {
    explicit Answer(const std::string& text) : text(text), root(cJSON_Parse(text.c_str())) {}
    ~Answer() { cJSON_Delete(root); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    const cJSON* At(std::string path) const {
      const cJSON* node = root;
      while (node != nullptr && !path.empty()) {
        const size_t dot = path.find('.');
        const std::string key = path.substr(0, dot);
        path = dot == std::string::npos ? "" : path.substr(dot + 1);
        node = cJSON_IsArray(node) ? cJSON_GetArrayItem(node, std::stoi(key)) : cJSON_GetObjectItemCaseSensitive(node, key.c_str());
      }
      return node;
    }
    std::string Str(const std::string& path) const {
      const cJSON* n = At(path);
      return cJSON_IsString(n) ? n->valuestring : "<" + path + " missing>";
    }
    double Num(const std::string& path) const {
      const cJSON* n = At(path);
      return cJSON_IsNumber(n) ? n->valuedouble : -1;
    }
    std::string text;
    cJSON* root;
  };
};

TEST_F(LiveStatus, WithoutSignal) {
  const Answer a(Call(R"({"comhead":"get live status"})"));
  ASSERT_NE(a.root, nullptr) << a.text;
  EXPECT_EQ(a.Str("comhead"), "get live status");
  EXPECT_EQ(a.Num("input.signal"), 0) << a.text;
  EXPECT_EQ(a.At("input.timing"), nullptr) << a.text;
  EXPECT_EQ(a.Str("alias"), "Lobby TX");
  EXPECT_EQ(a.Num("localid"), 17);
  EXPECT_EQ(a.Str("deviceid"), "TX-0213");
  EXPECT_GT(a.Num("uptime"), 0);
  EXPECT_EQ(a.Str("multicast"), "224.100.20.7");
  const char* urls[] = {"rtsp://169.254.20.7:554/live/main/av_stream", "rtsp://169.254.20.7:554/live/sub/av_stream"};
  for (int i = 0; i < 2; ++i) {
    const std::string s = "streams." + std::to_string(i) + ".";
    EXPECT_EQ(a.Str(s + "state"), "no signal") << a.text;
    EXPECT_EQ(a.Str(s + "url"), urls[i]);
    EXPECT_EQ(a.Num(s + "kbps"), 0);
    EXPECT_EQ(a.Num(s + "players"), 0);
  }
  EXPECT_EQ(a.Str("streams.0.codec"), "H.265");
  EXPECT_EQ(a.Str("streams.1.codec"), "H.264");
  EXPECT_EQ(a.Str("streams.0.ratecontrol"), "CBR");
  EXPECT_EQ(a.Str("streams.1.ratecontrol"), "VBR");
  EXPECT_EQ(a.Num("streams.0.setkbps"), 8192);
  EXPECT_EQ(a.Num("streams.1.setkbps"), 2048);
  EXPECT_EQ(a.Num("streams.1.width"), 640);
  EXPECT_EQ(a.Num("streams.0.fps"), 60);
}

TEST_F(LiveStatus, FollowsTheInputTheSettingsAndTheDeliveredRate) {
  ASSERT_EQ(Member(Call(R"({"comhead":"set video mainbitrate","mainbitrate":6000})"), "result"), "1");
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(1);
  // An interlaced input: the receiver reports the field's height.
  MI_SNR_CustVideoInfo_t info{};
  info.u16VideoWidth = 1920;
  info.u16VideoHeight = 540;
  info.u8VideoFps = 50;
  info.u16Interlace = 1;
  ASSERT_EQ(Media_SNR_SendVideoInfo(&info), 0);
  g_hdcp_state.store(1);
  MAIN_Word(g_stMainServerAttr.enSample).store(44100);
  {
    const Answer a(Call(R"({"comhead":"get live status"})"));
    EXPECT_EQ(a.Num("input.signal"), 1) << a.text;
    EXPECT_EQ(a.Str("input.timing"), "1920*1080I50 RGB444") << a.text;
    EXPECT_EQ(a.Num("input.interlaced"), 1);
    EXPECT_EQ(a.Str("input.hdcp"), "HDCP 1.4");
    EXPECT_EQ(a.Num("input.audio"), 44100);
    // A captured signal, but the streams are not published (the publisher is not running here).
    EXPECT_EQ(a.Str("streams.0.state"), "stopped") << a.text;
  }
  // Audio and HDCP gone from the signal.
  MAIN_Word(g_stMainServerAttr.enSample).store(MEDIA_NO_AUDIO_SAMPLE);
  g_hdcp_state.store(0);
  {
    const Answer a(Call(R"({"comhead":"get live status"})"));
    EXPECT_EQ(a.Num("input.audio"), 0) << a.text;
    EXPECT_EQ(a.Str("input.hdcp"), "NONE");
    EXPECT_EQ(a.Num("streams.0.setkbps"), 6000);
  }
  // The delivered rate is what the fetch threads handed on: 100 kB a second on the main stream
  // reads as 800 kbit/s once whole seconds of it are in the window.
  // The bytes follow the clock, however slowly this loop runs on a loaded machine.
  auto last = std::chrono::steady_clock::now();
  const auto deadline = last + std::chrono::seconds(20);
  double kbps = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    MEDIA_StreamMeter_Add(0, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count() / 10));
    last = now;
    const Answer a(Call(R"({"comhead":"get live status"})"));
    kbps = a.Num("streams.0.kbps");
    if (kbps >= 700) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A stalled round credits its bytes to the second it ends in, so the bound above is loose; a
  // wrong unit (bytes for bits, or per window instead of per second) is far outside it.
  EXPECT_GE(kbps, 700);
  EXPECT_LE(kbps, 1600);
  EXPECT_EQ(Answer(Call(R"({"comhead":"get live status"})")).Num("streams.1.kbps"), 0);
}

TEST_F(LiveStatus, LongestTextsFitOneAnswer) {
  MAIN_CopyString(g_stConfigAttr.stDevAttr.azAlias, std::string(127, 'a'));
  MAIN_CopyString(g_stConfigAttr.stDevAttr.azDeviceId, std::string(31, 'd'));
  MAIN_CopyString(g_stMainServerAttr.stNetServer.stConifg.azHostIP, "255.255.255.255");
  MAIN_Word(g_stMainServerAttr.bViCapStart).store(1);
  MI_SNR_CustVideoInfo_t info{};
  info.u16VideoWidth = 1920;
  info.u16VideoHeight = 1200;
  info.u8VideoFps = 60;
  ASSERT_EQ(Media_SNR_SendVideoInfo(&info), 0);
  const Answer a(Call(R"({"comhead":"get live status"})"));
  ASSERT_NE(a.root, nullptr) << "no answer for the longest texts";
  EXPECT_LE(a.text.size(), WEB_ANSWER_MAX);
  EXPECT_EQ(a.Str("alias").size(), 31u);
  EXPECT_EQ(a.Str("multicast"), "224.100.255.255");
}

TEST_F(WebApi, SerialSettings) {
  g_stConfigAttr.stSerialAttr = {9600, 8, 0, 1};
  EXPECT_EQ(Member(Call(R"({"comhead":"SetSerial","baudrate":14400,"parity":1,"databits":9,"stopbits":3})"), "result"),
            "1");
  const SERIAL_ATTR_S& s = g_stConfigAttr.stSerialAttr;
  EXPECT_EQ(s.u32Baudrate, 115200u);
  EXPECT_EQ(s.u32Parity, 2u);  // stored in the protocol coding
  EXPECT_EQ(s.u32Databits, 8u);
  EXPECT_EQ(s.u32Stopbits, 1u);
  const UART_ATTR_S& hw = g_stMainServerAttr.stHalAttr.stUartA.stAttr;
  EXPECT_EQ(hw.enBaud, 10);
  EXPECT_EQ(hw.enParity, 2);
  const std::string g = Call(R"({"comhead":"GetSerial"})");
  EXPECT_EQ(Member(g, "parity"), "1") << g;
  EXPECT_EQ(Member(g, "baudrate"), "115200") << g;

  // A parity the port does not know refuses the whole request.
  const std::string r = Call(R"({"comhead":"SetSerial","baudrate":9600,"parity":77})");
  EXPECT_EQ(Member(r, "result"), "0") << r;
  EXPECT_EQ(Member(r, "field"), "parity") << r;
  EXPECT_EQ(s.u32Parity, 2u);
  EXPECT_EQ(s.u32Baudrate, 115200u);
  EXPECT_EQ(hw.enParity, 2);
}

TEST_F(WebApi, Dot1xPasswordIsNeverReadBack) {
  EXPECT_EQ(Member(Call(R"({"comhead":"Set8021X","xswitch":1,"user":"id-1","password":"pw-1"})"), "result"), "1");
  EXPECT_STREQ(g_stConfigAttr.stMiscAttr.azDot1xPwd, "pw-1");
  const std::string g = Call(R"({"comhead":"Get8021X"})");
  EXPECT_EQ(g, R"({"comhead":"Get8021X","xswitch":1,"user":"id-1","password":""})");
  // An empty password keeps the stored one; texts that would change the supplicant's file are refused.
  EXPECT_EQ(Member(Call(R"({"comhead":"Set8021X","user":"id-2","password":""})"), "result"), "1");
  EXPECT_STREQ(g_stConfigAttr.stMiscAttr.azDot1xPwd, "pw-1");
  for (const char* bad : {R"({"comhead":"Set8021X","user":"a\"\n}"})", R"({"comhead":"Set8021X","password":"x\ny"})"}) {
    EXPECT_EQ(Member(Call(bad), "result"), "0") << bad;
  }
  EXPECT_STREQ(g_stConfigAttr.stMiscAttr.azDot1xUser, "id-2");
  EXPECT_EQ(Member(Call(R"({"comhead":"SetTelnet","port":70000})"), "result"), "0");
  EXPECT_EQ(Member(Call(R"({"comhead":"SetTelnet"})"), "result"), "1");  // nothing given, nothing changed
}

TEST_F(WebApi, RebootAndFactoryResetComeAfterTheAnswer) {
  EXPECT_EQ(Call(R"({"comhead":"reboot"})"), R"({"comhead":"reboot","result":1})");
  EXPECT_EQ(MAIN_Webserver_TakeAfterAnswer(), WebAfterAnswer::kReboot);
  EXPECT_EQ(Call(R"({"comhead":"set factory","factory":1})"), R"({"comhead":"set factory","result":1})");
  EXPECT_EQ(MAIN_Webserver_TakeAfterAnswer(), WebAfterAnswer::kFactoryReset);
  Call(R"({"comhead":"get status"})");
  EXPECT_EQ(MAIN_Webserver_TakeAfterAnswer(), WebAfterAnswer::kNone);
}

// --- the pipes --------------------------------------------------------------------------------

// The CGI side of one exchange; nothing when no answer came within 3 s.
std::optional<std::string> Exchange(const std::string& root, const std::string& request, bool readAnswer = true) {
  int w = -1;
  for (int i = 0; i < 300 && (w = ::open((root + WEB_FIFO_C2S).c_str(), O_WRONLY | O_NONBLOCK)) < 0; ++i) usleep(10000);
  if (w < 0) return std::nullopt;
  const int r = readAnswer ? ::open((root + WEB_FIFO_S2C).c_str(), O_RDONLY | O_NONBLOCK) : -1;
  ::fcntl(w, F_SETFL, 0);
  EXPECT_EQ(::write(w, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::close(w);
  if (!readAnswer) return std::string();
  std::string answer;
  bool seen = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    char buf[4096];
    const ssize_t n = ::read(r, buf, sizeof buf);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      seen = true;
    } else if (n == 0 && seen) {
      ::close(r);
      return answer;
    } else {
      pollfd p{r, POLLIN, 0};
      ::poll(&p, 1, 50);
      if (p.revents & POLLHUP) seen = true;
    }
  }
  ::close(r);
  return std::nullopt;
}

TEST_F(WebApi, PipeThreadExchanges) {
  ASSERT_EQ(MAIN_Pipe_Start(), 0);
  struct Stop {
    ~Stop() { MAIN_Pipe_Stop(); }
  } stop;
  const std::string root = root_.path();
  EXPECT_EQ(Exchange(root, R"({"comhead":"get local id"})"), R"({"comhead":"get local id","localid":0})");
  struct stat st {};
  ASSERT_EQ(::stat((root + WEB_FIFO_C2S).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // An over-long request is not acted on in pieces: the whole of it is refused.
  const std::string longReq =
      R"({"comhead":"SetTelnet","port":2323,"pad":")" + std::string(3000, 'x') + R"("}{"comhead":"SetTelnet","port":99})";
  const auto refused = Exchange(root, longReq);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(Member(*refused, "result"), "0") << *refused;
  EXPECT_EQ(g_stConfigAttr.stMiscAttr.s32TelnetPort, 0);

  // An asker that leaves before its answer does not stop the thread (no SIGPIPE, pipes reopened).
  Exchange(root, R"({"comhead":"get status"})", false);
  const auto end0 = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Log().find("no reader on fifos2c, answer dropped") == std::string::npos &&
         std::chrono::steady_clock::now() < end0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto after = Exchange(root, R"({"comhead":"GetTelnet"})");
  EXPECT_EQ(after, R"({"comhead":"GetTelnet","telnetswitch":0,"port":0})");

  // A writer that never finishes its request is dropped after its time-out; the next is served.
  int stuck = -1;
  for (int i = 0; i < 300 && (stuck = ::open((root + WEB_FIFO_C2S).c_str(), O_WRONLY | O_NONBLOCK)) < 0; ++i) usleep(10000);
  ASSERT_GE(stuck, 0);
  ASSERT_EQ(::write(stuck, "{", 1), 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Log().find("request not finished within 2 s, dropped") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(Log().find("request not finished within 2 s, dropped"), std::string::npos);
  ::close(stuck);
  EXPECT_EQ(Exchange(root, R"({"comhead":"getlog"})"), R"({"comhead":"getlog","enable":0})");
}

}  // namespace
