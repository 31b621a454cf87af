// Cost of the receiver driver's register traffic on the virtual board: one register read over
// the I2C socket, one idle polling step (the AV source does one every 50 ms), and the register
// work from 5 V to stable MIPI output with the driver's waits taken out (on the device the
// waits add 10 x 10 ms of clock readings and the 400 ms settle time).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/log.h"
#include "hdmi/it6616.h"
#include "platform/board_root.h"
#include "platform/i2c.h"
#include "tools/hwmodels/i2c_server.h"
#include "tools/hwmodels/it6616_model.h"

namespace {

void NoSleep(uint32_t) {}

// A board root with the receiver model served on bus 1, for one benchmark.
struct Board {
  Board() : server(model) {
    char tmpl[] = "/tmp/encoder-bench-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/dev");
    platform::SetBoardRoot(root);
    server.Start(root + "/dev/i2c-1");
    g_bFileDebugOn.store(5);  // logging off: measure the bus, not the log
    it6616_set_sleep_hook(&NoSleep);
    it6616_i2c_release();
  }
  ~Board() {
    it6616_i2c_release();
    it6616_set_sleep_hook(nullptr);
    server.Stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    platform::SetBoardRoot("");
    g_bFileDebugOn.store(0);
  }
  std::string root;
  hwmodels::It6616Model model;
  hwmodels::I2cServer server;
};

void BM_RegisterReadOverSocket(benchmark::State& state) {
  Board board;
  const int fd = platform::I2cOpen(1);
  uint8_t v = 0;
  for (auto _ : state) {
    platform::I2cReadReg(fd, hwmodels::It6616Model::ADDR7_HDMI, 0x19, &v);
    benchmark::DoNotOptimize(v);
  }
  platform::I2cClose(fd);
}
BENCHMARK(BM_RegisterReadOverSocket);

void BM_IdlePollingStep(benchmark::State& state) {
  Board board;
  it6616_dev* dev = it6616_init();
  board.model.SetTiming(1920, 1080, 60, false);
  board.model.SetPower5V(true);
  for (int i = 0; i < 10 && !it6616_get_run(dev); ++i) it6616_fsm(dev);
  if (!it6616_get_run(dev)) state.SkipWithError("no lock");
  for (auto _ : state) it6616_fsm(dev);
}
BENCHMARK(BM_IdlePollingStep);

void BM_PlugToStableOutput(benchmark::State& state) {
  Board board;
  it6616_dev* dev = it6616_init();
  board.model.SetTiming(1920, 1080, 60, false);
  int steps = 0;
  for (auto _ : state) {
    board.model.SetPower5V(true);
    while (!it6616_get_run(dev) && steps < 1000000) {
      it6616_fsm(dev);
      ++steps;
    }
    state.PauseTiming();
    board.model.SetPower5V(false);
    it6616_fsm(dev);
    state.ResumeTiming();
  }
  state.counters["steps"] = benchmark::Counter(steps, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlugToStableOutput);

}  // namespace
