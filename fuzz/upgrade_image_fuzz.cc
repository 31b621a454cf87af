// Upgrade image checks on arbitrary descriptions and partition data: no crash, no read outside
// the file, and an accepted image never names data outside the file or larger than its
// partition. The input is split into the description (first 848 bytes, the rest zero) and the
// partition data that precedes the 64 KiB parameter area.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "upgrade/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/upgrade_image_fuzz." + std::to_string(getpid());
  const size_t desc = size < sizeof(ImageInfo_S) ? size : sizeof(ImageInfo_S);
  std::vector<uint8_t> file(data + desc, data + size);
  const size_t tail = file.size();
  file.resize(tail + IMAGE_PARAM_SIZE, 0);
  std::memcpy(file.data() + tail, data, desc);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  IMAGE_CHECK_ENV_S env;
  env.model = "A4700MS";
  env.partSize = [](const char* name, uint32_t* out) {
    if (std::strcmp(name, "customer") == 0) *out = 0x800000;
    else if (std::strcmp(name, "rootfs") == 0) *out = 0xa00000;
    else return false;
    return true;
  };
  ImageInfo_S info;
  std::string why;
  if (Image_Check(path.c_str(), env, &info, &why) == 0) {
    for (const PartInfo_S& p : info.ii_part) {
      if (p.pi_flag == 0) continue;
      if (uint64_t{p.pi_offset} + p.pi_datasize > file.size()) std::abort();
      if (p.pi_datasize > 0xa00000) std::abort();
    }
  }
  return 0;
}
