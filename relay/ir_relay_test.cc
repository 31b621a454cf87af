// IR: CCF conversion, split codes, the voltage command, the return-path framing, and the send
// queue against a pseudo-terminal standing in for the controller link with GPIO 63 as a file.
#include "relay/ir_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/main.h"
#include "core/records.h"
#include "panel/gpio.h"
#include "relay/ir_send.h"
#include "serial/main_uart.h"
#include "serial/uart.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A binary Pronto learned code: 0000, frequency, once pairs, repeat pairs, then the bursts.
Bytes Ccf(uint16_t w0, uint16_t freq, uint16_t once, uint16_t rep, const std::vector<uint16_t>& bursts) {
  Bytes b;
  for (uint16_t w : {w0, freq, once, rep}) {
    b.push_back(static_cast<uint8_t>(w >> 8));
    b.push_back(static_cast<uint8_t>(w & 0xff));
  }
  for (uint16_t w : bursts) {
    b.push_back(static_cast<uint8_t>(w >> 8));
    b.push_back(static_cast<uint8_t>(w & 0xff));
  }
  return b;
}

Bytes Takeover(const Bytes& ccf) {
  Bytes f = {0x00, 0x00, 0xFE, 0xFE, static_cast<uint8_t>((ccf.size() + 6) & 0xff), static_cast<uint8_t>((ccf.size() + 6) >> 8)};
  f.insert(f.end(), ccf.begin(), ccf.end());
  return f;
}

uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST(IrCcf, ConvertsCarrierAndBurstsOfALearnedCode) {
  Bytes out(IR_CCF_OUT_MAX);
  uint32_t len = 0;
  const Bytes ccf = Ccf(0, 0x006D, 1, 1, {0x0016, 0x0016, 0x0016, 0x0016});
  ASSERT_EQ(zlk_ccf_to_itu_code(ccf.data(), static_cast<uint32_t>(ccf.size()), out.data(), static_cast<uint32_t>(out.size()), &len), 1);
  out.resize(len);
  EXPECT_EQ(len, 18u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(Le16(out, 4), 18);
  EXPECT_EQ(Le16(out, 6), 42);  // about 38 kHz
  EXPECT_EQ(out[8], 0xEC);
  EXPECT_EQ(out[9], 0x40);
  EXPECT_EQ(Le16(out, 10), 111);           // on
  EXPECT_EQ(Le16(out, 12), 111 | 0x4000);  // off
  EXPECT_EQ(Le16(out, 14), 111);
  EXPECT_EQ(Le16(out, 16), 111 | 0x4000);
}

TEST(IrCcf, MalformedCodesAreRefused) {
  struct Case {
    const char* what;
    Bytes ccf;
    int32_t want;
  } cases[] = {
      {"lowest frequency word", Ccf(0, 0x0032, 1, 0, {1, 1}), 1},
      {"highest frequency word", Ccf(0, 0x00CE, 0, 1, {1, 1}), 1},
      {"frequency word too low", Ccf(0, 0x0031, 1, 0, {1, 1}), -1},
      {"frequency word too high", Ccf(0, 0x00CF, 1, 0, {1, 1}), -1},
      {"not a learned code", Ccf(0x0100, 0x006D, 1, 0, {1, 1}), -1},
      {"no pairs", Ccf(0, 0x006D, 0, 0, {1, 1}), -1},
      {"more pairs than the payload holds", Ccf(0, 0x006D, 3, 0, {1, 1}), -1},
      {"pair counts that overflow any buffer", Ccf(0, 0x006D, 0xFFFF, 0xFFFF, {1, 1}), -1},
      {"header only", Bytes{0, 0, 0, 0x6D}, -1},
  };
  for (const Case& c : cases) {
    Bytes out(IR_CCF_OUT_MAX);
    uint32_t len = 0;
    EXPECT_EQ(zlk_ccf_to_itu_code(c.ccf.data(), static_cast<uint32_t>(c.ccf.size()), out.data(),
                                  static_cast<uint32_t>(out.size()), &len),
              c.want)
        << c.what;
  }
  // 253 pairs give 1022 bytes, the most the output takes; 254 are refused.
  const std::vector<uint16_t> bursts(2 * 254, 0x10);
  Bytes ok = Ccf(0, 0x006D, 253, 0, std::vector<uint16_t>(bursts.begin(), bursts.begin() + 506));
  Bytes big = Ccf(0, 0x006D, 254, 0, bursts);
  Bytes out(IR_CCF_OUT_MAX);
  uint32_t len = 0;
  EXPECT_EQ(zlk_ccf_to_itu_code(ok.data(), static_cast<uint32_t>(ok.size()), out.data(), static_cast<uint32_t>(out.size()), &len), 1);
  EXPECT_EQ(len, 1022u);
  EXPECT_EQ(zlk_ccf_to_itu_code(big.data(), static_cast<uint32_t>(big.size()), out.data(), static_cast<uint32_t>(out.size()), &len), -1);
  EXPECT_EQ(zlk_ccf_to_itu_code(nullptr, 8, out.data(), 8, &len), -1);
}

TEST(IrCcf, LongCodesAreSplitIntoTwoFramesOfWholePairs) {
  Bytes out(IR_CCF_OUT_MAX);
  uint32_t len = 0;
  std::vector<uint16_t> bursts;
  for (int i = 0; i < 120; ++i) bursts.push_back(static_cast<uint16_t>(10 + i));
  const Bytes ccf = Ccf(0, 0x006D, 60, 0, bursts);
  ASSERT_EQ(zlk_ccf_to_itu_code(ccf.data(), static_cast<uint32_t>(ccf.size()), out.data(), static_cast<uint32_t>(out.size()), &len), 1);
  ASSERT_EQ(len, 250u);
  const auto frames = Ir_TakeoverFrames(out.data(), len);
  ASSERT_EQ(frames.size(), 2u);
  for (const Bytes& f : frames) {
    ASSERT_EQ(f.size(), 132u);
    EXPECT_EQ(Le16(f, 4), 132);
    EXPECT_EQ(f[8], 0);
    EXPECT_EQ(f[9], 0);
    EXPECT_EQ(f[130], 0x01);
    EXPECT_EQ(f[131], 0xC0);
  }
  // The halves carry the bursts in order, nothing lost or repeated.
  Bytes joined(frames[0].begin() + 10, frames[0].end() - 2);
  joined.insert(joined.end(), frames[1].begin() + 10, frames[1].end() - 2);
  EXPECT_EQ(joined, Bytes(out.begin() + 10, out.begin() + 250));

  // A short code is one frame: length D + 2 and the trailer.
  const auto one = Ir_TakeoverFrames(out.data(), 18);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 20u);
  EXPECT_EQ(Le16(one[0], 4), 20);
  EXPECT_EQ(one[0][8], 0xEC);
}

TEST(IrVoltage, CommandSumsToZero) {
  uint8_t cmd[13];
  MAIN_Ir_VoltageCmd(1, cmd);
  EXPECT_EQ(Bytes(cmd, cmd + 13), (Bytes{0xA5, 0x5B, 0x22, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xDC}));
  for (int v : {0, 2, 255, 256 + 7}) {
    MAIN_Ir_VoltageCmd(v, cmd);
    unsigned sum = 0;
    for (uint8_t b : cmd) sum += b;
    EXPECT_EQ(sum % 256, 0u) << v;
    EXPECT_EQ(cmd[4], v & 0xff);
  }
}

struct Collect {
  std::vector<Bytes> got;
  static void Emit(void* ctx, const uint8_t* d, uint32_t n) { static_cast<Collect*>(ctx)->got.emplace_back(d, d + n); }
};

TEST(IrReturn, ControllerOutputIsRelayedInWholeFrames) {
  const Bytes frame = {0x00, 0x00, 0xFF, 0xFF, 0x0A, 0x00, 1, 2, 3, 4};
  std::vector<uint8_t> buf;
  Collect c;
  // Junk before a frame goes with it; a partial frame waits.
  Bytes first = {0x55};
  first.insert(first.end(), frame.begin(), frame.begin() + 5);
  Ir_ReturnFrames(&buf, first.data(), static_cast<uint32_t>(first.size()), Collect::Emit, &c);
  EXPECT_TRUE(c.got.empty());
  Bytes rest(frame.begin() + 5, frame.end());
  rest.insert(rest.end(), frame.begin(), frame.end());  // a second whole frame in the same read
  rest.insert(rest.end(), frame.begin(), frame.begin() + 3);
  Ir_ReturnFrames(&buf, rest.data(), static_cast<uint32_t>(rest.size()), Collect::Emit, &c);
  ASSERT_EQ(c.got.size(), 2u);
  Bytes want = {0x55};
  want.insert(want.end(), frame.begin(), frame.end());
  EXPECT_EQ(c.got[0], want);
  EXPECT_EQ(c.got[1], frame);
  EXPECT_EQ(buf.size(), 3u);

  // A buffer ending in 48 C4 goes out whole.
  buf.clear();
  c.got.clear();
  Bytes tail = frame;
  tail.insert(tail.end(), {0x09, 0x48, 0xC4});
  Ir_ReturnFrames(&buf, tail.data(), static_cast<uint32_t>(tail.size()), Collect::Emit, &c);
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0], tail);
  EXPECT_TRUE(buf.empty());

  // Output that never forms a frame is bounded: passed on once the buffer would overflow.
  c.got.clear();
  const Bytes junk(5000, 0x11);
  Ir_ReturnFrames(&buf, junk.data(), static_cast<uint32_t>(junk.size()), Collect::Emit, &c);
  Ir_ReturnFrames(&buf, junk.data(), static_cast<uint32_t>(junk.size()), Collect::Emit, &c);
  EXPECT_LE(buf.size(), IR_RETURN_BUF);
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0].size(), 5000u);
}

// The controller link on a pseudo-terminal, GPIO 63 as a file the test writes.
class IrSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.Host("/sys/class/gpio/gpio63"));
    testsupport::WriteFile(root_.Host("/sys/class/gpio/export"), "");
    SetBusy(0);
    MAIN_Hal_DefConifg();
    ASSERT_EQ(MAIN_Uart_Init(&g_stMainServerAttr.stHalAttr.stUartB), 0);
    ASSERT_EQ(MAIN_Ir_Init(&g_stMainServerAttr.stHalAttr.stIr), 0);
    Main_Ir_ResetBuffers();
    ASSERT_EQ(MAIN_IrSend_Start(), 0);
  }
  void TearDown() override {
    MAIN_IrSend_Stop();
    MAIN_Ir_Init(&g_stMainServerAttr.stHalAttr.stIr);  // empties the queue
    MAIN_Uart_DeInit(&g_stMainServerAttr.stHalAttr.stUartB);
    UartClose(1);
    GPIO_CloseAll();
  }
  void SetBusy(int v) {
    // Rewritten in place: the device keeps its descriptor of the value file open.
    const int fd = open(root_.Host("/sys/class/gpio/gpio63/value").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const char c[2] = {static_cast<char>('0' + v), '\n'};
    ASSERT_EQ(pwrite(fd, c, 2, 0), 2);
    close(fd);
  }
  Bytes Drain(size_t want, int ms) {
    const std::string got = pty_.Read(want, ms);
    return Bytes(got.begin(), got.end());
  }
  bool WaitDepth(uint32_t want, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (MAIN_Ir_QueueDepth() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return MAIN_Ir_QueueDepth() == want;
  }

  testsupport::TempBoardRoot root_;
  testsupport::PseudoTerminal pty_{root_, "/dev/ttyS1"};
};

TEST_F(IrSendTest, BusyControllerQueuesInOrderAndNothingOvertakes) {
  MAIN_IR_S* ir = &g_stMainServerAttr.stHalAttr.stIr;
  const Bytes a = {0xA1, 0xA2}, b = {0xB1}, c = {0xC1, 0xC2, 0xC3};
  SetBusy(1);
  ASSERT_EQ(MAIN_Ir_SendData(ir, a.data(), 2), 0);
  ASSERT_EQ(MAIN_Ir_SendData(ir, b.data(), 1), 0);
  EXPECT_TRUE(Drain(1, 150).empty());
  EXPECT_EQ(MAIN_Ir_QueueDepth(), 2u);
  SetBusy(0);
  // A message sent just as the line clears waits behind the queued ones.
  ASSERT_EQ(MAIN_Ir_SendData(ir, c.data(), 3), 0);
  EXPECT_EQ(Drain(6, 2000), (Bytes{0xA1, 0xA2, 0xB1, 0xC1, 0xC2, 0xC3}));
  EXPECT_TRUE(WaitDepth(0, 1000));
}

TEST_F(IrSendTest, AFullQueueDropsAndCounts) {
  MAIN_IR_S* ir = &g_stMainServerAttr.stHalAttr.stIr;
  SetBusy(1);
  const Bytes m = {0x01};
  const uint64_t before = MAIN_Ir_Dropped();
  for (uint32_t i = 0; i < IR_QUEUE_MAX_ENTRIES; ++i) ASSERT_EQ(MAIN_Ir_SendData(ir, m.data(), 1), 0);
  EXPECT_EQ(MAIN_Ir_SendData(ir, m.data(), 1), -1);
  EXPECT_EQ(MAIN_Ir_Dropped(), before + 1);
  EXPECT_FALSE(MAIN_Ir_QueueRoom(1));
  // The relay holds its client back instead of losing bytes.
  EXPECT_EQ(Main_IrSend_Func(m.data(), 1), 0);
  SetBusy(0);
  EXPECT_EQ(Drain(IR_QUEUE_MAX_ENTRIES, 10000).size(), IR_QUEUE_MAX_ENTRIES);
}

TEST_F(IrSendTest, RelayChunksBecomeWholeFrames) {
  SetBusy(1);  // nothing leaves: the queue shows the messages as they were cut
  const Bytes frame = {0x00, 0x00, 0xFF, 0xFF, 0x0C, 0x00, 0x2A, 0x00, 0xEC, 0x40, 0x6F, 0x00};
  EXPECT_EQ(Main_IrSend_Func(frame.data(), 7), 7);
  EXPECT_EQ(MAIN_Ir_QueueDepth(), 0u);
  EXPECT_EQ(Main_IrSend_Func(frame.data() + 7, 5), 5);
  EXPECT_EQ(MAIN_Ir_QueueDepth(), 1u);
  // Bytes that are no frame go on unchanged (the voltage command), then a frame.
  uint8_t cmd[13];
  MAIN_Ir_VoltageCmd(1, cmd);
  Bytes mixed(cmd, cmd + 13);
  mixed.insert(mixed.end(), frame.begin(), frame.end());
  EXPECT_EQ(Main_IrSend_Func(mixed.data(), static_cast<uint32_t>(mixed.size())), static_cast<int32_t>(mixed.size()));
  EXPECT_EQ(MAIN_Ir_QueueDepth(), 3u);
  SetBusy(0);
  Bytes want = frame;
  want.insert(want.end(), mixed.begin(), mixed.end());
  EXPECT_EQ(Drain(want.size(), 2000), want);
}

TEST_F(IrSendTest, TakeoverFramesAreConvertedInOrderAcrossChunks) {
  const Bytes one = Takeover(Ccf(0, 0x006D, 1, 0, {0x0016, 0x0016}));
  const Bytes two = Takeover(Ccf(0, 0x006D, 1, 0, {0x0020, 0x0020}));
  Bytes stream = {0x00, 0x07};  // garbage before the first header
  stream.insert(stream.end(), one.begin(), one.end());
  // A header whose length lies beyond any frame: resynchronised away.
  stream.insert(stream.end(), {0x00, 0x00, 0xFE, 0xFE, 0xFF, 0xFF});
  stream.insert(stream.end(), two.begin(), two.end());
  const size_t cut = stream.size() - 5;
  EXPECT_EQ(Main_GuestIrSend_Func(stream.data(), static_cast<uint32_t>(cut)), static_cast<int32_t>(cut));
  EXPECT_EQ(Main_GuestIrSend_Func(stream.data() + cut, 5), 5);
  const Bytes got = Drain(2 * 16, 2000);
  ASSERT_EQ(got.size(), 32u);
  const Bytes first(got.begin(), got.begin() + 16), second(got.begin() + 16, got.end());
  EXPECT_EQ(Le16(first, 4), 16);
  EXPECT_EQ(Le16(first, 10), 111);
  EXPECT_EQ(Le16(second, 10), static_cast<uint16_t>(0x20 * 26.2958 / 5.2 + 0.5));
  EXPECT_EQ(first[14], 0x01);
  EXPECT_EQ(first[15], 0xC0);
  // A malformed code is refused and the stream goes on.
  const Bytes bad = Takeover(Ccf(0, 0x0031, 1, 0, {1, 1}));
  EXPECT_EQ(Main_GuestIrSend_Func(bad.data(), static_cast<uint32_t>(bad.size())), static_cast<int32_t>(bad.size()));
  EXPECT_EQ(Main_GuestIrSend_Func(one.data(), static_cast<uint32_t>(one.size())), static_cast<int32_t>(one.size()));
  EXPECT_EQ(Drain(16, 2000), first);
}

TEST_F(IrSendTest, TheLargestTakeoverFrameIsConsumedAndAnOversizedChunkIsTakenInParts) {
  // A 2053-byte frame (509 pairs, above the old 1280-byte buffer) completes; its code is longer
  // than the controller's output and is refused, and the stream goes on after it.
  const Bytes huge = Takeover(Ccf(0, 0x006D, 509, 0, std::vector<uint16_t>(1018, 0x0016)));
  ASSERT_EQ(huge.size(), 2050u);
  const Bytes one = Takeover(Ccf(0, 0x006D, 1, 0, {0x0016, 0x0016}));
  Bytes stream = huge;
  stream.insert(stream.end(), one.begin(), one.end());
  EXPECT_EQ(Main_GuestIrSend_Func(stream.data(), static_cast<uint32_t>(stream.size())), static_cast<int32_t>(stream.size()));
  const Bytes first = Drain(16, 2000);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(Le16(first, 10), 111);

  // 253 pairs, the longest code that converts: sent as two halves. Three of them in one chunk
  // are more than the buffer holds at once.
  const Bytes big = Takeover(Ccf(0, 0x006D, 253, 0, std::vector<uint16_t>(506, 0x0016)));
  Bytes chunk;
  for (int i = 0; i < 3; ++i) chunk.insert(chunk.end(), big.begin(), big.end());
  ASSERT_GT(chunk.size(), IR_GUEST_BUF);
  EXPECT_EQ(Main_GuestIrSend_Func(chunk.data(), static_cast<uint32_t>(chunk.size())), static_cast<int32_t>(chunk.size()));
  // Each code leaves as two halves: 504 + 508 burst bytes, each with header and trailer.
  const Bytes got = Drain(3 * (516 + 520), 6000);
  ASSERT_EQ(got.size(), 3u * (516 + 520));
  EXPECT_EQ(Le16(got, 4), 516);
  EXPECT_EQ(Le16(got, 516 + 4), 520);
  EXPECT_EQ(Le16(got, 2 * 1036 + 516 + 4), 520);
}

}  // namespace
