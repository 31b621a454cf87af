// Rewriting the 64 KiB parameter area (what setMac/setSn do): unchanged content is only read
// and compared, a changed slot costs one erase and one write of the block.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/board_root.h"
#include "upgrade/flash.h"

namespace {

// A board root whose only partition is a 64 KiB parameter area with one 64 KiB erase block.
struct FlashRoot {
  std::string dir;
  FlashRoot() {
    char tmpl[] = "/tmp/encoder-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/proc");
    std::filesystem::create_directories(dir + "/dev");
    std::ofstream(dir + "/proc/mtd") << "dev:    size   erasesize  name\nmtd0: 00010000 00010000 \"param\"\n";
    std::ofstream(dir + "/dev/mtd0", std::ios::binary) << std::string(0x10000, '\xFF');
    platform::SetBoardRoot(dir);
    g_bFileDebugOn.store(5);  // logging off: measure the flash path only
    FlashInit();
  }
  ~FlashRoot() {
    FlashDestroy();
    platform::SetBoardRoot("");
    g_bFileDebugOn.store(0);
    std::filesystem::remove_all(dir);
  }
};

void BM_ParamAreaUnchanged(benchmark::State& state) {
  FlashRoot root;
  std::vector<unsigned char> area(0x10000, 0x5A);
  FlashWrite(0, area.data(), area.size());
  for (auto _ : state) benchmark::DoNotOptimize(FlashWrite(0, area.data(), area.size()));
}
BENCHMARK(BM_ParamAreaUnchanged)->Unit(benchmark::kMicrosecond);

void BM_ParamAreaChangedSlot(benchmark::State& state) {
  FlashRoot root;
  std::vector<unsigned char> area(0x10000, 0x5A);
  unsigned char n = 0;
  for (auto _ : state) {
    area[72] = ++n;  // the MAC slot
    benchmark::DoNotOptimize(FlashWrite(0, area.data(), area.size()));
  }
}
BENCHMARK(BM_ParamAreaChangedSlot)->Unit(benchmark::kMicrosecond);

}  // namespace
