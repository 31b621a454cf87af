// Names of the device's threads as ps, top and /proc show them.
#pragma once

#include <cstddef>

// Linux keeps 15 characters of a thread's name and refuses a longer one outright (the thread
// then shows the process name, "encoderd").
inline constexpr std::size_t MAIN_THREAD_NAME_MAX = 15;

// Names the calling thread with a name built at run time: a name longer than Linux keeps is cut
// to its first 15 characters, as the kernel would cut it, instead of being refused. Returns
// true when the whole name was kept.
bool MAIN_SetThreadNameCut(const char* name);

// Names the calling thread with a name known when the program is built (a literal or a
// 16-byte buffer): a longer one does not compile, so it can never be left unset on the board.
// Registrations with the watchdog keep their own, longer names.
template <std::size_t N>
  requires(N <= MAIN_THREAD_NAME_MAX + 1)
void MAIN_SetThreadName(const char (&name)[N]) {
  MAIN_SetThreadNameCut(name);
}
