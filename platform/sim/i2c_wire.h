// Wire format of the virtual board's I2C buses.
//
// boardsim serves every bus "/dev/i2c-N" as a Unix stream socket under the board root. A client
// sends fixed 8-byte requests and receives one fixed 4-byte reply per request, in order:
//
//   request: magic 0xC2, op (1 read, 2 write), 7-bit slave address, register, value (write;
//            0 for a read), sequence number, 2 reserved bytes (0)
//   reply:   magic 0xC2, status (0 acknowledged, 1 no acknowledge: no chip at that address or
//            register refused, 2 malformed request), value (the byte read; 0 otherwise),
//            the request's sequence number
//
// The server echoes each request's sequence number in its reply. A client that gave up on a
// slow reply (a time-out) numbers its next request differently and passes over the late
// reply when it arrives, so one time-out never shifts the replies of later requests.
//
// A malformed request is answered with status 2 and the server closes the connection.
#pragma once

#include <cstdint>

namespace platform::i2cwire {

constexpr uint8_t MAGIC = 0xC2;

enum : uint8_t { OP_READ = 1, OP_WRITE = 2 };
enum : uint8_t { STATUS_ACK = 0, STATUS_NAK = 1, STATUS_BAD = 2 };

struct Request {
  uint8_t u8Magic;
  uint8_t u8Op;
  uint8_t u8Addr;
  uint8_t u8Reg;
  uint8_t u8Value;
  uint8_t u8Seq;
  uint8_t au8Reserved[2];
};

struct Reply {
  uint8_t u8Magic;
  uint8_t u8Status;
  uint8_t u8Value;
  uint8_t u8Seq;
};

static_assert(sizeof(Request) == 8 && sizeof(Reply) == 4, "fixed wire sizes");

}  // namespace platform::i2cwire
