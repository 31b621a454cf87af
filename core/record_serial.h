// Hardware-abstraction block of the run-time record: the serial links, the infrared link,
// the USB gadget and the listening descriptors of the relay servers.
#pragma once

#include <cstdint>

// Line settings of one serial link.
struct UART_ATTR_S {
  int32_t enBaud;       // baud-rate index (0 = 300 ... 10 = 115200 ... 14 = 921600)
  int32_t s32DataBits;  // 5..8
  int32_t enParity;     // 0 none, 1 odd, 2 even
  int32_t enStopBits;   // 0 one stop bit, 2 two stop bits
};

// One serial link (port A: RS-232 on device 2; port B: IR controller on device 1).
struct MAIN_UART_S {
  int32_t bInit;
  int32_t s32UartDev;
  int32_t s32Fd;
  uint8_t* pu8CmdBuf;
  uint32_t u32CmdLen;
  uint32_t u32Reserved;
  UART_ATTR_S stAttr;
};

struct MAIN_IR_S {
  int32_t bInit;
  int32_t s32Fd;
  int32_t s32Reserved[4];
};

struct MAIN_USB_S {
  int32_t s32Mode;  // set to 1 by MAIN_Usb_DefConfig
  int32_t s32Fd[3];
  int32_t s32Reserved;
  int32_t s32Last;  // set to 2 by MAIN_Usb_DefConfig
};

struct HAL_ATTR_S {
  MAIN_UART_S stUartA;  // RS-232 control and relay port
  MAIN_UART_S stUartB;  // link to the IR controller
  MAIN_IR_S stIr;
  MAIN_USB_S stUsb;
  int32_t s32UartSrvFd;       // listening descriptors of the relay servers
  int32_t s32UartGuestSrvFd;
  int32_t s32IrSrvFd;
  int32_t s32IrGuestSrvFd;
};
