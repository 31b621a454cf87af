// Cost of one MAIN_LOG call: disabled (must be one read of the mode) and console mode.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/log.h"

static void BM_LogDisabled(benchmark::State& state) {
  g_bFileDebugOn.store(5);
  int i = 0;
  for (auto _ : state) {
    MAIN_LOG("[%s]: %s: value %d\n", __func__, ++i);
    benchmark::ClobberMemory();
  }
  g_bFileDebugOn.store(0);
}
BENCHMARK(BM_LogDisabled);

// Console mode with standard output sent to /dev/null (the cost of stamping and formatting).
static void BM_LogConsole(benchmark::State& state) {
  FILE* saved = stdout;
  FILE* devnull = std::fopen("/dev/null", "w");
  stdout = devnull;
  g_bFileDebugOn.store(0);
  int i = 0;
  for (auto _ : state) {
    MAIN_LOG("[%s]: %s: value %d\n", __func__, ++i);
  }
  stdout = saved;
  std::fclose(devnull);
}
BENCHMARK(BM_LogConsole);

static void BM_LogTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(log_Time());
}
BENCHMARK(BM_LogTime);
