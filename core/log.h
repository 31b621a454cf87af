// Debug log: the one logging operation of the device.
//
// MAIN_LOG("[%s]: text %d\n", value) writes the message with the time stamp of log_Time() as
// the first argument, to the console (mode 0 or 10), to /tmp/debug_main.txt (mode 1), or
// nowhere (any other mode). The disabled mode costs one read of the mode word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern std::atomic<int32_t> g_bFileDebugOn;
extern char g_azDebugFile[32];

constexpr long DEBUG_FILE_MAX = 2097152;            // rotate above 2 MiB
constexpr long DEFBUGDELLEN = 8192;                 // bytes dropped at each rotation
constexpr std::size_t DEBUG_AZ_LEN = 2105344;       // rotation buffer: 2 MiB + 8 KiB

// "%02d %02d:%02d:%02d.%03d" (day, hours, minutes, seconds, milliseconds) of the local time.
// errno is left unchanged. The text is per thread and valid until the thread's next call.
const char* log_Time();

// Writes one message in the given mode; use MAIN_LOG.
void MAIN_LOG_Write(int32_t mode, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Closes the log file and forgets the rotation state (tests; the device never closes it).
void MAIN_LOG_Reset();

inline bool MAIN_LOG_ModeEnabled(int32_t mode) { return mode == 0 || mode == 1 || mode == 10; }

#define MAIN_LOG(format, ...)                                                         \
  do {                                                                                \
    const int32_t main_log_mode_ = g_bFileDebugOn.load(std::memory_order_relaxed);    \
    if (MAIN_LOG_ModeEnabled(main_log_mode_))                                         \
      MAIN_LOG_Write(main_log_mode_, format, log_Time() __VA_OPT__(, ) __VA_ARGS__);  \
  } while (0)
