/*
 * Implements the avctl image verbs. ImageCommand dispatches on the first argument to Build, Check,
 * Show, Keygen or Sign; each gets the whole argument list with the verb at index 0 and returns 0
 * on success, 1 when the work fails and 2 on a usage error. Build and Check size partitions from
 * the virtual board's flash layout through LayoutPart. Show and ReadImageIdentity both start from
 * ReadDescription, which loads the description block at a fixed distance from the file's end, and
 * from CustomerVersion, which pulls info/version out of the customer partition's tar archive.
 */
#include "image_cmd.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "tools/boardsim/board_image.h"
#include "tools/boardsim/customer_tree.h"
#include "upgrade/image_build.h"
#include "upgrade/identity.h"
#include "upgrade/image_check.h"

namespace avctl {
namespace {

// Printed for every usage error, each of which returns 2.
constexpr const char* kUsage =
    "usage: avctl image build --version V [--model M] [--part NAME=FILE ...] [--key PRIVKEY] --out FILE\n"
    "       avctl image check FILE [--model M] [--key PUBKEY]\n"
    "       avctl image show FILE\n"
    "       avctl image keygen --out PREFIX        (writes PREFIX.key and PREFIX.pub)\n"
    "       avctl image sign FILE --key PRIVKEY\n"
    "Without --part an image holds the customer partition of a fresh virtual board, with\n"
    "info/version set to V. With --key the new image is signed as \"image sign\" does.\n";

// Returns null for a name the virtual board's flash layout does not have.
const boardsim::FlashPartition* LayoutPart(const std::string& name) {
  for (const auto& p : boardsim::FlashLayout())
    if (name == p.name) return &p;
  return nullptr;
}

// Fixed-width name fields need not end in a NUL, so strnlen caps the read at the field's width.
std::string Field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

// Options are read from index 1 because index 0 holds the verb. An option given as the last
// argument, with no value after it, falls through to the usage error.
int Build(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  IMAGE_BUILD_S spec;
  std::string version, outPath, keyPath;
  std::vector<std::pair<std::string, std::string>> parts;
  for (size_t i = 1; i < a.size(); ++i) {
    const bool more = i + 1 < a.size();
    if (a[i] == "--version" && more) {
      version = a[++i];
    } else if (a[i] == "--model" && more) {
      spec.model = a[++i];
    } else if (a[i] == "--name" && more) {
      spec.name = a[++i];
    } else if (a[i] == "--out" && more) {
      outPath = a[++i];
    } else if (a[i] == "--key" && more) {
      keyPath = a[++i];
    } else if (a[i] == "--part" && more) {
      const std::string& p = a[++i];
      const size_t eq = p.find('=');
      // Rejects a missing '=', an empty NAME ("=x") and an empty FILE ("x=").
      if (eq == std::string::npos || eq == 0 || eq + 1 == p.size()) {
        err << "avctl image build: --part wants NAME=FILE\n";
        return 2;
      }
      parts.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    } else {
      err << kUsage;
      return 2;
    }
  }
  // A missing version or output path prints the usage text. A version that Image_ParseVersion
  // rejects gets its own message instead.
  if (version.empty() || outPath.empty() || !Image_ParseVersion(version, &spec.version)) {
    err << (version.empty() || outPath.empty() ? std::string(kUsage) : "avctl image build: version must be like 1.2 or 1.2.3\n");
    return 2;
  }
  std::string tmpCustomer;
  // With no --part, a one-file tar holding info/version is written next to the output and used as
  // the customer partition. It is removed once Image_Build returns, whether or not the build
  // succeeded.
  if (parts.empty()) {
    tmpCustomer = outPath + ".customer.tar";
    std::ofstream t(tmpCustomer, std::ios::binary | std::ios::trunc);
    t << boardsim::UstarArchive({{"info/version", version}});
    if (!t) {
      err << "avctl image build: cannot write " << tmpCustomer << "\n";
      return 1;
    }
    parts.emplace_back("customer", tmpCustomer);
  }
  for (const auto& [name, file] : parts) {
    IMAGE_BUILD_PART_S p;
    p.name = name;
    p.file = file;
    // A name that is not in the layout is still built, but only with a warning, and its addr and
    // size keep the defaults of IMAGE_BUILD_PART_S.
    if (const auto* l = LayoutPart(name)) {
      p.addr = l->offset;
      p.size = l->size;
    } else {
      err << "avctl image build: warning: the virtual board has no partition \"" << name << "\"\n";
    }
    spec.parts.push_back(p);
  }
  std::string why;
  const int32_t rc = Image_Build(spec, outPath, &why);
  if (!tmpCustomer.empty()) std::remove(tmpCustomer.c_str());
  // Signing runs only after a successful build. If signing fails, the image that was just built is
  // deleted, so a failed signed build leaves no output file.
  if (rc != 0 || (!keyPath.empty() && Image_Sign(outPath, keyPath, &why) != 0)) {
    if (rc == 0) std::remove(outPath.c_str());
    err << "avctl image build: " << why << "\n";
    return 1;
  }
  out << outPath << ": image " << version << " with " << spec.parts.size() << " partition(s)"
      << (keyPath.empty() ? "" : ", signed") << "\n";
  return 0;
}

// The image path is a[1], so options start at index 2. Without --key, env.keyPem stays empty.
int Check(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() < 2) {
    err << kUsage;
    return 2;
  }
  IMAGE_CHECK_ENV_S env;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--model" && i + 1 < a.size()) {
      env.model = a[++i];
    } else if (a[i] == "--key" && i + 1 < a.size()) {
      const std::string keyPath = a[++i];
      std::ifstream k(keyPath);
      env.keyPem.assign(std::istreambuf_iterator<char>(k), std::istreambuf_iterator<char>());
      // A file that cannot be opened and a file that is empty are both reported as an unreadable
      // key, with exit code 1.
      if (!k.is_open() || env.keyPem.empty()) {
        err << "avctl image check: cannot read the key " << keyPath << "\n";
        return 1;
      }
    } else {
      err << kUsage;
      return 2;
    }
  }
  // Image_Check asks this callback for the size of a named partition. It answers only for names in
  // the virtual board's layout and returns false otherwise.
  env.partSize = [](const char* name, uint32_t* size) {
    const auto* p = LayoutPart(name);
    if (p != nullptr) *size = p->size;
    return p != nullptr;
  };
  std::string why;
  ImageInfo_S info;
  if (Image_Check(a[1].c_str(), env, &info, &why) != 0) {
    err << a[1] << ": refused: " << why << "\n";
    return 1;
  }
  out << a[1] << ": ok" << (env.keyPem.empty() ? "" : ", signature good") << "\n";
  return 0;
}

// The description at the start of the image's last 64 KiB.
bool ReadDescription(const std::string& path, ImageInfo_S* info, int64_t* size) {
  *size = get_image_size(path.c_str());
  // The struct is zeroed first so that a short or failed read leaves no stale bytes. Callers still
  // have to check the return value.
  std::memset(info, 0, sizeof *info);
  std::ifstream in(path, std::ios::binary);
  return *size >= static_cast<int64_t>(IMAGE_PARAM_SIZE) && in.seekg(*size - IMAGE_PARAM_SIZE) &&
         in.read(reinterpret_cast<char*>(info), sizeof *info);
}

// info/version of the customer partition's archive, when the image has that partition.
std::string CustomerVersion(const std::string& path, const ImageInfo_S& info, int64_t size) {
  // Only a slot with a nonzero flag and the name "customer" is read. The first such slot that
  // holds an info/version file decides the result.
  for (const PartInfo_S& p : info.ii_part) {
    if (p.pi_flag == 0 || Field(p.pi_name, sizeof p.pi_name) != "customer") continue;
    // The sum is done in 64 bits so that a large offset plus datasize cannot wrap past the end of
    // the file and pass the check.
    if (uint64_t{p.pi_offset} + p.pi_datasize > static_cast<uint64_t>(size)) return {};
    std::ifstream in(path, std::ios::binary);
    std::string data(p.pi_datasize, '\0');
    if (!in.seekg(p.pi_offset) || !in.read(data.data(), static_cast<std::streamsize>(data.size()))) return {};
    std::vector<std::pair<std::string, std::string>> files;
    if (!boardsim::ParseUstar(data, &files, nullptr)) return {};
    for (const auto& [name, content] : files) {
      // The device reads the first line, at most 15 characters.
      if (name == "info/version") return MAIN_VersionShown(content.c_str(), std::min<size_t>(content.size(), 15));
    }
  }
  return {};
}

// Accepts exactly one argument after the verb. Every CRC is recomputed and printed next to the
// stored value, and a mismatch prints as WRONG rather than failing, so the command returns 0 once
// a description could be read.
int Show(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 2) {
    err << kUsage;
    return 2;
  }
  const char* path = a[1].c_str();
  int64_t size = 0;
  ImageInfo_S info;
  if (!ReadDescription(a[1], &info, &size)) {
    err << a[1] << ": not an image (too small or unreadable)\n";
    return 1;
  }
  const std::string firmware = CustomerVersion(a[1], info, size);
  // Compares the stored field, as Image_CrcField reads it, with the computed value.
  auto crcLine = [&](const char* label, uint32_t stored, uint32_t computed) {
    char line[128];
    std::snprintf(line, sizeof line, "%-12s %08x (computed %08x) %s\n", label, Image_CrcField(stored), computed,
                  Image_CrcField(stored) == computed ? "ok" : "WRONG");
    out << line;
  };
  char line[256];
  std::snprintf(line, sizeof line, "file         %s, %lld bytes\nmagic        %08x %s\n", path,
                static_cast<long long>(size), info.ii_magic, info.ii_magic == IMAGE_MAGIC ? "ok" : "WRONG");
  out << line;
  // The version and model as the device reports them after this image (discovery, web pages).
  out << "version      " << (firmware.empty() ? "none (no customer/info/version)" : firmware) << "\n";
  // The high byte is the major number and the low byte the minor. For example, 0x0102 prints as
  // 1.2.
  std::snprintf(line, sizeof line, "header       %u.%u\n", (info.ii_version >> 8) & 0xFF, info.ii_version & 0xFF);
  out << line;
  const uint32_t modelCrc = getCrc32(0xFFFFFFFFu, info.ii_name_model, sizeof info.ii_name_model);
  // The model counts as present only when the CRC of the model name field matches the stored model
  // CRC. Otherwise the image is treated as one for every family model.
  const bool hasModel = modelCrc == Image_CrcField(info.ii_crc_model);
  out << "model        "
      << (hasModel ? Field(info.ii_name_model, sizeof info.ii_name_model) : "any family model (no model field)") << "\n";
  out << "name         " << Field(info.ii_name, sizeof info.ii_name) << "\n";
  out << "family       " << Field(info.ii_name_hybrid, sizeof info.ii_name_hybrid) << "\n";
  out << "size field   " << info.ii_size << "\n";
  // Each header CRC covers the description from its start up to the CRC field itself.
  crcLine("crc", info.ii_crc, getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc)));
  crcLine("crc family", info.ii_crc_hybrid, getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc_hybrid)));
  if (hasModel) {
    crcLine("crc model", info.ii_crc_model, modelCrc);
  } else {
    out << "crc model    none: an image for every family model\n";
  }
  out << "signature    " << (Image_HasSignature(a[1]) ? "present" : "none") << "\n";
  out << "partitions:\n  #  name          offset     datasize   size       addr       crc\n";
  // Walks the first ten partition slots and skips any whose flag is 0.
  for (int i = 0; i < 10; ++i) {
    const PartInfo_S& p = info.ii_part[i];
    if (p.pi_flag == 0) continue;
    const bool inside = uint64_t{p.pi_offset} + p.pi_datasize <= static_cast<uint64_t>(size);
    // A partition that reaches past the end of the file is not read. It is shown as OUTSIDE FILE
    // instead.
    const uint32_t crc = inside ? getFileCrc32(0xFFFFFFFFu, p.pi_offset, p.pi_datasize, path) : 0;
    std::snprintf(line, sizeof line, "  %d  %-12s  0x%08x 0x%08x 0x%08x 0x%08x %08x %s\n", i,
                  Field(p.pi_name, sizeof p.pi_name).c_str(), p.pi_offset, p.pi_datasize, p.pi_size, p.pi_addr,
                  Image_CrcField(p.pi_crc), !inside ? "OUTSIDE FILE" : crc == Image_CrcField(p.pi_crc) ? "ok" : "WRONG");
    out << line;
  }
  return 0;
}

int Keygen(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 3 || a[1] != "--out") {
    err << kUsage;
    return 2;
  }
  std::string why;
  if (Image_Keygen(a[2] + ".key", a[2] + ".pub", &why) != 0) {
    err << "avctl image keygen: " << why << "\n";
    return 1;
  }
  out << a[2] << ".key: private key (keep it secret)\n" << a[2] << ".pub: public key for the devices\n";
  return 0;
}

int Sign(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 4 || a[2] != "--key") {
    err << kUsage;
    return 2;
  }
  std::string why;
  if (Image_Sign(a[1], a[3], &why) != 0) {
    err << "avctl image sign: " << why << "\n";
    return 1;
  }
  out << a[1] << ": signed\n";
  return 0;
}

}  // namespace

// The description must be readable and carry IMAGE_MAGIC. The model uses the same CRC test as
// Show, and the version is empty when the customer partition or its info/version is missing.
bool ReadImageIdentity(const std::string& path, ImageIdentity* id, std::string* why) {
  int64_t size = 0;
  ImageInfo_S info;
  if (!ReadDescription(path, &info, &size) || info.ii_magic != IMAGE_MAGIC) {
    *why = path + ": not an image (no description)";
    return false;
  }
  const uint32_t modelCrc = getCrc32(0xFFFFFFFFu, info.ii_name_model, sizeof info.ii_name_model);
  id->model = modelCrc == Image_CrcField(info.ii_crc_model) ? Field(info.ii_name_model, sizeof info.ii_name_model) : "";
  id->version = CustomerVersion(path, info, size);
  id->header = std::to_string((info.ii_version >> 8) & 0xFF) + "." + std::to_string(info.ii_version & 0xFF);
  return true;
}

// An image with a model fits only that exact model. An image without one fits any model listed in
// IMAGE_FAMILY_MODELS.
bool ImageFitsModel(const std::string& imageModel, const std::string& deviceModel) {
  if (!imageModel.empty()) return imageModel == deviceModel;
  for (const char* family : IMAGE_FAMILY_MODELS)
    if (deviceModel == family) return true;
  return false;
}

// Each handler gets the full argument list, with the verb still at index 0. An unknown verb prints
// the usage text and returns 2.
int ImageCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& verb = args[0];
  if (verb == "build") return Build(args, out, err);
  if (verb == "check") return Check(args, out, err);
  if (verb == "show") return Show(args, out, err);
  if (verb == "keygen") return Keygen(args, out, err);
  if (verb == "sign") return Sign(args, out, err);
  err << kUsage;
  return 2;
}

}  // namespace avctl
