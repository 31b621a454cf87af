// The IR controller model's stream parser and the HID report decoding.
#include <gtest/gtest.h>

#include "tools/boardsim/hid_model.h"
#include "tools/boardsim/ir_model.h"
#include "tools/boardsim/options.h"

namespace boardsim {
namespace {

using Bytes = std::vector<uint8_t>;

// The stream holds, in order, four other bytes, a 12-byte frame, a 13-byte voltage command and the
// first 7 bytes of the frame again, so one Feed must split it into three events and keep the
// cut-off tail.
TEST(IrParser, SeparatesFramesVoltageCommandsAndOtherBytes) {
  const Bytes frame = {0x00, 0x00, 0xFF, 0xFF, 0x0C, 0x00, 0x2A, 0x00, 0xEC, 0x40, 0x6F, 0x00};
  const Bytes volt = {0xA5, 0x5B, 0x22, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xDC};
  const Bytes display = {0x7E, 0x01, 0x02, 0x03};
  Bytes stream = display;
  stream.insert(stream.end(), frame.begin(), frame.end());
  stream.insert(stream.end(), volt.begin(), volt.end());
  stream.insert(stream.end(), frame.begin(), frame.begin() + 7);
  IrParser p;
  std::vector<IrParser::Event> ev;
  p.Feed(stream.data(), stream.size(), &ev);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, IrParser::Event::kOther);
  EXPECT_EQ(ev[0].bytes, display);
  EXPECT_EQ(ev[1].kind, IrParser::Event::kFrame);
  EXPECT_EQ(ev[1].bytes, frame);
  EXPECT_EQ(ev[2].kind, IrParser::Event::kVoltage);
  // The 7 bytes of the incomplete frame stay buffered inside the parser rather than being reported
  // as other bytes.
  EXPECT_EQ(p.Pending(), 7u);
  ev.clear();
  // The remaining 5 bytes complete the buffered frame, which then comes out whole as a single
  // event.
  p.Feed(frame.data() + 7, frame.size() - 7, &ev);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].bytes, frame);
  // A voltage command with a wrong check byte is not one.
  Bytes bad = volt;
  // Index 12 is the command's last byte, its check byte.
  bad[12] = 0;
  ev.clear();
  p.Feed(bad.data(), bad.size(), &ev);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, IrParser::Event::kOther);
  // The expected value is integer arithmetic: 111 * 52 is 5772, and dividing by 10 gives 577.
  EXPECT_EQ(IrBurstMicros(frame), 111 * 52 / 10);
}

// Keyboard reports use the USB HID boot layout: modifier bits in byte 0 (0x02 Shift, 0x05 Ctrl and
// Alt) and key usage codes from byte 2 (0x04 is A, 0x4C is Delete).
TEST(HidDecode, ReportsReadAsAPersonWouldDescribeThem) {
  const uint8_t shiftA[8] = {0x02, 0, 0x04, 0, 0, 0, 0, 0};
  const uint8_t none[8] = {};
  const uint8_t cad[8] = {0x05, 0, 0x4C, 0, 0, 0, 0, 0};
  EXPECT_EQ(DecodeKeyboardReport(shiftA), "Shift+A");
  EXPECT_EQ(DecodeKeyboardReport(none), "none");
  EXPECT_EQ(DecodeKeyboardReport(cad), "Ctrl+Alt+Delete");
  // 0xFB read as a signed byte is -5.
  const uint8_t m[4] = {1, 5, 0xFB, 0};
  EXPECT_EQ(DecodeMouseReport(m), "buttons 1 dx 5 dy -5 wheel 0");
  // Absolute x and y are little-endian 16-bit values: the bytes 0x00 0x10 give 4096, and 0x00 0x20
  // give 8192.
  const uint8_t a[6] = {0, 0x00, 0x10, 0x00, 0x20, 0};
  EXPECT_EQ(DecodeAbsReport(a), "buttons 0 x 4096 y 8192 wheel 0");
  Bytes b;
  EXPECT_TRUE(ParseHexBytes("0000ffff 0a00", &b));
  EXPECT_EQ(b, (Bytes{0, 0, 0xFF, 0xFF, 0x0A, 0}));
  // Three digits leave half a byte over, and zz is not hexadecimal, so both are refused.
  EXPECT_FALSE(ParseHexBytes("abc", &b));
  EXPECT_FALSE(ParseHexBytes("zz", &b));
}

TEST(IrHidCtl, RequestsAreCheckedBeforeTheBoardSeesThem) {
  const std::pair<const char*, bool> cases[] = {
      {"ir receive 0000ffff0a00", true}, {"ir receive 00 00 ff ff", true}, {"ir receive", false},
      {"ir receive abc", false},         {"ir receive zz", false},         {"ir send 00", false},
      {"hid leds 2", true},              {"hid leds 255", true},           {"hid leds 256", false},
      {"hid leds -1", false},            {"hid leds", false},              {"hid keys 1", false},
  };
  // An empty answer means accepted; streaming the line names the case that failed.
  for (const auto& [line, ok] : cases) EXPECT_EQ(CheckCtlRequest(line).empty(), ok) << line;
  // 242 hex digits are more than the limit of 240 digits, that is 120 bytes.
  EXPECT_FALSE(CheckCtlRequest("ir receive " + std::string(242, 'a')).empty());
}

}  // namespace
}  // namespace boardsim
