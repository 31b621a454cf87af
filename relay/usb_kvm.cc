// USB keyboard and mouse relay (see usb_kvm.h).
#include "relay/usb_kvm.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/records.h"
#include "platform/board_root.h"

SOIP2_SERVER_S g_stKvmServer;
// Drop mode: set when a gadget write fails, cleared by MAIN_Usb_SkipTick on its third consecutive
// call or by Usb_ResetState. While set, reports are not written.
std::atomic<int32_t> bUsbSkip{0};
// Set on a keyboard write failure and consumed by KvmPass, which then releases every key and
// button.
std::atomic<int32_t> g_keyboard_fail_flag{0};

namespace {

// Marker that opens every frame, both received from clients and broadcast back to them.
constexpr uint8_t kHead[4] = {0x00, 0x00, 0xFE, 0xFE};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts calls and sums `n` over a 2 s window, logs the totals with the latest `v` and starts a
// new window. since == 0 means no window has started yet.
struct Stat {
  const char* what;
  int times = 0, sum = 0;
  int64_t since = 0;
  void Add(int n, int v) {
    ++times;
    sum += n;
    const int64_t now = NowMs();
    if (since == 0) since = now;
    if (now - since >= 2000) {
      MAIN_LOG("[%s]: [%s] %dsec %dtimes,sum %d:%s %d\n", "WriteToUSBKVM", 2, times, sum, what, v);
      times = sum = 0;
      since = now;
    }
  }
};

std::mutex s_m;  // relay thread and tests; never held across anything but a 10 ms gadget write
// Reassembly buffer for frames split across reads. It is only touched under s_m and never exceeds
// USB_REASM_BUF.
std::vector<uint8_t> s_buf;
Stat s_stWrite{"tcp write sc"}, s_stSkip{"no usb connect pc,skip"}, s_stMouse{"tcp write mouse sc"},
    s_stAbs{"tcp write absmouse sc"};
// The last report of each kind dropped in drop mode: sent when writing resumes, so a key or a
// button released meanwhile does not stay held on the host.
bool s_pendKbd = false, s_pendMouse = false;
// The pending keyboard report (8 bytes) and the first 4 bytes of the pending mouse report.
uint8_t s_kbd[8], s_mouse[4];
// -1 means no LED byte has been read yet, so the first one is always broadcast and new clients get
// nothing until then.
int32_t s_ledLast = -1;  // keyboard LED byte last broadcast
std::atomic<int32_t> s_skipTicks{0};  // supervision loop only
// Time in ms before which KvmPass does not retry opening absent gadgets.
int64_t s_nextOpen = 0;
// Set while the relay retries absent gadgets: the first failure was logged, the retries are not.
std::atomic<bool> s_quietOpen{false};

// Writes a whole report with 10 ms writability waits (up to 6 attempts). 0 or -1 (errno set).
int32_t WriteReport(int32_t fd, const uint8_t* d, uint32_t n) {
  // A partial write counts as failure (EIO). EAGAIN or EINTR waits up to 10 ms for the gadget to
  // become writable, and a wait that times out fails with ETIMEDOUT. After 6 attempts -1 is
  // returned with errno from the last failure.
  for (int attempt = 0; attempt < 6; ++attempt) {
    const ssize_t w = write(fd, d, n);
    if (w == static_cast<ssize_t>(n)) return 0;
    if (w >= 0) {
      errno = EIO;
      return -1;
    }
    if (errno != EAGAIN && errno != EINTR) return -1;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 10) == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  return -1;
}

// Declared ahead because FlushPending replays reports through WriteLocked.
int32_t WriteLocked(int32_t kbdFd, int32_t mouseFd, int32_t absFd, const uint8_t* m, uint32_t len);

// Runs under s_m before new data is handled, and does nothing in drop mode. Replaying the keyboard
// report can fail and turn drop mode back on; the mouse check therefore re-reads bUsbSkip and
// leaves the mouse report pending.
void FlushPending(int32_t kbdFd, int32_t mouseFd, int32_t absFd) {
  if (bUsbSkip.load() != 0) return;
  if (s_pendKbd) {
    s_pendKbd = false;
    uint8_t msg[9];
    std::memcpy(msg, s_kbd, 8);
    msg[8] = 'K';
    WriteLocked(kbdFd, mouseFd, absFd, msg, sizeof msg);
  }
  if (s_pendMouse && bUsbSkip.load() == 0) {
    s_pendMouse = false;
    // Only the buttons are replayed; motion is zeroed so the pointer does not jump.
    uint8_t msg[9] = {s_mouse[0], 0, 0, 0, 0, 0, 0, 0, 'B'};  // buttons as they were, no motion
    WriteLocked(kbdFd, mouseFd, absFd, msg, sizeof msg);
  }
}

// A message is the report followed by its type at byte 8. The caller holds s_m. Every call, even a
// short one, is counted in s_stWrite.
int32_t WriteLocked(int32_t kbdFd, int32_t mouseFd, int32_t absFd, const uint8_t* m, uint32_t len) {
  s_stWrite.Add(static_cast<int>(len), static_cast<int>(len));
  if (len < 9) return 0;  // shorter than the report and type fields: not written
  const uint8_t type = m[8];
  // In drop mode only the latest keyboard report and the latest mouse buttons are kept for replay.
  // Absolute-mouse ('m') reports are lost.
  if (bUsbSkip.load() != 0) {
    s_stSkip.Add(1, static_cast<int>(len));
    if (type == 'K') {
      std::memcpy(s_kbd, m, 8);
      s_pendKbd = true;
    } else if (type == 'B' || type == 'M') {
      std::memcpy(s_mouse, m, 4);
      s_pendMouse = true;
    }
    return 0;
  }
  switch (type) {
    case 'K':
      // An unopened gadget silently drops the report.
      if (kbdFd < 0) return 0;
      // On failure the report is kept for replay, KvmPass is asked to release everything, drop
      // mode starts and -1 is returned.
      if (WriteReport(kbdFd, m, 8) != 0) {
        MAIN_LOG("[%s]: host keyboard write failed! (%s)\n", std::strerror(errno));
        std::memcpy(s_kbd, m, 8);
        s_pendKbd = true;
        g_keyboard_fail_flag.store(1);
        bUsbSkip.store(1);
        return -1;
      }
      return 0;
    case 'B':
    case 'M':
      if (mouseFd < 0) return 0;
      if (WriteReport(mouseFd, m, 4) != 0) {
        MAIN_LOG("[%s]: host mouse write failed! (%s)\n", std::strerror(errno));
        std::memcpy(s_mouse, m, 4);
        s_pendMouse = true;
        bUsbSkip.store(1);
        return -1;
      }
      s_stMouse.Add(4, mouseFd);
      return 0;
    case 'm':
      if (absFd < 0) return 0;
      // An absolute-mouse failure also starts drop mode, but it returns 0 and keeps nothing for
      // replay.
      if (WriteReport(absFd, m, 6) != 0) {
        MAIN_LOG("[%s]: [%s,%d]err host mouse write failed! (%s)", "WriteToUSBKVM", __LINE__, std::strerror(errno));
        bUsbSkip.store(1);
        return 0;
      }
      s_stAbs.Add(6, absFd);
      return 0;
    default:
      return 0;  // unknown type: dropped
  }
}

MAIN_USB_S* Usb() { return &g_stMainServerAttr.stHalAttr.stUsb; }

// EAGAIN and EINTR mean "nothing yet" and return 0. Any other read error returns -1.
int32_t KvmRead(SOIP2_SERVER_S* s, uint8_t* buf, uint32_t size) {
  const int fd = *s->pFd;
  const ssize_t n = read(fd, buf, size);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (n < 0) return -1;
  return static_cast<int32_t>(n);
}

// Every byte is handed to the reassembler and the full length is reported as taken, whatever
// reached the gadgets.
int32_t KvmWrite(SOIP2_SERVER_S* s, const uint8_t* data, uint32_t len) {
  Main_WriteToUSBKVM(*s->pFd, *s->pFd2, *s->pFd3, data, len);
  return static_cast<int32_t>(len);
}

// The first byte read from the keyboard gadget is the LED state: broadcast when it changed.
void KvmFrame(SOIP2_SERVER_S*, const uint8_t* data, uint32_t len, SOIP2_EMIT_PFN emit, void* ctx) {
  if (len == 0) return;
  std::lock_guard<std::mutex> lock(s_m);
  if (data[0] == s_ledLast) return;
  s_ledLast = data[0];
  const uint8_t frame[7] = {0x00, 0x00, 0xFE, 0xFE, 0x07, 0x00, data[0]};
  emit(ctx, frame, sizeof frame);
}

// The LED value is copied under the lock and emitted after releasing it. It is sent as a single
// bare byte, not a framed message.
void KvmNewClient(SOIP2_SERVER_S*, SOIP2_EMIT_PFN emit, void* ctx) {
  int32_t led;
  {
    std::lock_guard<std::mutex> lock(s_m);
    led = s_ledLast;
  }
  if (led >= 0) {
    const uint8_t b = static_cast<uint8_t>(led);
    emit(ctx, &b, 1);
  }
}

// A departing client's held keys and buttons are released on the host. In drop mode these become
// the pending reports, replayed once writing resumes.
void KvmClientGone(SOIP2_SERVER_S* s) {
  MAIN_LOG("[%s]: stop keyboard,2\n");
  Usb_ReleaseAll(*s->pFd, *s->pFd2, *s->pFd3);
}

// The order is: release everything after a keyboard failure, replay pending reports, then retry
// opening absent gadgets.
void KvmPass(SOIP2_SERVER_S* s) {
  if (g_keyboard_fail_flag.exchange(0) != 0) {
    MAIN_LOG("[%s]: stop keyboard,1\n");
    Usb_ReleaseAll(*s->pFd, *s->pFd2, *s->pFd3);
  }
  {
    std::lock_guard<std::mutex> lock(s_m);
    FlushPending(*s->pFd, *s->pFd2, *s->pFd3);
  }
  // A gadget that was absent (no host function yet) is tried again once a second.
  const MAIN_USB_S* u = Usb();
  // At most once a second. s_quietOpen suppresses the open-failure logs during the retry, and
  // MAIN_Usb_Init opens only the slots still at -1.
  if ((u->s32Fd[0] < 0 || u->s32Fd[1] < 0 || u->s32Fd[2] < 0) && NowMs() >= s_nextOpen) {
    s_nextOpen = NowMs() + 1000;
    s_quietOpen.store(true);
    if (MAIN_Usb_Init(Usb()) == 0) MAIN_LOG("[%s]: USB gadgets open\n");
    s_quietOpen.store(false);
  }
}

}  // namespace

// Indices 0 to 2 map to /dev/hidg0 to /dev/hidg2 under the board root. O_NONBLOCK makes a busy
// gadget return EAGAIN, which WriteReport waits on.
int32_t UsbOpen(int32_t s32UsbDev) {
  if (s32UsbDev < 0 || s32UsbDev >= 3) {
    MAIN_LOG("[%s]: s32UsbDev(%d) failed!\n", s32UsbDev);
    return -1;
  }
  char path[32];
  std::snprintf(path, sizeof path, "/dev/hidg%d", s32UsbDev);
  const int fd = open(platform::BoardPath(path).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (!s_quietOpen.load()) MAIN_LOG("[%s]: open %s dev\n", path);
    return -1;
  }
  MAIN_LOG("[%s]: [%s]CommOpen Successful %s\n", "UsbOpen", path);
  return fd;
}

int32_t UsbClose(int32_t* pFd) {
  if (pFd == nullptr) return -1;
  // The slot is swapped to -1 before closing, so a second call on the same slot closes nothing.
  const int32_t fd = std::atomic_ref<int32_t>(*pFd).exchange(-1);
  if (fd >= 0) close(fd);
  return 0;
}

// Open slots are skipped. The first slot that fails to open stops the loop: earlier slots stay
// open and later ones are not tried.
int32_t MAIN_Usb_Init(MAIN_USB_S* pstUsb) {
  if (pstUsb == nullptr) return -1;
  for (int i = 0; i < 3; ++i) {
    if (pstUsb->s32Fd[i] >= 0) continue;
    const int32_t fd = UsbOpen(i);
    if (fd < 0) {
      if (s_quietOpen.load()) return -1;
      if (i == 0) MAIN_LOG("[%s]: Keyboard open failed!\n");
      if (i == 1) MAIN_LOG("[%s]: Mouse open failed!\n");
      if (i == 2) MAIN_LOG("[%s]: Mouse Abs open failed!\n");
      return -1;
    }
    std::atomic_ref<int32_t>(pstUsb->s32Fd[i]).store(fd);
  }
  return 0;
}

int32_t MAIN_Usb_DeInit(MAIN_USB_S* pstUsb) {
  if (pstUsb == nullptr) return -1;
  for (int i = 0; i < 3; ++i) UsbClose(&pstUsb->s32Fd[i]);
  return 0;
}

// A frame is the marker, a little-endian 16-bit length covering the whole frame including its
// 6-byte header, then the message. A keyboard frame is 15 bytes: 00 00 FE FE 0F 00, eight report
// bytes and 'K'. At least 7 buffered bytes are needed before a header is examined.
int32_t Main_WriteToUSBKVM(int32_t kbdFd, int32_t mouseFd, int32_t absFd, const uint8_t* data, uint32_t len) {
  if (data == nullptr) return 0;
  std::lock_guard<std::mutex> lock(s_m);
  FlushPending(kbdFd, mouseFd, absFd);
  uint32_t taken = 0;
  while (taken < len) {
    // Bounded append: a chunk larger than the free space is taken in parts.
    const uint32_t n = std::min<uint32_t>(USB_REASM_BUF - static_cast<uint32_t>(s_buf.size()), len - taken);
    s_buf.insert(s_buf.end(), data + taken, data + taken + n);
    taken += n;
    size_t pos = 0;
    while (s_buf.size() - pos >= 7) {
      const uint8_t* p = s_buf.data() + pos;
      const uint32_t flen = static_cast<uint32_t>(p[4] | (p[5] << 8));
      // A length below the header or above the buffer is a bad header: resynchronise.
      if (std::memcmp(p, kHead, 4) != 0 || flen < 6 || flen > USB_REASM_BUF) {
        ++pos;
        continue;
      }
      // An incomplete frame stays in s_buf for the next call.
      if (s_buf.size() - pos < flen) break;
      // A failed write is only logged; the frame is consumed all the same.
      if (WriteLocked(kbdFd, mouseFd, absFd, p + 6, flen - 6) != 0)
        MAIN_LOG("[%s]: WriteToUSBKVM failed\n");
      pos += flen;
    }
    s_buf.erase(s_buf.begin(), s_buf.begin() + static_cast<long>(pos));
  }
  return 0;
}

// Writes one unframed message (report bytes with the type at byte 8), replaying pending reports
// first.
int32_t WriteToUSBKVM(int32_t kbdFd, int32_t mouseFd, int32_t absFd, const uint8_t* message, uint32_t len) {
  if (message == nullptr) return 0;
  std::lock_guard<std::mutex> lock(s_m);
  FlushPending(kbdFd, mouseFd, absFd);
  return WriteLocked(kbdFd, mouseFd, absFd, message, len);
}

// An all-zero keyboard report and a mouse report with no buttons pressed. WriteLocked uses only
// their first 9 bytes.
void Usb_ReleaseAll(int32_t kbdFd, int32_t mouseFd, int32_t absFd) {
  uint8_t k[10] = {0, 0, 0, 0, 0, 0, 0, 0, 'K', 0};
  uint8_t b[10] = {0, 0, 0, 0, 0, 0, 0, 0, 'B', 0};
  WriteToUSBKVM(kbdFd, mouseFd, absFd, k, sizeof k);
  WriteToUSBKVM(kbdFd, mouseFd, absFd, b, sizeof b);
}

// Counts consecutive calls while drop mode is on. After a failure, the third call clears it; a
// call with drop mode off resets the count.
void MAIN_Usb_SkipTick() {
  if (bUsbSkip.load() == 0) {
    s_skipTicks.store(0);
    return;
  }
  if (s_skipTicks.fetch_add(1) + 1 >= 3) {
    s_skipTicks.store(0);
    bUsbSkip.store(0);
  }
}

// Clears reassembly, pending flags, LED memory, drop mode and the keyboard failure flag under the
// lock. s_nextOpen is left as it was.
void Usb_ResetState() {
  std::lock_guard<std::mutex> lock(s_m);
  s_buf.clear();
  s_pendKbd = s_pendMouse = false;
  s_ledLast = -1;
  s_skipTicks.store(0);
  bUsbSkip.store(0);
  g_keyboard_fail_flag.store(0);
}

// pFd is the descriptor KvmRead reads from and the first (keyboard) descriptor in
// Main_WriteToUSBKVM; pFd2 and pFd3 are the mouse and absolute-mouse descriptors.
int32_t MAIN_KvmTcpServer_Start(int32_t* pFd, int32_t* pFd2, int32_t* pFd3) {
  SOIP2_SERVER_S* s = &g_stKvmServer;
  s->pFd2 = pFd2;
  s->pFd3 = pFd3;
  s->pfnRead = KvmRead;
  s->pfnWrite = KvmWrite;
  s->pfnFrame = KvmFrame;
  s->pfnNewClient = KvmNewClient;
  s->pfnClientGone = KvmClientGone;
  s->pfnPass = KvmPass;
  return Soip2_StartRelay(s, SOIP2_TYPE_KVM, pFd, KVM_RELAY_PORT, false);
}

void MAIN_Usb_DefConfig() {
  MAIN_USB_S& usb = g_stMainServerAttr.stHalAttr.stUsb;
  usb = MAIN_USB_S{};
  // -1 marks every gadget as unopened, so MAIN_Usb_Init and KvmPass will open them.
  for (int32_t& fd : usb.s32Fd) fd = -1;
  usb.s32Mode = 1;
  usb.s32Last = 2;
}
