// Making upgrade images (the avctl image tools and tests): partitions laid one after the
// other, the parameter area with the description last; optional ECDSA P-256 signature.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/image_info.h"

struct IMAGE_BUILD_PART_S {
  std::string name;  // flash partition
  std::string file;  // host file with the partition's data
  uint32_t addr = 0;  // informational
  uint32_t size = 0;  // informational (partition size)
};

struct IMAGE_BUILD_S {
  uint32_t version = 0x0100;  // major << 8 | minor
  std::string name = IMAGE_NAME_HYBRID;
  std::string nameHybrid = IMAGE_NAME_HYBRID;
  std::string model;  // empty: an image for the whole family (no usable model field)
  std::vector<IMAGE_BUILD_PART_S> parts;
};

// "1.2" or "1.2.3" to major << 8 | minor; false when it is not such a version.
bool Image_ParseVersion(const std::string& text, uint32_t* out);

// Writes the image to `out`. 0, or -1 with `err`.
int32_t Image_Build(const IMAGE_BUILD_S& spec, const std::string& out, std::string* err);
// Signs the image in place with the PEM private key. 0, or -1 with `err`.
int32_t Image_Sign(const std::string& path, const std::string& keyPath, std::string* err);
// A new P-256 key pair: private key (mode 0600) and public key, both PEM. 0 or -1.
int32_t Image_Keygen(const std::string& privPath, const std::string& pubPath, std::string* err);
// Whether the image carries a signature block.
bool Image_HasSignature(const std::string& path);
