// The setters of the device, manual, miscellaneous and matrix blocks: the range of each value
// is checked in one place, and a refused value leaves the stored one as it was.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "core/edid_index.h"

namespace {

// Each test runs on a copy of the global record taken in SetUp and put back in TearDown, so values
// set here do not reach other tests.
class ConfigSettings : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = g_stConfigAttr; }
  void TearDown() override { g_stConfigAttr = saved_; }
  CONFIG_ATTR_S saved_{};
};

TEST_F(ConfigSettings, WordsOutsideTheirRangeAreRefusedAndKeepTheStoredValue) {
  struct Case {
    const char* name;
    int32_t (*set)(int32_t);
    int32_t* field;
    int32_t value;
    int32_t result;
    int32_t stored;  // with 5 stored before
  };
  MANUAL_ATTR_S& m = g_stConfigAttr.stManual;
  MISC_ATTR_S& x = g_stConfigAttr.stMiscAttr;
  // Each row first stores 5, so a refused value must leave 5. The id row setting 5 expects 0
  // because StoreIfChanged finds the value already there, and the hdcp and telnet setters return 0
  // rather than 1 on success.
  const Case cases[] = {
      {"id", CONFIG_SetId, &m.s32ID, 0, 1, 0},
      {"id", CONFIG_SetId, &m.s32ID, 762, 1, 762},
      {"id", CONFIG_SetId, &m.s32ID, 5, 0, 5},
      {"id", CONFIG_SetId, &m.s32ID, 763, -1, 5},
      {"id", CONFIG_SetId, &m.s32ID, -1, -1, 5},
      {"edid", CONFIG_SetEdidIndex, &m.s32Edid_index, EDID_INDEX_USER2, 1, EDID_INDEX_USER2},
      {"edid", CONFIG_SetEdidIndex, &m.s32Edid_index, 0, 1, 0},
      {"edid", CONFIG_SetEdidIndex, &m.s32Edid_index, EDID_INDEX_USER2 + 1, -1, 5},
      {"edid", CONFIG_SetEdidIndex, &m.s32Edid_index, -1, -1, 5},
      {"hdcp", CONFIG_SetHdcpMode, &x.s32HdcpMode, 2, 0, 2},
      {"hdcp", CONFIG_SetHdcpMode, &x.s32HdcpMode, 3, -1, 5},
      {"hdcp", CONFIG_SetHdcpMode, &x.s32HdcpMode, -1, -1, 5},
      {"telnet", CONFIG_SetTelnetPort, &x.s32TelnetPort, 65535, 0, 65535},
      {"telnet", CONFIG_SetTelnetPort, &x.s32TelnetPort, 0, -1, 5},
      {"telnet", CONFIG_SetTelnetPort, &x.s32TelnetPort, 65536, -1, 5},
  };
  for (const Case& c : cases) {
    *c.field = 5;
    EXPECT_EQ(c.set(c.value), c.result) << c.name << " " << c.value;
    EXPECT_EQ(*c.field, c.stored) << c.name << " " << c.value;
  }
  // Start-up: an ID the device cannot have becomes 0.
  m.s32ID = 763;
  // 763 is one above CONFIG_ID_MAX and is reset, while 762 is kept.
  EXPECT_EQ(CONFIG_CheckId(), 0);
  m.s32ID = 762;
  EXPECT_EQ(CONFIG_CheckId(), 762);
}

TEST_F(ConfigSettings, TextsAreCutToTheirWidthAndUnreadableOnesRefused) {
  ASSERT_EQ(CONFIG_SetAlias("stage left"), 0);
  // A newline and double quotes are both expected to be refused, and the check two lines down
  // shows that the earlier alias survived.
  EXPECT_EQ(CONFIG_SetAlias("a\nrtspport=1"), -1);
  EXPECT_EQ(CONFIG_SetAlias("say \"hi\""), -1);
  EXPECT_STREQ(g_stConfigAttr.stDevAttr.azAlias, "stage left");
  // Width 32 keeps 31 characters; the default width is expected to keep 127.
  EXPECT_EQ(CONFIG_SetAlias(std::string(200, 'x'), 32), 0);
  EXPECT_EQ(std::string(g_stConfigAttr.stDevAttr.azAlias), std::string(31, 'x'));
  EXPECT_EQ(CONFIG_SetAlias(std::string(200, 'y')), 0);
  EXPECT_EQ(std::string(g_stConfigAttr.stDevAttr.azAlias), std::string(127, 'y'));

  // 80 characters are cut to 63, which is the 64-byte field less its terminator.
  CONFIG_SetMiscText(&MISC_ATTR_S::azDot1xUser, std::string(80, 'u'));
  EXPECT_EQ(std::string(g_stConfigAttr.stMiscAttr.azDot1xUser), std::string(63, 'u'));
  CONFIG_SetMatrixSource(CONFIG_MATRIX_IR, 1, "0a1b2c3d4e5f");
  EXPECT_EQ(g_stConfigAttr.stMatrixAttr.s32IrSource, 1);
  EXPECT_STREQ(g_stConfigAttr.stMatrixAttr.azIrSourceId, "0a1b2c3d4e5f");
  // Binding the IR source must not copy the ID into the serial binding.
  EXPECT_STRNE(g_stConfigAttr.stMatrixAttr.azSerialSourceId, "0a1b2c3d4e5f");
}

}  // namespace
