// Feeds arbitrary bytes, cut into arbitrary chunks, through the framings a LAN client speaks to
// the relays: the framed command server's "$", type, 16-bit length (TCP 5888); keyboard/mouse
// frames 00 00 FE FE (TCP 7890); IR relay data with controller frames 00 00 FF FF (TCP 7889);
// Pronto CCF takeover frames 00 00 FE FE (TCP 6753); the IR controller's output on its way back
// to the clients; and the snapshot request (UDP 6888). The first byte picks the path and the
// chunk size.
//
// Build as fuzz/README.md says, then: build-fuzz/relay_frames_fuzz -max_total_time=60 -max_len=8192
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "relay/ir_relay.h"
#include "relay/tcp_server.h"
#include "relay/udp_snap.h"
#include "relay/usb_kvm.h"

namespace {

int32_t Message(int32_t, int32_t, const uint8_t* data, uint32_t len) {
  if (len > TCPSERVER_MAX_PAYLOAD) std::abort();
  // Touch both ends so ASan sees a payload that is not inside the buffer.
  if (len > 0 && (data[0] ^ data[len - 1]) == 0x100) std::abort();
  return 0;
}

// Whole frames, or what a full buffer held when no frame completed in it: never empty.
void Returned(void*, const uint8_t* d, uint32_t n) {
  if (n == 0 || (d[0] ^ d[n - 1]) == 0x100) std::abort();
}

bool NaiveRequest(const uint8_t* data, std::size_t size) {
  static const char kText[] = "ss get snap!";
  const std::size_t n = sizeof kText - 1;
  for (std::size_t i = 0; i + n <= size; ++i)
    if (std::memcmp(data + i, kText, n) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const int devnull = [] {
    g_bFileDebugOn.store(-1);  // the relays' log lines are not the point here
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
  }();
  if (size < 1) return 0;
  const uint8_t path = data[0] % 6;
  const std::size_t step = 1 + (data[0] >> 3) * 97 % 4100;
  ++data;
  --size;
  switch (path) {
    case 0: {  // 5888
      std::vector<uint8_t> buf;
      for (std::size_t off = 0; off < size; off += step) {
        const std::size_t n = size - off < step ? size - off : step;
        buf.insert(buf.end(), data + off, data + off + n);
        Tcpserver_TakeMessages(buf, 3, Message);
        if (!buf.empty() && (buf[0] != '$' || buf.size() >= 4 + TCPSERVER_MAX_PAYLOAD)) std::abort();
      }
      break;
    }
    case 1:  // 7890
      Usb_ResetState();
      for (std::size_t off = 0; off < size; off += step) {
        const std::size_t n = size - off < step ? size - off : step;
        Main_WriteToUSBKVM(devnull, devnull, devnull, data + off, static_cast<uint32_t>(n));
      }
      Usb_ReleaseAll(devnull, devnull, devnull);
      break;
    case 2:  // 7889
    case 3:  // 6753
      Main_Ir_ResetBuffers();
      for (std::size_t off = 0; off < size; off += step) {
        const uint32_t n = static_cast<uint32_t>(size - off < step ? size - off : step);
        const int32_t took = path == 2 ? Main_IrSend_Func(data + off, n) : Main_GuestIrSend_Func(data + off, n);
        if (took != static_cast<int32_t>(n)) std::abort();  // nothing queued here: all is taken
      }
      break;
    case 4: {  // controller output back to the IR clients
      std::vector<uint8_t> buf;
      for (std::size_t off = 0; off < size; off += step) {
        const uint32_t n = static_cast<uint32_t>(size - off < step ? size - off : step);
        Ir_ReturnFrames(&buf, data + off, n, Returned, nullptr);
        if (buf.size() > IR_RETURN_BUF) std::abort();
      }
      // The CCF conversion on its own, with an output just big enough or one byte short.
      uint8_t out[IR_CCF_OUT_MAX];
      uint32_t outLen = 0;
      if (zlk_ccf_to_itu_code(data, static_cast<uint32_t>(size), out, sizeof out, &outLen) == 1) {
        if (outLen > sizeof out || outLen < 10) std::abort();
        for (const auto& f : Ir_TakeoverFrames(out, outLen))
          if (f.size() < 12 || f.size() > outLen + 4) std::abort();
      }
      break;
    }
    default:  // UDP 6888: one datagram of at most the receive buffer
      if (size <= UDP_SNAP_RECV_MAX && Snap_IsRequest(data, static_cast<uint32_t>(size)) != NaiveRequest(data, size))
        std::abort();
      break;
  }
  return 0;
}
