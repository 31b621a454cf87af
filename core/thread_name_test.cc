// Thread names as the kernel shows them: long names are cut to 15 characters instead of being
// refused (which left the process name on the thread).
#include "core/thread_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

// The name /proc shows for a thread that named itself `name`.
std::string ShownName(const char* name) {
  std::string shown;
  std::thread([&] {
    MAIN_SetThreadName(name);
    shown = testsupport::ReadFile("/proc/self/task/" + std::to_string(gettid()) + "/comm");
  }).join();
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  return shown;
}

TEST(ThreadName, CutToWhatTheKernelKeeps) {
  const std::pair<const char*, const char*> cases[] = {
      {"AVSource_ThreadBody", "AVSource_Thread"},
      {"Main_Misc_Thread", "Main_Misc_Threa"},
      {"Main_GSV_GetStatus_Thread", "Main_GSV_GetSta"},
      {"do_soip2_host_1", "do_soip2_host_1"},  // exactly 15: unchanged
      {"MediaTimer", "MediaTimer"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(ShownName(name), shown) << name;
}

}  // namespace
