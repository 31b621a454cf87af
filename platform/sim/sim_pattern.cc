// Test picture of the virtual video input and its time stamp.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/sim/mi_sim.h"
#include "platform/sim/mi_sim_internal.h"

namespace misim {
namespace {

constexpr int kCols = 32;
constexpr int kRowsPerStamp = 24;  // a cell is H/24 high; the stamp takes two of them

uint16_t CheckWord(uint64_t t48) {
  uint16_t c = 0x5A3C;
  for (int i = 0; i < 3; ++i) c ^= static_cast<uint16_t>(t48 >> (16 * i));
  return static_cast<uint16_t>(~c);
}

}  // namespace

void RaiseUnitThreadPriority() {
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  if (setpriority(PRIO_PROCESS, tid, -10) != 0) {
    // Not permitted (not root): the unit runs at the normal priority.
  }
}

uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void WriteStamp(uint8_t* y, int stride, int width, int height, uint64_t us) {
  const uint64_t t48 = us & 0xFFFFFFFFFFFFull;
  const uint64_t word = (t48 << 16) | CheckWord(t48);
  const int cellH = height / kRowsPerStamp;
  if (cellH <= 0 || width < kCols) return;
  for (int row = 0; row < 2; ++row) {
    for (int line = 0; line < cellH; ++line) {
      uint8_t* p = y + static_cast<ptrdiff_t>(row * cellH + line) * stride;
      for (int c = 0; c < kCols; ++c) {
        const int bit = row * kCols + c;
        const bool one = (word >> (63 - bit)) & 1u;
        const int x0 = c * width / kCols;
        const int x1 = (c + 1) * width / kCols;
        std::memset(p + x0, one ? 235 : 16, static_cast<size_t>(x1 - x0));
      }
    }
  }
}

bool ReadStamp(const uint8_t* y, int stride, int width, int height, uint64_t* us) {
  const double cellH = static_cast<double>(height) / kRowsPerStamp;
  if (cellH < 2 || width < kCols || us == nullptr) return false;
  uint64_t word = 0;
  for (int bit = 0; bit < 64; ++bit) {
    const int row = bit / kCols;
    const int c = bit % kCols;
    // Average a small area around the cell centre.
    const int cx = static_cast<int>((c + 0.5) * width / kCols);
    const int cy = static_cast<int>((row + 0.5) * cellH);
    int sum = 0;
    int n = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        sum += y[static_cast<ptrdiff_t>(cy + dy) * stride + cx + dx];
        ++n;
      }
    }
    word = (word << 1) | (sum / n > 125 ? 1u : 0u);
  }
  const uint64_t t48 = word >> 16;
  if (static_cast<uint16_t>(word & 0xFFFF) != CheckWord(t48)) return false;
  *us = t48;
  return true;
}

// Moving test picture: grey bars sliding to the right, a bright box crossing the picture,
// and a band of fresh noise in the lower part so the encoder always has real work to do and
// rate control is exercised; the time stamp sits on top.
void DrawTestPicture(SimFrame& f, uint64_t frameNo, uint64_t captureUs, uint32_t* noiseState) {
  const int w = f.w;
  const int h = f.h;
  uint8_t* Y = f.Y();
  const int stampRows = 2 * (h / kRowsPerStamp);
  const int noiseTop = h - h / 16;
  // One row of bars, copied to every line of the middle part.
  uint8_t* row0 = Y + static_cast<ptrdiff_t>(stampRows) * w;
  const int shift = static_cast<int>((frameNo * 4) % 128);
  for (int x = 0; x < w; ++x) row0[x] = static_cast<uint8_t>(40 + (((x + shift) / 64) % 4) * 50);
  for (int yy = stampRows + 1; yy < noiseTop; ++yy) std::memcpy(Y + static_cast<ptrdiff_t>(yy) * w, row0, w);
  // Box, an eighth of the picture, moving one step per picture.
  const int bw = w / 8;
  const int bh = h / 8;
  if (bw > 0 && bh > 0) {
    const int bx = static_cast<int>((frameNo * 8) % static_cast<uint64_t>(w - bw + 1));
    const int by = stampRows + (h / 3);
    for (int yy = by; yy < by + bh && yy < noiseTop; ++yy) std::memset(Y + static_cast<ptrdiff_t>(yy) * w + bx, 230, bw);
  }
  // Noise band in 8x8 blocks.
  uint32_t s = *noiseState;
  for (int yy = noiseTop; yy + 7 < h; yy += 8) {
    uint8_t* a = Y + static_cast<ptrdiff_t>(yy) * w;
    for (int x = 0; x + 7 < w; x += 8) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      const uint8_t v = static_cast<uint8_t>(32 + (s & 0x7F) + ((s >> 8) & 0x3F));
      for (int r = 0; r < 8; ++r) std::memset(a + static_cast<ptrdiff_t>(r) * w + x, v, 8);
    }
  }
  for (int yy = noiseTop + ((h - noiseTop) / 8) * 8; yy < h; ++yy) std::memset(Y + static_cast<ptrdiff_t>(yy) * w, 64, w);
  for (int yy = noiseTop; yy < h; ++yy) {
    for (int x = (w / 8) * 8; x < w; ++x) Y[static_cast<ptrdiff_t>(yy) * w + x] = 64;
  }
  *noiseState = s;
  // Chroma: neutral above, a fixed warm tint below the middle (a picture-wide chroma change
  // on every picture would cost the encoders more than everything else together).
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  std::memset(f.U(), 128, static_cast<size_t>(cw) * ch);
  std::memset(f.V(), 128, static_cast<size_t>(cw) * (ch / 2));
  std::memset(f.V() + static_cast<size_t>(cw) * (ch / 2), 150, static_cast<size_t>(cw) * (ch - ch / 2));
  WriteStamp(Y, w, w, h, captureUs);
}

}  // namespace misim
