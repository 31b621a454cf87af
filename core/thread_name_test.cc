// Thread names as the kernel shows them: names built at run time are cut to 15 characters
// instead of being refused (which left the process name on the thread); fixed names longer
// than that do not build.
#include "core/thread_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

// Whether a fixed name of N bytes (terminating NUL included) may be given to the helper.
template <std::size_t N>
constexpr bool kNameable = requires(const char (&name)[N]) { MAIN_SetThreadName(name); };

static_assert(kNameable<1> && kNameable<16>, "names up to 15 characters build");
static_assert(!kNameable<17> && !kNameable<32>, "a fixed name Linux would refuse must not build");

// The name /proc shows for the calling thread.
std::string OwnShownName() {
  std::string shown = testsupport::ReadFile("/proc/self/task/" + std::to_string(gettid()) + "/comm");
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  return shown;
}

TEST(ThreadName, RunTimeNamesAreCutToWhatTheKernelKeeps) {
  struct Case {
    const char* name;
    const char* shown;
    bool whole;
  };
  const Case cases[] = {
      {"AVSource_ThreadBody", "AVSource_Thread", false},
      {"Main_GSV_GetStatus_Thread", "Main_GSV_GetSta", false},
      {"do_soip2_host_1", "do_soip2_host_1", true},  // exactly 15: unchanged
      {"MediaTimer", "MediaTimer", true},
  };
  for (const Case& c : cases) {
    bool whole = !c.whole;
    std::string shown;
    std::thread([&] {
      whole = MAIN_SetThreadNameCut(c.name);
      shown = OwnShownName();
    }).join();
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(whole, c.whole) << c.name;
  }
}

TEST(ThreadName, FixedNameIsShownWhole) {
  std::string shown;
  std::thread([&] {
    MAIN_SetThreadName("ExactlyFifteen!");
    shown = OwnShownName();
  }).join();
  EXPECT_EQ(shown, "ExactlyFifteen!");
}

}  // namespace
