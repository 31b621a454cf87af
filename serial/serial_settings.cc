// The RS-232 settings: one correction, one setter.
#include "serial/serial_settings.h"

#include <cstring>

#include "config/config.h"
#include "core/log.h"
#include "core/records.h"

namespace {

// The position here is the speed index handed to the driver, which takes the termios speed at the
// same position from its own list, so both lists must keep this order.
constexpr uint32_t kBaudTable[] = {300,   600,   1200,   1800,   2400,   4800,   9600,   19200,
                                   38400, 57600, 115200, 230400, 460800, 576000, 921600};
constexpr uint32_t kDefaultBaud = 115200;
constexpr uint32_t kDefaultDataBits = 8;

}  // namespace

// This is a linear search: 19200 gives 7, and 14400 gives -1.
int32_t MAIN_BaudToIndex(uint32_t baud) {
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof kBaudTable / sizeof kBaudTable[0]); ++i) {
    if (kBaudTable[i] == baud) return i;
  }
  return -1;
}

// Applying it twice gives back the input.
uint32_t MAIN_Serial_ParitySwap(uint32_t parity) {
  if (parity == 1) return 2;
  if (parity == 2) return 1;
  return parity;
}

bool MAIN_Serial_ParityValid(uint32_t stored) { return stored <= 2; }

void MAIN_Serial_Correct(SERIAL_ATTR_S& ser, UART_ATTR_S& attr) {
  int32_t baud = MAIN_BaudToIndex(ser.u32Baudrate);
  if (baud < 0) {
    ser.u32Baudrate = kDefaultBaud;
    baud = MAIN_BaudToIndex(kDefaultBaud);
  }
  if (ser.u32Databits < 5 || ser.u32Databits > 8) ser.u32Databits = kDefaultDataBits;
  if (!MAIN_Serial_ParityValid(ser.u32Parity)) ser.u32Parity = 0;
  // A stored 2 gives port code 2. Any other stored value becomes 1 with port code 0, the driver's
  // one-stop-bit code.
  int32_t stop = 0;
  if (ser.u32Stopbits == 2) {
    stop = 2;
  } else {
    ser.u32Stopbits = 1;
  }
  // Every port field is overwritten. For example, stored {921600, 4, 0, 3} becomes {921600, 8, 0,
  // 1} with port {14, 8, 0, 0}.
  attr.enBaud = baud;
  attr.s32DataBits = static_cast<int32_t>(ser.u32Databits);
  attr.enParity = static_cast<int32_t>(ser.u32Parity);
  attr.enStopBits = stop;
}

namespace {
// Stores `want` corrected and the port attributes it gives, whole words; false when both were
// so already.
bool StoreCorrected(const SERIAL_ATTR_S& want) {
  SERIAL_ATTR_S& cfg = g_stConfigAttr.stSerialAttr;
  UART_ATTR_S& port = g_stMainServerAttr.stHalAttr.stUartA.stAttr;
  SERIAL_ATTR_S oldCfg;
  UART_ATTR_S oldPort;
  MAIN_CopyWords(oldCfg, cfg);
  MAIN_CopyWords(oldPort, port);
  SERIAL_ATTR_S n = want;
  UART_ATTR_S a = oldPort;
  MAIN_Serial_Correct(n, a);
  // When both records already match, nothing is stored, so MAIN_Serial_Set reports UNCHANGED and
  // requests no save.
  if (std::memcmp(&oldCfg, &n, sizeof n) == 0 && std::memcmp(&oldPort, &a, sizeof a) == 0) return false;
  MAIN_StoreWords(cfg, n);
  MAIN_StoreWords(port, a);
  return true;
}
}  // namespace

void MAIN_Serial_CorrectStored() {
  SERIAL_ATTR_S stored;
  MAIN_CopyWords(stored, g_stConfigAttr.stSerialAttr);
  StoreCorrected(stored);
}

int32_t MAIN_Serial_Set(const SERIAL_ATTR_S& want) {
  // Parity is checked before correction because MAIN_Serial_Correct would quietly turn an unknown
  // parity into none.
  if (!MAIN_Serial_ParityValid(want.u32Parity)) {
    MAIN_LOG("[%s]: serial parity %u refused\n", want.u32Parity);
    return MAIN_SERIAL_REFUSED;
  }
  if (!StoreCorrected(want)) return MAIN_SERIAL_UNCHANGED;
  // The RS-232 relay reopens the port as soon as its applied settings differ from these.
  MAIN_LOG("[%s]: [%s]update config and restart uart\n", __func__);
  // A failed save is only logged; the new settings stay in memory and CHANGED is still returned.
  if (MAIN_CONFIG_Update() != 0) MAIN_LOG("[%s]: MAIN_CONFIG_Update failed!\n");
  return MAIN_SERIAL_CHANGED;
}
