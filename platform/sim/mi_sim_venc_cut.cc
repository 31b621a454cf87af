// MI_VENC of the virtual board: a coded H.264/H.265 picture cut into one pack per unit, the way
// the SoC delivers it (informational units left out, every key frame behind its parameter sets).
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/sim/mi_sim_venc_chn.h"
#include "platform/video_unit.h"

namespace misim::venc {
namespace {

// The unit table's codec code of an encoder type.
uint32_t UnitCodec(MI_U32 codec) { return codec == E_MI_VENC_MODTYPE_H265E ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264; }

MI_U32 NalType(MI_U32 codec, const uint8_t* nal) { return VideoUnit_Type(UnitCodec(codec), nal); }

bool IsParamSet(MI_U32 codec, MI_U32 t) { return VideoUnit_IsParamSet(VideoUnit_Kind(UnitCodec(codec), t)); }

// Informational units the SoC does not emit (encoder banners, delimiters).
bool IsDropped(MI_U32 codec, MI_U32 t) { return VideoUnit_IsInformational(VideoUnit_Kind(UnitCodec(codec), t)); }

void AppendNal(EncodedStream& s, const uint8_t* nal, size_t len, MI_U32 type) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  const size_t off = s.data.size();
  s.data.insert(s.data.end(), kStart, kStart + 4);
  s.data.insert(s.data.end(), nal, nal + len);
  s.packs.push_back({off, len + 4, type});
}

}  // namespace

void CutPacket(VencChn& c, MI_U32 codec, const uint8_t* d, size_t n, EncodedStream& s) {
  // Start codes.
  std::vector<std::pair<size_t, size_t>> nals;  // payload offset, length
  size_t i = 0;
  size_t cur = SIZE_MAX;
  while (i + 3 <= n) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (cur != SIZE_MAX) {
        size_t end = i;
        while (end > cur && d[end - 1] == 0) --end;  // trailing zero of a 4-byte start code
        nals.emplace_back(cur, end - cur);
      }
      cur = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (cur != SIZE_MAX && cur < n) nals.emplace_back(cur, n - cur);
  bool sawParams = false;
  std::vector<uint8_t> params;
  EncodedStream body;
  for (const auto& [off, len] : nals) {
    if (len == 0) continue;
    const MI_U32 t = NalType(codec, d + off);
    if (IsDropped(codec, t)) continue;
    if (IsParamSet(codec, t)) {
      sawParams = true;
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      params.insert(params.end(), kStart, kStart + 4);
      params.insert(params.end(), d + off, d + off + len);
      AppendNal(s, d + off, len, t);
    } else {
      AppendNal(body, d + off, len, t);
    }
  }
  if (sawParams) {
    c.paramSets = params;
  } else if (s.key && !c.paramSets.empty()) {
    // Every key frame goes out behind its parameter sets.
    const uint8_t* p = c.paramSets.data();
    const size_t pn = c.paramSets.size();
    size_t k = 0;
    while (k + 4 <= pn) {
      size_t next = k + 4;
      while (next + 4 <= pn && !(p[next] == 0 && p[next + 1] == 0 && p[next + 2] == 0 && p[next + 3] == 1)) ++next;
      if (next + 4 > pn) next = pn;
      AppendNal(s, p + k + 4, next - k - 4, NalType(codec, p + k + 4));
      k = next;
    }
  }
  for (const PackInfo& pk : body.packs) {
    const size_t off = s.data.size();
    s.data.insert(s.data.end(), body.data.begin() + static_cast<ptrdiff_t>(pk.off),
                  body.data.begin() + static_cast<ptrdiff_t>(pk.off + pk.len));
    s.packs.push_back({off, pk.len, pk.type});
  }
}


bool IsFiller(MI_U32 codec, MI_U32 type) { return VideoUnit_Kind(UnitCodec(codec), type) == VIDEO_UNIT_FILLER; }

}  // namespace misim::venc
