// encoderd with a stall switch, built for tests only (never installed on a board).
//
// When the board file /tmp/stall_thread holds the name of a watched thread, that thread stops
// at its next check-in and never returns, as a wedged thread would. The supervision loop must
// then stop feeding the watchdog, and the board restarts.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/liveness.h"
#include "app/main.h"
#include "platform/board_root.h"

namespace {

void StallHook(const char* name) {
  // The file is looked at no more than every 100 ms per thread.
  thread_local auto s_next = std::chrono::steady_clock::time_point{};
  const auto now = std::chrono::steady_clock::now();
  if (now < s_next) return;
  s_next = now + std::chrono::milliseconds(100);
  std::ifstream in(platform::BoardPath("/tmp/stall_thread"));
  std::string wanted;
  if (!(in >> wanted) || wanted != name) return;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main() {
  MAIN_Liveness_SetCheckInHook(StallHook);
  return MAIN_Main();
}
