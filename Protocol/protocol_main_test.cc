// The device's operations behind the commands: ranges, stored texts, serial coding, network
// settings, the audio-format change and the timing text.
#include "Protocol/protocol_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "upgrade/identity.h"
#include "core/records.h"
#include "net/dhcp_client.h"
#include "net/net_addr.h"
#include "support/test_support.h"
#include "hdmi/avsource.h"
#include "media/encoder_change.h"
#include "hdmi/gsv2002.h"
#include "platform/board_root.h"
#include "tools/hwmodels/gsv2002_model.h"
#include "tools/hwmodels/i2c_server.h"
#include "tools/hwmodels/it6616_model.h"

namespace {

class ProtocolOps : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_stConfigAttr;
    std::strcpy(g_stConfigAttr.stDevAttr.azAlias, "TX5");
    g_stConfigAttr.stManual.s32ID = 5;
  }
  void TearDown() override {
    g_stConfigAttr = saved_;
    MEDIA_EncSetStreamOps(nullptr);
  }
  testsupport::TempBoardRoot root_;
  CONFIG_ATTR_S saved_{};
};

TEST_F(ProtocolOps, IdOutsideOneTo762IsIgnored) {
  struct Case {
    int32_t value;
    int32_t stored;
  };
  for (const Case& c : {Case{0, 5}, Case{763, 5}, Case{-1, 5}, Case{1, 1}, Case{762, 762}}) {
    g_stConfigAttr.stManual.s32ID = 5;
    EXPECT_EQ(Main_Protocolserver_onsetId(nullptr, c.value), 0);
    EXPECT_EQ(g_stConfigAttr.stManual.s32ID, c.stored) << c.value;
  }
}

TEST_F(ProtocolOps, StoredTextsRefuseQuotesAndLineBreaks) {
  EXPECT_EQ(Main_Protocolserver_onsetAlias(nullptr, "stage \"left\""), -1);
  EXPECT_EQ(Main_Protocolserver_onsetAlias(nullptr, "a\nrtspport=1"), -1);
  EXPECT_STREQ(g_stConfigAttr.stDevAttr.azAlias, "TX5");
  EXPECT_EQ(Main_Protocolserver_onsetAlias(nullptr, std::string(40, 'x').c_str()), 0);
  EXPECT_EQ(std::string(g_stConfigAttr.stDevAttr.azAlias), std::string(31, 'x'));
  Main_Protocolserver_onremoveAlias(nullptr, "");
  EXPECT_STREQ(g_stConfigAttr.stDevAttr.azAlias, "TX1");

  char model[32];
  std::strcpy(model, g_azModel);
  EXPECT_EQ(Main_Protocolserver_onsetModel(nullptr, "M\r\n"), -1);
  EXPECT_STREQ(g_azModel, model);
  EXPECT_EQ(Main_Protocolserver_onsetModel(nullptr, "A4700X"), 0);
  PROTOCOL_DEVICE_INFO_S info{};
  Main_Protocolserver_getDeviceinfo(nullptr, &info);
  EXPECT_STREQ(info.azModel, "A4700X");
  std::strcpy(g_azModel, model);
}

TEST_F(ProtocolOps, SerialParityIsSwappedOnlyInTheProtocol) {
  struct Case {
    uint32_t stored;
    int32_t protocol;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{2, 1}}) {
    g_stConfigAttr.stSerialAttr.u32Parity = c.stored;
    PROTOCOL_SERIAL_PARAMS_S p{};
    Main_Protocolserver_ongetSerialparams(nullptr, &p);
    EXPECT_EQ(p.s32Parity, c.protocol);
    PROTOCOL_DEVICE_INFO_S info{};
    Main_Protocolserver_getDeviceinfo(nullptr, &info);
    EXPECT_EQ(info.s32SerialPa, static_cast<int32_t>(c.stored));
  }
  // Setting takes the protocol coding and corrects what the port cannot do.
  PROTOCOL_SERIAL_PARAMS_S p{12345, 9, 1, 3};
  Main_Protocolserver_onsetSerialparams(nullptr, &p);
  const SERIAL_ATTR_S& s = g_stConfigAttr.stSerialAttr;
  EXPECT_EQ(s.u32Baudrate, 115200u);
  EXPECT_EQ(s.u32Databits, 8u);
  EXPECT_EQ(s.u32Parity, 2u);
  EXPECT_EQ(s.u32Stopbits, 1u);
  // A parity the port does not know changes nothing.
  PROTOCOL_SERIAL_PARAMS_S bad{9600, 7, 9, 2};
  EXPECT_NE(Main_Protocolserver_onsetSerialparams(nullptr, &bad), 0);
  EXPECT_EQ(s.u32Baudrate, 115200u);
  EXPECT_EQ(s.u32Parity, 2u);
}

// The interface calls replaced by a recorder (nothing here touches an interface).
struct NetCalls {
  static inline std::vector<std::string> log;
  static int32_t Ip(const NET_CONFIG_S*, const char* v) { return log.push_back(std::string("ip ") + v), 0; }
  static int32_t Mask(const NET_CONFIG_S*, const char* v) { return log.push_back(std::string("mask ") + v), 0; }
  static int32_t Gw(const NET_CONFIG_S*, const char* v) { return log.push_back(std::string("gw ") + v), 0; }
  static void Route(const char* dev) { log.push_back(std::string("mroute ") + dev); }
  static void Sleep(int32_t) {}
};
const NET_APPLY_OPS_S kNetRecorder = {NetCalls::Ip, NetCalls::Mask, NetCalls::Gw, NetCalls::Route, NetCalls::Sleep};

PROTOCOL_NET_INFO_S StaticNet(const char* ip, const char* mask, const char* gw) {
  PROTOCOL_NET_INFO_S n{};
  n.bStatic = 1;
  std::strcpy(n.azAddr, ip);
  std::strcpy(n.azMask, mask);
  std::strcpy(n.azGateway, gw);
  return n;
}

// Serves the network worker's mailbox as its thread does until `done`, handing every request
// taken to `seen` first.
template <typename Seen>
std::thread NetWorker(std::atomic<bool>& done, Seen seen) {
  return std::thread([&done, seen] {
    while (!done.load()) {
      NET_CHANGE_REQ_S req{};
      if (Net_PeekChange(&req)) seen(req);
      SetNetWork_Pass(&g_stMainServerAttr.stNetServer);
      std::this_thread::yield();
    }
  });
}

class ProtocolNet : public ProtocolOps {
 protected:
  void SetUp() override {
    ProtocolOps::SetUp();
    platform::SetBoardRoot(root_.path());
    savedNet_ = g_stMainServerAttr.stNetServer;
    NetCalls::log.clear();
    Net_SetApplyOps(&kNetRecorder);
    Net_CancelChange();
    MAIN_CopyString(g_stConfigAttr.stNetAttr.azIP, "169.254.1.10");
    g_stConfigAttr.stNetAttr.enDHCP = 1;
    NET_CONFIG_S& c = g_stMainServerAttr.stNetServer.stConifg;
    MAIN_CopyString(c.azEthName, "eth0");
    MAIN_CopyString(c.azHostIP, "169.254.1.10");
    MAIN_CopyString(c.azNetmask, "255.255.0.0");
    MAIN_CopyString(c.azGateway, "169.254.100.1");
    // A DHCP client that can be switched (its thread is not started).
    NET_DHCP_ATTR_S& d = g_stMainServerAttr.stNetServer.stDhcp;
    MAIN_CopyString(d.azEthName, "eth0");
    d.pHandle = Dhcpclient_Init("eth0");
    d.bStart = 1;
    d.enDHCP = 1;
  }
  void TearDown() override {
    Net_SetApplyOps(nullptr);
    g_stMainServerAttr.stNetServer = savedNet_;
    ProtocolOps::TearDown();
  }
  NET_SERVER_ATTR_S savedNet_{};
};

TEST_F(ProtocolNet, NetParamsAreCheckedBeforeAnythingIsHandedOverOrStored) {
  struct Case {
    const char* ip;
    const char* mask;
    const char* gw;
  };
  const Case bad[] = {
      {"198.51.100.300", "255.255.255.0", "198.51.100.1"}, {"198.51.100.20", "255.0.255.0", "198.51.100.1"},
      {"198.51.100.20", "255.255.255.0", "203.0.113.1"},   {"198.51.100.20; reboot", "255.255.255.0", "198.51.100.1"},
      {"", "", ""},
  };
  for (const Case& c : bad) {
    PROTOCOL_NET_INFO_S n = StaticNet(c.ip, c.mask, c.gw);
    EXPECT_EQ(Main_Protocolserver_onsetNet(nullptr, &n), -1) << c.ip;
    EXPECT_FALSE(Net_PeekChange(nullptr)) << c.ip;
    EXPECT_TRUE(NetCalls::log.empty()) << c.ip;
    EXPECT_STREQ(g_stConfigAttr.stNetAttr.azIP, "169.254.1.10");
  }
  // DHCP is handed to the network worker and answered at once.
  PROTOCOL_NET_INFO_S dhcp{};
  EXPECT_EQ(Main_Protocolserver_onsetNet(nullptr, &dhcp), 0);
  NET_CHANGE_REQ_S req{};
  ASSERT_TRUE(Net_PeekChange(&req));
  EXPECT_EQ(req.enDHCP, 1);
  Net_CancelChange();
}

// A static change reaches the interface only through the network worker, as one record; the
// answer is the worker's outcome.
TEST_F(ProtocolNet, StaticChangeIsServedByTheWorkerAsOneRecord) {
  std::atomic<bool> done{false};
  std::vector<NET_CHANGE_REQ_S> seen;
  std::mutex seenMutex;
  std::thread worker = NetWorker(done, [&](const NET_CHANGE_REQ_S& r) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(r);
  });
  PROTOCOL_NET_INFO_S n = StaticNet("198.51.100.20", "255.255.255.0", "198.51.100.1");
  const int32_t answer = Main_Protocolserver_onsetNet(nullptr, &n);
  done.store(true);
  worker.join();
  EXPECT_EQ(answer, 0);
  ASSERT_FALSE(seen.empty());
  const NET_CHANGE_REQ_S& r = seen.front();
  EXPECT_EQ(r.enDHCP, 0);
  EXPECT_EQ(r.bWhole, 1);
  EXPECT_STREQ(r.azIP, "198.51.100.20");
  EXPECT_STREQ(r.azMask, "255.255.255.0");
  EXPECT_STREQ(r.azGateway, "198.51.100.1");
  EXPECT_EQ(NetCalls::log, (std::vector<std::string>{"ip 198.51.100.20", "mask 255.255.255.0", "gw 198.51.100.1",
                                                     "mroute eth0"}));
  EXPECT_STREQ(g_stConfigAttr.stNetAttr.azIP, "198.51.100.20");
  EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 0);
  EXPECT_STREQ(g_stMainServerAttr.stNetServer.stConifg.azHostIP, "198.51.100.20");
}

// Web requests for DHCP racing the control protocol's static change: the interface sees one
// change at a time, each whole (the static addresses all three in a row, or none), and the
// protocol's answer says whether its change was the one served.
TEST_F(ProtocolNet, StaticChangeNeverInterleavesWithAWebChange) {
  for (int round = 0; round < 20; ++round) {
    NetCalls::log.clear();
    g_stConfigAttr.stNetAttr.enDHCP = 1;
    std::atomic<bool> done{false};
    std::thread worker = NetWorker(done, [](const NET_CHANGE_REQ_S&) {});
    std::thread web([] {
      for (int i = 0; i < 50; ++i) {
        Net_RequestChange(NET_CHANGE_REQ_S{1, 0, "", "", "", 0});
        std::this_thread::yield();
      }
    });
    PROTOCOL_NET_INFO_S n = StaticNet("198.51.100.20", "255.255.255.0", "198.51.100.1");
    const int32_t answer = Main_Protocolserver_onsetNet(nullptr, &n);
    web.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Net_PeekChange(nullptr) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    done.store(true);
    worker.join();
    const std::vector<std::string>& log = NetCalls::log;
    const auto ip = std::find(log.begin(), log.end(), "ip 198.51.100.20");
    EXPECT_EQ(answer == 0, ip != log.end()) << "answer " << answer << " in round " << round;
    if (ip != log.end()) {
      ASSERT_GE(std::distance(ip, log.end()), 4) << round;
      EXPECT_EQ(*(ip + 1), "mask 255.255.255.0") << round;
      EXPECT_EQ(*(ip + 2), "gw 198.51.100.1") << round;
      EXPECT_EQ(*(ip + 3), "mroute eth0") << round;
    }
  }
}

struct StreamCalls {
  int stops = 0;
  int starts = 0;
  int failStarts = 0;  // this many starts fail
};
StreamCalls g_stream;
const MEDIA_ENC_STREAM_OPS_S kFakeStream = {
    [](int32_t) { ++g_stream.stops; return 0; },
    [](int32_t) { return ++g_stream.starts <= g_stream.failStarts ? -1 : 0; },
};

// "stream get" on a board with the repeater counts a picture only while the repeater's output
// to the receiver holds video: after port 4 lost its video the streams read as off until the
// chain is built again, even while a picture is still captured. Boards without the repeater go
// by the capture alone.
TEST_F(ProtocolOps, StreamGetOnRepeaterBoardsFollowsTheRepeatersOutput) {
  platform::SetBoardRoot(root_.path());
  hwmodels::It6616Model receiver;
  hwmodels::Gsv2002Model repeater(&receiver);
  hwmodels::I2cServer bus(repeater);
  ASSERT_EQ(bus.Start(root_.Host("/dev/i2c-0")), 0);
  ASSERT_EQ(GSV_Kit_Init(), 0);
  GSV_Kit_ClearConnectStatus();
  repeater.Plug(1280, 720, 60, false, false, false);
  ASSERT_EQ(GSV_Kit_ServiceStep(), 0);
  const int32_t savedType = g_enBoardType.load();
  const int32_t savedCap = g_stMainServerAttr.bViCapStart;
  g_stMainServerAttr.bViCapStart = 1;  // a picture is captured
  g_hdcp_state.store(1);

  auto streams = [] {
    PROTOCOL_STREAM_LIST_S list{};
    EXPECT_EQ(Main_Protocolserver_ongetStream(nullptr, &list), 0);
    EXPECT_EQ(list.s32Count, 2);
    return std::pair{list.astStream[0].bEnable + list.astStream[1].bEnable, list.astStream[0].s32Hdcp};
  };
  struct Case {
    int32_t boardType;
    bool repeaterLost;
    int enabled;  // streams reported on
    int32_t hdcp;
  };
  const Case cases[] = {
      {0, false, 2, 1}, {1, false, 2, 1}, {0, true, 0, 0}, {1, true, 0, 0}, {2, true, 2, 1}, {3, true, 2, 1},
  };
  for (const Case& c : cases) {
    g_enBoardType.store(c.boardType);
    GSV_Kit_ClearConnectStatus();
    if (c.repeaterLost) {
      repeater.Unplug();  // port 4 loses its video
      ASSERT_EQ(GSV_Kit_ServiceStep(), 0);
      repeater.Plug(1280, 720, 60, false, false, false);
      ASSERT_EQ(GSV_Kit_ServiceStep(), 0);
    }
    EXPECT_EQ(streams(), std::pair(c.enabled, c.hdcp)) << c.boardType << c.repeaterLost;
  }
  // The chain built again clears the flag: the streams are on.
  g_enBoardType.store(0);
  GSV_Kit_ClearConnectStatus();
  EXPECT_EQ(streams(), std::pair(2, int32_t{1}));

  g_enBoardType.store(savedType);
  g_stMainServerAttr.bViCapStart = savedCap;
  g_hdcp_state.store(0);
  bus.Stop();
  platform::SetBoardRoot("");
}

// The repeater's output HDCP mode: 0 to 2 are stored, anything else leaves the setting alone.
TEST_F(ProtocolOps, HdcpModeOutsideTheRepeatersModesIsRefused) {
  const PROTOCOL_SERVER_OPS_S ops = MAIN_Protocolserver_Ops(nullptr);
  g_stConfigAttr.stMiscAttr.s32HdcpMode = 1;
  for (int32_t v : {-1, 3, 7, 255}) {
    EXPECT_EQ(ops.onsetHdcpMode(nullptr, v), -1) << v;
    int32_t got = -1;
    ops.ongetHdcpMode(nullptr, &got);
    EXPECT_EQ(got, 1) << v;
  }
  for (int32_t v : {0, 2}) {
    EXPECT_EQ(ops.onsetHdcpMode(nullptr, v), 0) << v;
    EXPECT_EQ(g_stConfigAttr.stMiscAttr.s32HdcpMode, v);
  }
}

// "static" follows the mode the device runs in, not the stored one.
TEST_F(ProtocolOps, NetParamsReportTheRunningAddressMode) {
  NET_DHCP_ATTR_S& block = g_stMainServerAttr.stNetServer.stDhcp;
  const NET_DHCP_ATTR_S savedBlock = block;
  std::strcpy(g_stMainServerAttr.stNetServer.stConifg.azHostIP, "169.254.1.10");
  // Stored DHCP, but no client could be started: the device keeps its addresses.
  g_stConfigAttr.stNetAttr.enDHCP = 1;
  block = NET_DHCP_ATTR_S{};
  block.enDHCP = 1;
  PROTOCOL_NET_INFO_S n{};
  ASSERT_EQ(Main_Protocolserver_ongetNet(nullptr, &n), 0);
  EXPECT_EQ(n.bStatic, 1);
  EXPECT_STREQ(n.azAddr, "169.254.1.10");
  // Stored static, and the client already switched on (no lease yet).
  g_stConfigAttr.stNetAttr.enDHCP = 0;
  block.pHandle = Dhcpclient_Init("eth0");
  block.bStart = 1;
  block.enDHCP = 0;
  ASSERT_EQ(MAIN_Dhcpclient_Switch(&block, 1), 0);
  ASSERT_EQ(Main_Protocolserver_ongetNet(nullptr, &n), 0);
  EXPECT_EQ(n.bStatic, 0);
  block = savedBlock;
}

TEST_F(ProtocolOps, AudioFormatChangeRestartsOnceAndRollsBackOnFailure) {
  MEDIA_EncSetStreamOps(&kFakeStream);
  auto& codec = g_stMainServerAttr.stMainMediaAttr.stMainAudioAttr.enAudioCodec;
  g_stConfigAttr.stMainAttr.u32Audiocodec = 0;
  codec = MEDIA_AUDIO_PCM;
  g_stream = StreamCalls{};
  EXPECT_EQ(Main_Protocolserver_onsetTxAudioFormat(nullptr, 0), 0);  // already stored
  EXPECT_EQ(g_stream.stops, 0);
  EXPECT_EQ(Main_Protocolserver_onsetTxAudioFormat(nullptr, 1), 0);
  EXPECT_EQ(g_stream.stops, 1);
  EXPECT_EQ(codec, MEDIA_AUDIO_AAC);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Audiocodec, 1u);
  // A failed start goes back to the old type and starts the stream again.
  g_stream = StreamCalls{0, 0, 1};
  EXPECT_EQ(Main_Protocolserver_onsetTxAudioFormat(nullptr, 0), -1);
  EXPECT_EQ(codec, MEDIA_AUDIO_AAC);
  EXPECT_EQ(g_stream.starts, 2);
  EXPECT_EQ(g_stConfigAttr.stMainAttr.u32Audiocodec, 1u);
}

TEST(ProtocolTiming, TextsOfTheInputTimings) {
  struct Case {
    int32_t w, h, fps, il, cs;
    const char* text;
  };
  const Case cases[] = {
      {1920, 1080, 60, 0, 1, "1920*1080P60 YCBCR422"}, {1920, 540, 30, 1, 2, "1920*1080I30 YCBCR444"},
      {1280, 720, 50, 1, 0, "1280*720P50 RGB444"},     {720, 576, 50, 0, 0, "720*576P50 RGB444"},
      {720, 288, 50, 1, 0, "720*576I50 RGB444"},       {1440, 240, 60, 1, 0, "720*480I60 RGB444"},
      {1440, 240, 60, 0, 0, "1440*240P60 RGB444"},     {1920, 1080, 60, 1, 0, "1920*1080P60 RGB444"},
      {1920, 1200, 60, 0, 7, "1920*1200P60 RGB444"},
  };
  for (const Case& c : cases) {
    char out[32];
    Protocol_TimingText(c.w, c.h, c.fps, c.il, c.cs, out, sizeof out);
    EXPECT_STREQ(out, c.text);
  }
}

TEST_F(ProtocolOps, DataWithoutItsComponentFailsAndFirmwarePacketsKeepTheirNumbers) {
  const uint8_t bytes[3] = {1, 2, 3};
  const PROTOCOL_SERVER_OPS_S ops = MAIN_Protocolserver_Ops(nullptr);
  EXPECT_EQ(ops.onrecvSerialData(nullptr, bytes, 3), -1);
  EXPECT_EQ(ops.onrecvIrData(nullptr, bytes, 3), -1);
  PROTOCOL_FW_PACKET_S p{1, 3, bytes};
  // The receiver gets the packet as the upgrade flow takes it.
  static PROTOCOL_UPDATE_PACKET_S seen;
  Protocol_RegisterFirmwareSink([](const PROTOCOL_UPDATE_PACKET_S* pk) {
    seen = *pk;
    return 0;
  });
  for (const auto& [count, flag] : {std::pair{1, 0x00}, std::pair{2, 0x20}, std::pair{16384, 0x80}}) {
    p.s32Count = count;
    EXPECT_EQ(Main_Protocolserver_onupdateFirmware(nullptr, &p), 0);
    EXPECT_EQ(seen.u16Magic, 0xEFFE);
    EXPECT_EQ(seen.u8Flag, flag);
    EXPECT_EQ(seen.u16Index, count - 1);
    EXPECT_EQ(seen.u32Length, 3u);
  }
  Protocol_RegisterFirmwareSink(nullptr);
}

}  // namespace
