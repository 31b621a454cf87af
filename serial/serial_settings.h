// The RS-232 port's settings: the stored ones (stSerialAttr) and the line settings the port is
// opened with (stUartA.stAttr). Start-up, the control protocol and the web change them through
// the one correction and the one setter here.
#pragma once

#include <cstdint>

struct SERIAL_ATTR_S;
struct UART_ATTR_S;

// Baud rate to the serial driver's speed index; -1 for a rate without an index.
int32_t MAIN_BaudToIndex(uint32_t baud);

// Stored parity: 0 none, 1 odd, 2 even. The control protocol and the web number 1 and 2 the
// other way round; this converts either way (other values pass unchanged).
uint32_t MAIN_Serial_ParitySwap(uint32_t parity);
bool MAIN_Serial_ParityValid(uint32_t stored);

// The corrections the device makes to stored RS-232 settings (a rate without an index: 115200;
// data bits outside 5-8: 8; stop bits other than 2: 1; a parity the port does not know: none)
// and the port attributes they give.
void MAIN_Serial_Correct(SERIAL_ATTR_S& ser, UART_ATTR_S& attr);

// Start-up: corrects the stored settings as above and gives port A the attributes they give
// (the one writer of the stored settings besides MAIN_Serial_Set and the settings file).
void MAIN_Serial_CorrectStored();

enum { MAIN_SERIAL_UNCHANGED = 0, MAIN_SERIAL_CHANGED = 1, MAIN_SERIAL_REFUSED = -1 };
// Makes `want` (stored coding) the RS-232 settings: a parity outside 0-2 is refused and nothing
// is stored; the rest is corrected as above. When the stored settings or the port's attributes
// change, both are stored (whole words: the relay thread compares them to reopen the port) and
// a deferred save is requested.
int32_t MAIN_Serial_Set(const SERIAL_ATTR_S& want);
