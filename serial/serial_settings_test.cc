// The RS-232 settings: the start-up correction and the one setter of the control protocol and
// the web.
#include "serial/serial_settings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/records.h"
#include "support/test_support.h"

namespace {

class SerialSettings : public ::testing::Test {
 protected:
  // Each test starts from 9600 8 even 1, whose port attributes are {6, 8, 2, 0}.
  void SetUp() override {
    g_stConfigAttr.stSerialAttr = {9600, 8, 2, 1};
    MAIN_Serial_Correct(g_stConfigAttr.stSerialAttr, g_stMainServerAttr.stHalAttr.stUartA.stAttr);
  }
  testsupport::TempBoardRoot root_;
};

TEST_F(SerialSettings, StoredValuesThePortCannotTakeAreCorrected) {
  struct Case {
    SERIAL_ATTR_S stored, corrected;
    UART_ATTR_S port;
  };
  // In the second case, 250000 has no index and becomes 115200 (index 10), 9 data bits become 8,
  // and odd parity and 2 stop bits stay.
  const Case cases[] = {
      {{9600, 8, 2, 1}, {9600, 8, 2, 1}, {6, 8, 2, 0}},
      {{250000, 9, 1, 2}, {115200, 8, 1, 2}, {10, 8, 1, 2}},
      {{921600, 4, 0, 3}, {921600, 8, 0, 1}, {14, 8, 0, 0}},
      {{300, 5, 77, 0}, {300, 5, 0, 1}, {0, 5, 0, 0}},  // a stored parity 77 starts as none
  };
  // The corrected record and the port attributes are compared byte for byte, and the baud rate
  // labels a failing case.
  for (const Case& c : cases) {
    SERIAL_ATTR_S s = c.stored;
    UART_ATTR_S a{};
    MAIN_Serial_Correct(s, a);
    EXPECT_EQ(std::memcmp(&s, &c.corrected, sizeof s), 0) << c.stored.u32Baudrate;
    EXPECT_EQ(std::memcmp(&a, &c.port, sizeof a), 0) << c.stored.u32Baudrate;
  }
}

TEST_F(SerialSettings, AParityThePortDoesNotKnowIsRefusedAndNothingIsStored) {
  const SERIAL_ATTR_S before = g_stConfigAttr.stSerialAttr;
  const UART_ATTR_S port = g_stMainServerAttr.stHalAttr.stUartA.stAttr;
  // The values include the largest uint32. Each refusal must leave both records exactly as SetUp
  // left them.
  for (uint32_t parity : {3u, 9u, 77u, 0xFFFFFFFFu}) {
    EXPECT_EQ(MAIN_Serial_Set({115200, 7, parity, 2}), MAIN_SERIAL_REFUSED) << parity;
    EXPECT_EQ(std::memcmp(&before, &g_stConfigAttr.stSerialAttr, sizeof before), 0) << parity;
    EXPECT_EQ(std::memcmp(&port, &g_stMainServerAttr.stHalAttr.stUartA.stAttr, sizeof port), 0) << parity;
  }
  // 19200 is index 7, and the odd parity 1 reaches the port in the same coding.
  EXPECT_EQ(MAIN_Serial_Set({19200, 7, 1, 2}), MAIN_SERIAL_CHANGED);
  EXPECT_EQ(g_stMainServerAttr.stHalAttr.stUartA.stAttr.enParity, 1);
  EXPECT_EQ(g_stMainServerAttr.stHalAttr.stUartA.stAttr.enBaud, 7);
  // The same values again change neither record, so the call returns before any save request.
  EXPECT_EQ(MAIN_Serial_Set({19200, 7, 1, 2}), MAIN_SERIAL_UNCHANGED);
  // Corrections still apply to the other fields.
  EXPECT_EQ(MAIN_Serial_Set({14400, 9, 0, 5}), MAIN_SERIAL_CHANGED);
  EXPECT_EQ(g_stConfigAttr.stSerialAttr.u32Baudrate, 115200u);
  EXPECT_EQ(g_stConfigAttr.stSerialAttr.u32Databits, 8u);
  EXPECT_EQ(g_stConfigAttr.stSerialAttr.u32Stopbits, 1u);
  EXPECT_EQ(MAIN_Serial_ParitySwap(1), 2u);
  EXPECT_EQ(MAIN_Serial_ParitySwap(2), 1u);
  EXPECT_EQ(MAIN_Serial_ParitySwap(0), 0u);
}

}  // namespace
