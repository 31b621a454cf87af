// IR relay, takeover port and CCF conversion (see ir_relay.h).
#include "relay/ir_relay.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "core/log.h"
#include "core/records.h"
#include "relay/ir_send.h"
#include "serial/uart.h"

SOIP2_SERVER_S g_stIrServer;
SOIP2_SERVER_S g_stIrGuestServer;
std::atomic<int32_t> IrGuestMode{0};

namespace {

constexpr uint8_t kIrHead[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr uint8_t kTakeoverHead[4] = {0x00, 0x00, 0xFE, 0xFE};
constexpr uint32_t kTakeoverMin = 7, kTakeoverMax = 2053;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xff);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xff);
}

MAIN_IR_S* Ir() { return &g_stMainServerAttr.stHalAttr.stIr; }

// --- relay (7889) client data: whole controller frames --------------------------------------------

std::mutex s_relayMutex;
std::vector<uint8_t> s_relayBuf;  // bytes not yet sent: a partial frame or header
int64_t s_relaySince = 0;         // when the kept bytes began to wait

// Length of the header at `p` (n bytes available): >0 a valid frame length, 0 a prefix that
// may still become a header, -1 not a header.
int32_t RelayHeaderAt(const uint8_t* p, size_t n) {
  const size_t cmp = n < 4 ? n : 4;
  if (std::memcmp(p, kIrHead, cmp) != 0) return -1;
  if (n < 6) return 0;
  const uint32_t len = Le16(p + 4);
  if (len < 10 || len > IR_FRAME_MAX) return -1;
  return static_cast<int32_t>(len);
}

// Sends what can be sent from the relay buffer; the caller holds s_relayMutex.
void RelayDrain() {
  size_t pos = 0;
  size_t raw = 0;  // start of bytes that belong to no frame
  bool waiting = false;
  while (pos < s_relayBuf.size()) {
    const int32_t h = RelayHeaderAt(s_relayBuf.data() + pos, s_relayBuf.size() - pos);
    if (h < 0) {
      ++pos;
      continue;
    }
    if (pos > raw) MAIN_Ir_SendData(Ir(), s_relayBuf.data() + raw, static_cast<uint32_t>(pos - raw));
    raw = pos;
    if (h == 0 || s_relayBuf.size() - pos < static_cast<size_t>(h)) {
      waiting = true;  // the rest of the header or frame comes with later data
      break;
    }
    MAIN_Ir_SendData(Ir(), s_relayBuf.data() + pos, static_cast<uint32_t>(h));
    pos += static_cast<size_t>(h);
    raw = pos;
  }
  if (!waiting) {
    if (raw < s_relayBuf.size())
      MAIN_Ir_SendData(Ir(), s_relayBuf.data() + raw, static_cast<uint32_t>(s_relayBuf.size() - raw));
    s_relayBuf.clear();
    s_relaySince = 0;
    return;
  }
  if (raw > 0) {
    s_relayBuf.erase(s_relayBuf.begin(), s_relayBuf.begin() + static_cast<long>(raw));
    s_relaySince = 0;
  }
  if (s_relaySince == 0) s_relaySince = NowMs();
}

int32_t RelayWrite(SOIP2_SERVER_S*, const uint8_t* data, uint32_t len) { return Main_IrSend_Func(data, len); }

// Once per relay pass: bytes that wait too long for the rest of their frame are sent as they
// are (a header prefix: after 200 ms) or dropped (a frame cut off: after 2 s).
void RelayPass(SOIP2_SERVER_S*) {
  std::lock_guard<std::mutex> lock(s_relayMutex);
  if (s_relayBuf.empty() || s_relaySince == 0) return;
  const int64_t waited = NowMs() - s_relaySince;
  const int32_t h = RelayHeaderAt(s_relayBuf.data(), s_relayBuf.size());
  if (h == 0 && waited >= 200) {
    MAIN_Ir_SendData(Ir(), s_relayBuf.data(), static_cast<uint32_t>(s_relayBuf.size()));
  } else if (h > 0 && waited >= 2000) {
    MAIN_LOG("[%s]: IR frame of %d bytes incomplete after 2 s (%u bytes), dropped\n", h,
             static_cast<unsigned>(s_relayBuf.size()));
  } else {
    return;
  }
  s_relayBuf.clear();
  s_relaySince = 0;
}

// --- takeover (6753) ------------------------------------------------------------------------------

std::mutex s_guestMutex;
std::vector<uint8_t> s_guestBuf;

void SendTakeoverFrame(const uint8_t* frame, uint32_t len) {
  uint8_t code[IR_CCF_OUT_MAX];
  uint32_t codeLen = 0;
  if (len < kTakeoverMin || len > kTakeoverMax ||
      zlk_ccf_to_itu_code(frame + 6, len - 6, code, sizeof code, &codeLen) != 1) {
    MAIN_LOG("[%s]: [%s]zlk_ccf_to_itu_code err\n", "Main_GuestIrSend_Func");
    return;
  }
  for (const auto& f : Ir_TakeoverFrames(code, codeLen)) MAIN_Ir_SendData(Ir(), f.data(), static_cast<uint32_t>(f.size()));
}

// Parses whole takeover frames from the buffer; the caller holds s_guestMutex.
void GuestDrain() {
  size_t pos = 0;
  while (s_guestBuf.size() - pos >= 7) {
    const uint8_t* p = s_guestBuf.data() + pos;
    const uint32_t len = Le16(p + 4);
    // A length below the header or beyond the largest frame is a bad header: resynchronise.
    if (std::memcmp(p, kTakeoverHead, 4) != 0 || len < 6 || len > kTakeoverMax) {
      ++pos;
      continue;
    }
    if (s_guestBuf.size() - pos < len) break;
    if (len >= kTakeoverMin) SendTakeoverFrame(p, len);
    pos += len;
  }
  s_guestBuf.erase(s_guestBuf.begin(), s_guestBuf.begin() + static_cast<long>(pos));
}

int32_t GuestWrite(SOIP2_SERVER_S*, const uint8_t* data, uint32_t len) { return Main_GuestIrSend_Func(data, len); }

int32_t ReadLink(SOIP2_SERVER_S*, uint8_t* buf, uint32_t size) {
  return UartRecv(g_stMainServerAttr.stHalAttr.stUartB.s32UartDev, buf, size);
}

std::vector<uint8_t> s_returnBuf;  // relay thread only

void ReturnFrame(SOIP2_SERVER_S*, const uint8_t* data, uint32_t len, SOIP2_EMIT_PFN emit, void* ctx) {
  Ir_ReturnFrames(&s_returnBuf, data, len, emit, ctx);
}

}  // namespace

int32_t zlk_ccf_to_itu_code(const uint8_t* ccf, uint32_t ccfLen, uint8_t* out, uint32_t outCap, uint32_t* outLen) {
  if (ccf == nullptr || out == nullptr || outLen == nullptr || ccfLen < 8) return -1;
  const uint32_t w0 = Be16(ccf), w1 = Be16(ccf + 2), once = Be16(ccf + 4), rep = Be16(ccf + 6);
  if (w0 != 0 || w1 < 50 || w1 > 206 || (once == 0 && rep == 0)) return -1;
  const uint32_t n = once + rep;
  // The pairs must be in the payload, and the code must fit the output and its 16-bit field.
  if (8 + 4 * n > ccfLen) return -1;
  const uint32_t d = 10 + 4 * n;
  if (d > outCap || d > IR_CCF_OUT_MAX) return -1;
  const float x = static_cast<float>(static_cast<double>(w1) * 241246.0 / 1000000.0);
  const uint32_t f = static_cast<uint32_t>(1000000.0 / static_cast<double>(x));
  std::memcpy(out, kIrHead, 4);
  PutLe16(out + 4, d);
  PutLe16(out + 6, 12888000u / (8u * f));
  out[8] = 0xEC;
  out[9] = 0x40;
  for (uint32_t i = 0; i < 2 * n; ++i) {
    const uint32_t word = Be16(ccf + 8 + 2 * i);
    double units = static_cast<double>(word) * static_cast<double>(x) / 5.2 + 0.5;
    // Durations beyond the 14-bit field are held at its maximum (about 85 ms).
    uint32_t u = units >= 0x3FFF ? 0x3FFFu : static_cast<uint32_t>(units);
    if (i % 2 == 1) u |= 0x4000;
    PutLe16(out + 10 + 2 * i, u);
  }
  *outLen = d;
  return 1;
}

std::vector<std::vector<uint8_t>> Ir_TakeoverFrames(const uint8_t* code, uint32_t d) {
  std::vector<std::vector<uint8_t>> frames;
  if (code == nullptr || d < 10) return frames;
  const uint8_t trailer[2] = {0x01, 0xC0};
  if (d <= IR_SPLIT_ABOVE) {
    std::vector<uint8_t> f(code, code + d);
    PutLe16(f.data() + 4, d + 2);
    f.insert(f.end(), trailer, trailer + 2);
    frames.push_back(std::move(f));
    return frames;
  }
  const uint32_t m = ((d - 10) / 8) * 4;
  auto half = [&](const uint8_t* bursts, uint32_t count) {
    std::vector<uint8_t> f(code, code + 10);
    PutLe16(f.data() + 4, count + 12);
    f[8] = 0;
    f[9] = 0;
    f.insert(f.end(), bursts, bursts + count);
    f.insert(f.end(), trailer, trailer + 2);
    frames.push_back(std::move(f));
  };
  half(code + 10, m);
  half(code + 10 + m, d - 10 - m);
  return frames;
}

int32_t Main_IrSend_Func(const uint8_t* data, uint32_t len) {
  if (data == nullptr || len == 0) return 0;
  // A full send queue holds the client back (TCP flow control) instead of losing its codes.
  if (!MAIN_Ir_QueueRoom(len + IR_FRAME_MAX)) {
    usleep(10 * 1000);  // the relay tries again on its next pass: no busy spin meanwhile
    return 0;
  }
  std::lock_guard<std::mutex> lock(s_relayMutex);
  uint32_t taken = 0;
  while (taken < len) {
    const uint32_t room = IR_FRAME_MAX * 2 - static_cast<uint32_t>(s_relayBuf.size());
    const uint32_t n = std::min(room, len - taken);
    s_relayBuf.insert(s_relayBuf.end(), data + taken, data + taken + n);
    taken += n;
    RelayDrain();
  }
  return static_cast<int32_t>(taken);
}

int32_t Main_GuestIrSend_Func(const uint8_t* data, uint32_t len) {
  if (data == nullptr || len == 0) return 0;
  if (!MAIN_Ir_QueueRoom(2 * IR_CCF_OUT_MAX)) {
    usleep(10 * 1000);
    return 0;
  }
  std::lock_guard<std::mutex> lock(s_guestMutex);
  uint32_t taken = 0;
  while (taken < len) {
    // Bounded appends: the buffer holds the largest frame; what does not fit waits for the next
    // round after whole frames have left.
    const uint32_t room = IR_GUEST_BUF - static_cast<uint32_t>(s_guestBuf.size());
    const uint32_t n = std::min(room, len - taken);
    s_guestBuf.insert(s_guestBuf.end(), data + taken, data + taken + n);
    taken += n;
    GuestDrain();
  }
  return static_cast<int32_t>(taken);
}

int32_t Main_Protocolserver_onrecvIrData(void*, const uint8_t* data, uint32_t len) {
  MAIN_Ir_SendData(Ir(), data, len);
  return 0;
}

int32_t Main_IrProtocolSink(const uint8_t* data, uint32_t len) { return MAIN_Ir_SendData(Ir(), data, len); }

void Main_Ir_ResetBuffers() {
  {
    std::lock_guard<std::mutex> lock(s_relayMutex);
    s_relayBuf.clear();
    s_relaySince = 0;
  }
  std::lock_guard<std::mutex> lock(s_guestMutex);
  s_guestBuf.clear();
}

void Ir_ReturnFrames(std::vector<uint8_t>* buf, const uint8_t* data, uint32_t len,
                     void (*emit)(void* ctx, const uint8_t* d, uint32_t n), void* ctx) {
  if (buf->size() + len > IR_RETURN_BUF) {
    // No frame ever completed in a full buffer: pass it on as it is rather than overflow.
    if (!buf->empty()) emit(ctx, buf->data(), static_cast<uint32_t>(buf->size()));
    buf->clear();
    if (len > IR_RETURN_BUF) {
      emit(ctx, data, len);
      return;
    }
  }
  buf->insert(buf->end(), data, data + len);
  for (;;) {
    const size_t n = buf->size();
    if (n < 7) return;
    size_t pos = 0;
    bool found = false;
    for (; pos + 6 <= n; ++pos) {
      if (std::memcmp(buf->data() + pos, kIrHead, 4) == 0) {
        found = true;
        break;
      }
    }
    if (!found) return;
    size_t flen = Le16(buf->data() + pos + 4);
    if (flen < 6) flen = 6;
    if (pos + flen > n) return;
    if ((*buf)[n - 2] == 0x48 && (*buf)[n - 1] == 0xC4) {
      emit(ctx, buf->data(), static_cast<uint32_t>(n));
      buf->clear();
      return;
    }
    emit(ctx, buf->data(), static_cast<uint32_t>(pos + flen));
    buf->erase(buf->begin(), buf->begin() + static_cast<long>(pos + flen));
  }
}

int32_t MAIN_IrTcpServer_Start(int32_t* pFd) {
  SOIP2_SERVER_S* s = &g_stIrServer;
  s->pfnRead = ReadLink;
  s->pfnWrite = RelayWrite;
  s->pfnFrame = ReturnFrame;
  s->pfnPass = RelayPass;
  s->pbGuest = &IrGuestMode;
  return Soip2_StartRelay(s, SOIP2_TYPE_IR, pFd, IR_RELAY_PORT, false);
}

int32_t MAIN_IrGuestTcpServer_Start(int32_t* pFd) {
  SOIP2_SERVER_S* s = &g_stIrGuestServer;
  s->pfnWrite = GuestWrite;
  s->pbGuest = &IrGuestMode;
  {
    std::lock_guard<std::mutex> lock(s_guestMutex);
    s_guestBuf.clear();
    s_guestBuf.reserve(IR_GUEST_BUF);
  }
  return Soip2_StartRelay(s, SOIP2_TYPE_IR, pFd, IR_GUEST_PORT, true);
}
