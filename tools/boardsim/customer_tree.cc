/*
 * Builds and reads ustar archives of regular files and moves them between a partition image file
 * and a directory tree. UstarArchive writes one 512-byte header per file, then the content padded
 * to a multiple of 512, and ends with two zero blocks. ParseUstar walks that same layout and
 * checks each header's checksum and size and each path before it collects the file.
 * UnpackCustomerPartition parses the whole image before it writes anything, then writes each file
 * through a ".unpack" temporary that is renamed over the target. WriteCustomerPartition puts an
 * archive at the start of the image and fills the rest with 0xFF, so the file keeps its size.
 */
#include "tools/boardsim/customer_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace boardsim {
namespace fs = std::filesystem;

namespace {

// Size of a ustar header and the unit that content is padded to.
constexpr size_t kBlock = 512;

// Writes width-1 zero-padded octal digits and lets snprintf put the NUL in the last byte; for
// example, width 12 and size 2000 give "00000003720".
void PutOctal(char* at, size_t width, unsigned long long v) {
  std::snprintf(at, width, "%0*llo", static_cast<int>(width - 1), v);
}

// Counts the eight checksum bytes (148..155) as spaces, so the sum is the same whether that field
// is blank or already filled.
unsigned Checksum(const char* header) {
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  return sum;
}

// Accepts leading spaces, then octal digits, then only spaces or NULs up to the end of the field.
// Returns false when any other character follows or when there is no digit at all.
bool ParseOctal(const char* at, size_t width, unsigned long long* out) {
  unsigned long long v = 0;
  size_t i = 0;
  while (i < width && at[i] == ' ') ++i;
  bool any = false;
  for (; i < width && at[i] >= '0' && at[i] <= '7'; ++i) {
    v = v * 8 + static_cast<unsigned>(at[i] - '0');
    any = true;
  }
  for (; i < width; ++i)
    if (at[i] != ' ' && at[i] != '\0') return false;
  *out = v;
  return any;
}

// A relative path of plain names: no "..", no absolute path, no empty parts.
bool SafePath(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  size_t start = 0;
  // Using "<=" lets the loop also look at the empty part after a trailing slash.
  while (start <= p.size()) {
    const size_t end = p.find('/', start);
    const std::string part = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // "." and ".." are refused anywhere. An empty part is refused only when another part follows
    // it, so "a//b" fails while "dir/" passes.
    if (part == ".." || part == "." || (part.empty() && end != std::string::npos && end + 1 < p.size())) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string UstarArchive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, content] : files) {
    char h[kBlock] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    PutOctal(h + 100, 8, 0644);
    PutOctal(h + 108, 8, 0);
    PutOctal(h + 116, 8, 0);
    PutOctal(h + 124, 12, content.size());
    PutOctal(h + 136, 12, 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum field must hold spaces while it is summed. It is then written as six octal
    // digits and a NUL, and the eighth byte stays a space.
    std::memset(h + 148, ' ', 8);
    std::snprintf(h + 148, 8, "%06o", Checksum(h));
    out.append(h, kBlock);
    out += content;
    // Pads to the next multiple of 512; for example, 2000 bytes get 48 NULs to reach 2048. The
    // outer modulo gives 0 for an exact multiple.
    out.append((kBlock - content.size() % kBlock) % kBlock, '\0');
  }
  // Two zero blocks mark the end of the archive.
  out.append(2 * kBlock, '\0');
  return out;
}

bool ParseUstar(const std::string& data, std::vector<std::pair<std::string, std::string>>* files, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  files->clear();
  size_t at = 0;
  for (;;) {
    // The offset `at` never passes data.size(), so this difference cannot wrap. Fewer than 512
    // bytes left means the end marker never came.
    if (data.size() - at < kBlock) return fail("archive without its end");
    const char* h = data.data() + at;
    // A zero block counts as the end only when a second zero block follows it; a single one fails.
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) {
      if (data.size() - at >= 2 * kBlock &&
          std::all_of(h + kBlock, h + 2 * kBlock, [](char c) { return c == '\0'; }))
        return true;
      return fail("archive without its end");
    }
    // A partition that begins with 0xFF is reported as erased, but only at the very start of the
    // data.
    if (at == 0 && static_cast<unsigned char>(h[0]) == 0xFF) return fail("partition erased");
    unsigned long long sum = 0, size = 0;
    if (!ParseOctal(h + 148, 8, &sum) || sum != Checksum(h)) return fail("damaged archive header");
    // Keeping size within data.size() also keeps the rounding to `padded` below from overflowing.
    if (!ParseOctal(h + 124, 12, &size) || size > data.size()) return fail("damaged archive header");
    std::string name(h, strnlen(h, 100));
    // A non-empty ustar prefix field (155 bytes at offset 345) is joined with a "/" in front of
    // the name.
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != '\0') name = std::string(h + 345, strnlen(h + 345, 155)) + "/" + name;
    const char type = h[156];
    at += kBlock;
    const size_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (data.size() - at < padded) return fail("archive cut short");
    // Regular files (type '0', or NUL) are collected once their path passes SafePath. Directories
    // ('5') are skipped because unpacking creates parent directories. Any other type fails the
    // whole archive.
    if (type == '0' || type == '\0') {
      if (!SafePath(name)) return fail("unsafe path in archive: " + name);
      files->emplace_back(name, data.substr(at, size));
    } else if (type != '5') {
      return fail("unsupported entry in archive: " + name);
    }
    at += padded;
  }
}

bool UnpackCustomerPartition(const std::string& mtdPath, const std::string& treeDir, std::string* why) {
  std::ifstream in(mtdPath, std::ios::binary);
  if (!in) {
    if (why != nullptr) *why = "cannot read " + mtdPath;
    return false;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<std::string, std::string>> files;
  // A damaged archive returns here, before any file in the tree is touched.
  if (!ParseUstar(data, &files, why)) return false;
  for (const auto& [name, content] : files) {
    const fs::path target = fs::path(treeDir) / name;
    std::error_code ec;
    // The error is ignored here; a missing directory shows up as a failed write of the temporary.
    fs::create_directories(target.parent_path(), ec);
    // The content goes to a temporary that is renamed over the target, so an existing file is
    // replaced whole. A failure stops the loop, and files written earlier stay in place.
    const std::string tmp = target.string() + ".unpack";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (!out) {
        if (why != nullptr) *why = "cannot write " + tmp;
        return false;
      }
    }
    fs::rename(tmp, target, ec);
    if (ec) {
      if (why != nullptr) *why = "cannot write " + target.string();
      return false;
    }
  }
  return true;
}

bool WriteCustomerPartition(const std::string& mtdPath, const std::vector<std::pair<std::string, std::string>>& files) {
  std::error_code ec;
  const auto size = fs::file_size(mtdPath, ec);
  if (ec) return false;
  std::string data = UstarArchive(files);
  // An archive larger than the partition file is refused, and nothing is written.
  if (data.size() > size) return false;
  // The rest is filled with 0xFF like erased flash, so the file size does not change.
  data.resize(size, '\xFF');
  // Opening with in|out writes over the existing file without truncating it.
  std::fstream out(mtdPath, std::ios::binary | std::ios::in | std::ios::out);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace boardsim
