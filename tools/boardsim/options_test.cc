/*
 * Tests the boardsim command line: the run defaults, every run option with its normalised value, a
 * table of lines that must be refused with an error text, ctl lines reduced to their request line,
 * and key names turned into pins and times. Split breaks each test line at single spaces into the
 * argument list that ParseCommandLine receives, so none of the test arguments can contain a space.
 * CheckCtlRequest and ParseKeyRequest are also called directly, which covers requests such as
 * reboot that the command line refuses.
 */
#include "tools/boardsim/options.h"

#include <gtest/gtest.h>

#include "tools/boardsim/board_image.h"

namespace boardsim {
namespace {

// Runs of spaces give no empty words, and an empty line gives an empty list, which
// ParseCommandLine refuses as a missing command.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> w;
  std::string cur;
  for (char c : s) {
    if (c == ' ') {
      if (!cur.empty()) w.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) w.push_back(cur);
  return w;
}

TEST(Options, RunDefaultsAndEveryOption) {
  // With only --dir given, every other field must keep its default.
  auto r = ParseCommandLine(Split("run --dir /tmp/b"));
  ASSERT_TRUE(r.command) << r.error;
  auto run = std::get<RunOptions>(*r.command);
  EXPECT_EQ(run.dir, "/tmp/b");
  EXPECT_FALSE(run.boardType);
  EXPECT_FALSE(run.oldBoard);
  EXPECT_FALSE(run.mac);
  EXPECT_EQ(run.bridge, "brenc0");
  EXPECT_EQ(run.hostAddress, "169.254.0.1");
  EXPECT_EQ(run.hostPrefix, 16);
  EXPECT_EQ(run.firmwareBuild, "");
  EXPECT_EQ(run.watchdogSlowdown, 1);

  // Every run option is given at once, with --dir in the middle, which shows that the order of
  // options is free.
  r = ParseCommandLine(Split("run --board-type 3 --old-board --mac 02-AA-bb-00-11-22 --encoderd /x/encoderd "
                             "--bridge br-test.1 --ip 169.254.77.1/24 --audio-wav /x/tone.wav --dir d "
                             "--firmware-build /x/build-armhf --watchdog-slowdown 20"));
  ASSERT_TRUE(r.command) << r.error;
  run = std::get<RunOptions>(*r.command);
  EXPECT_EQ(run.boardType, 3);
  EXPECT_TRUE(run.oldBoard);
  // A MAC written with dashes and mixed case comes out colon-separated and in lower case.
  EXPECT_EQ(run.mac, "02:aa:bb:00:11:22");
  EXPECT_EQ(run.encoderd, "/x/encoderd");
  EXPECT_EQ(run.bridge, "br-test.1");
  EXPECT_EQ(run.hostAddress, "169.254.77.1");
  EXPECT_EQ(run.hostPrefix, 24);
  EXPECT_EQ(run.audioWav, "/x/tone.wav");
  EXPECT_EQ(run.firmwareBuild, "/x/build-armhf");
  EXPECT_EQ(run.watchdogSlowdown, 20);
}

TEST(Options, RefusedCommandLines) {
  // Each kind of refusal appears here: unknown commands and options, missing values, numbers out
  // of range or with trailing characters, a bad MAC, bridge name or address, ctl without a leading
  // --dir, reboot, and wrong word counts.
  const char* bad[] = {
      "",
      "start --dir d",
      "run",
      "run --dir",
      "run --dir d --board-type 4",
      "run --dir d --board-type -1",
      "run --dir d --board-type 1x",
      "run --dir d --mac 02:00:00:00:00",
      "run --dir d --mac 03:00:00:00:00:01",  // multicast
      "run --dir d --bridge this-name-is-too-long",
      "run --dir d --firmware-build",
      "run --dir d --watchdog-slowdown 0",
      "run --dir d --watchdog-slowdown 21",
      "run --dir d --watchdog-slowdown 2x",
      "run --dir d --bridge br;rm",
      "run --dir d --ip 169.254.0.300",
      "run --dir d --ip 169.254.0.1/33",
      "run --dir d --verbose",
      "ctl status",
      "ctl --dir d",
      "ctl --dir d reboot",
      "ctl --dir d frobnicate",
      "ctl --dir d status now",
      "ctl --dir d key",
      "ctl --dir d key left 100",
      "ctl --dir d key up",
      "ctl --dir d key up 0",
      "ctl --dir d key up -5",
      "ctl --dir d key up 100ms",
      "ctl --dir d key up 600001",
      "ctl --dir d power-cycle 3",
      "run --dir d --audio-wav",
      "ctl --dir d source",
      "ctl --dir d source audio",
      "ctl --dir d source audio 22050",
      "ctl --dir d source audio 48000x",
      "ctl --dir d source audio 96000",
      "ctl --dir d source video 48000",
      "ctl --dir d source audio 48000 1",
  };
  // Every line must fail with a non-empty error text, not just fail.
  for (const char* line : bad) {
    const auto r = ParseCommandLine(Split(line));
    EXPECT_FALSE(r.command) << "'" << line << "' was accepted";
    EXPECT_FALSE(r.error.empty()) << line;
  }
}

TEST(Options, CtlRequests) {
  // The request line is the words after "--dir d", joined with single spaces.
  const std::pair<const char*, const char*> good[] = {{"ctl --dir d status", "status"},
                                                      {"ctl --dir d power-cycle", "power-cycle"},
                                                      {"ctl --dir d key both 250", "key both 250"},
                                                      {"ctl --dir d key reset 600000", "key reset 600000"},
                                                      {"ctl --dir d source audio 44100", "source audio 44100"},
                                                      {"ctl --dir d link down", "link down"},
                                                      {"ctl --dir d link up", "link up"}};
  for (const auto& [args, line] : good) {
    const auto r = ParseCommandLine(Split(args));
    ASSERT_TRUE(r.command) << args << ": " << r.error;
    EXPECT_EQ(std::get<CtlOptions>(*r.command).line, line);
    EXPECT_EQ(std::get<CtlOptions>(*r.command).dir, "d");
  }
  // What the server accepts from inside the board as well.
  EXPECT_EQ(CheckCtlRequest("reboot"), "");
  EXPECT_NE(CheckCtlRequest(""), "");
  // Four words make a key request invalid even though both numbers are in range.
  EXPECT_NE(CheckCtlRequest("key up 1 2"), "");
  EXPECT_EQ(CheckCtlRequest("source audio 32000"), "");
  // 32000 is one of the accepted audio rates and 16000 is not.
  EXPECT_NE(CheckCtlRequest("source audio 16000"), "");
  EXPECT_NE(CheckCtlRequest("link"), "");
  EXPECT_NE(CheckCtlRequest("link sideways"), "");
  EXPECT_NE(CheckCtlRequest("link up now"), "");
}

TEST(Options, KeyPinsAndTimes) {
  const struct {
    const char* line;
    std::vector<int> pins;
    int ms;
  } cases[] = {{"key reset 3500", {kPinKeyReset}, 3500},
               {"key up 1", {kPinKeyUp}, 1},
               {"key down 6000", {kPinKeyDown}, 6000},
               {"key both 80", {kPinKeyUp, kPinKeyDown}, 80}};
  for (const auto& c : cases) {
    const auto k = ParseKeyRequest(c.line);
    ASSERT_TRUE(k) << c.line;
    EXPECT_EQ(k->pins, c.pins) << c.line;
    EXPECT_EQ(k->ms, c.ms) << c.line;
  }
  // The number does not fit in an int, so from_chars reports it as out of range and the request is
  // refused rather than wrapped.
  EXPECT_FALSE(ParseKeyRequest("key up 99999999999"));
}

}  // namespace
}  // namespace boardsim
