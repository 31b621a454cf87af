// The receiver's EDID fuzz harness accepts the project's own EDIDs: its checks must hold for
// every well-formed EDID, or fuzzing stops at the first seed.
#include <gtest/gtest.h>

#include "fuzz/it6616_edid_fuzz.cc"
#include "hdmi/it6616.h"
#include "hdmi/edid_test_util.h"

namespace {

TEST(EdidFuzzSeeds, HarnessAcceptsTheFixturesAndTheReceiversOwnEdid) {
  for (const char* name : {"tv4k.hex", "avr1080.hex"}) {
    SCOPED_TRACE(name);
    const edidtest::Edid e = edidtest::LoadFixture(name);
    ASSERT_EQ(e[0], 0x00);
    ASSERT_EQ(e[1], 0xFF) << "fixture not found";
    EXPECT_EQ(LLVMFuzzerTestOneInput(e.data(), e.size()), 0);
  }
  EXPECT_EQ(LLVMFuzzerTestOneInput(it6616_default_edid, sizeof it6616_default_edid), 0);
}

}  // namespace
