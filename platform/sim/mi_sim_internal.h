// Inner parts of the media SDK stand-in shared by its units.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mi_common.h"

namespace misim {

// One picture in planar YUV 4:2:0, as it travels between the units.
struct SimFrame {
  int w = 0;
  int h = 0;
  uint64_t captureUs = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> buf;
  void Alloc(int width, int height) {
    w = width;
    h = height;
    buf.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2));
  }
  uint8_t* Y() { return buf.data(); }
  uint8_t* U() { return buf.data() + static_cast<size_t>(w) * h; }
  uint8_t* V() { return U() + static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2); }
  const uint8_t* Y() const { return buf.data(); }
  const uint8_t* U() const { return buf.data() + static_cast<size_t>(w) * h; }
  const uint8_t* V() const { return U() + static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2); }
};
using FramePtr = std::shared_ptr<const SimFrame>;

extern std::atomic<uint64_t> g_calls;
inline void CountCall() { g_calls.fetch_add(1, std::memory_order_relaxed); }

// System state.
bool SysReady();

// Hands a picture from a source output port to every destination bound to it.
void Deliver(const MI_SYS_ChnPort_t& src, const FramePtr& frame);
// True when some destination bound to the source would take a picture now (so the source
// can skip work nobody wants). With countDrops, an encoder that is still busy counts the
// picture as dropped; the capture asks that way once per picture, the scaler's later
// per-port checks do not count again.
bool AnyTaker(const MI_SYS_ChnPort_t& src, bool countDrops);

// Removes every binding whose source or destination is on the given unit channel (any
// port): a destroyed channel takes its bindings with it.
void DropBindsOf(MI_ModuleId_e mod, MI_U32 dev, MI_U32 chn);

// Unit entry points used by the binding service.
void VpeInput(MI_U32 chn, const FramePtr& frame);
bool VpeWants(MI_U32 chn, bool countDrops);
void VencInput(MI_U32 dev, MI_U32 chn, const FramePtr& frame);
bool VencWants(MI_U32 dev, MI_U32 chn, bool countDrops);
// Stream descriptor of an encoder channel for MI_SYS_GetFd (a new descriptor, or -1).
int VencDupFd(MI_U32 chn);

// Frame descriptor of the audio input's channel port (a new descriptor, or -1).
int AiDupFd(MI_U32 dev, MI_U32 chn);

// Frame rate and state of the locked input, from the sensor mailbox (60 when unknown).
uint32_t MailboxFps();

void DrawTestPicture(SimFrame& f, uint64_t frameNo, uint64_t captureUs, uint32_t* noiseState);

// The SoC's capture and encoder units are hardware: they keep their pace whatever the CPU does.
// Their stand-in threads ask for a larger share of a busy PC (nice -10, where allowed; they use
// little CPU); the device's own threads keep the normal priority.
void RaiseUnitThreadPriority();

}  // namespace misim
