// avctl on several devices: which devices a list or --all picks, the progress lines, and the
// refusals that come before anything is sent.
#include "fleet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ctl_cmd.h"
#include "image_cmd.h"

namespace {

using avctl::FleetDevice;

// Five discovery answers: two encoders with distinct IDs, two factory-new encoders that both hold
// ID 0, and one decoder. Together they test ID matching of several devices and the encoder-only
// --all.
const std::vector<FleetDevice> kFound = {
    {"02005ef10ab0", "1", "encoder", "169.254.9.10", "Lobby", "A4700MS", "1.0.0"},
    {"02005ef10bb0", "2", "encoder", "169.254.9.11", "Stage", "A4700MS", "1.0.0"},
    {"02005ef10cb0", "0", "encoder", "169.254.9.12", "", "A4700C", "1.0.0"},
    {"02005ef10db0", "0", "encoder", "169.254.9.13", "", "A4700C", "1.0.0"},
    {"0200dec001f5", "501", "decoder", "169.254.9.201", "Decoder 1", "decoder-sim", "decoder-sim"},
};

std::string Ids(const std::vector<FleetDevice>& targets) {
  std::string s;
  for (const FleetDevice& d : targets) s += (s.empty() ? "" : " ") + (d.deviceId.empty() ? d.address : d.deviceId);
  return s;
}

TEST(FleetTargets, ListsAndAllPickTheDevicesTheyName) {
  // `picked` is the expected id list when `ok`, and the required start of the error when not. An
  // empty `picked` skips the message check.
  struct Case {
    const char* list;
    bool all;
    bool unknownAddresses;
    const char* picked;  // device ids (or addresses), or the start of the refusal
    bool ok;
  };
  const Case cases[] = {
      // --all is every encoder, never a decoder.
      {"", true, false, "02005ef10ab0 02005ef10bb0 02005ef10cb0 02005ef10db0", true},
      // Device ids in any case, ID numbers, addresses; in the order named, each device once.
      {"169.254.9.11,02005EF10AB0,2", false, false, "02005ef10bb0 02005ef10ab0", true},
      // An ID number picks every device holding it (two factory-new encoders hold 0).
      {"0", false, false, "02005ef10cb0 02005ef10db0", true},
      {"007,501", false, false, "", false},  // no device has ID 7
      {"1,501", false, false, "02005ef10ab0 0200dec001f5", true},
      // An address nobody answered from: only where the command can reach it without discovery.
      {"1,169.254.9.99", false, true, "02005ef10ab0 169.254.9.99", true},
      {"1,169.254.9.99", false, false, "no device answered discovery as 169.254.9.99", false},
      {"1,,2", false, false, "empty item", false},
      {"1,stage", false, true, "'stage' is neither", false},
      {"1", true, false, "give either --all or a list", false},
  };
  for (const Case& c : cases) {
    std::vector<FleetDevice> targets;
    std::string error;
    const bool ok = avctl::SelectTargets(kFound, c.list, c.all, c.unknownAddresses, targets, error);
    // ASSERT stops at the first wrong outcome, since comparing targets or errors after it would
    // only add noise.
    ASSERT_EQ(ok, c.ok) << c.list << ": " << error;
    if (ok) {
      EXPECT_EQ(Ids(targets), c.picked) << c.list;
    } else if (*c.picked != '\0') {
      // rfind(prefix, 0) == 0 checks that the error starts with the text, so the rest of the
      // message may change freely.
      EXPECT_EQ(error.rfind(c.picked, 0), 0u) << c.list << ": " << error;
    }
  }
  std::vector<FleetDevice> targets;
  std::string error;
  // With only the decoder found, --all has nothing to pick and is refused, even though discovery
  // got an answer.
  EXPECT_FALSE(avctl::SelectTargets({kFound.back()}, "", true, false, targets, error));
  EXPECT_EQ(error, "no encoder answered discovery");
  EXPECT_TRUE(avctl::IsTargetList("1,2"));
  EXPECT_TRUE(avctl::IsTargetList("3"));  // an ID number, not the address 0.0.0.3
  EXPECT_FALSE(avctl::IsTargetList("02005ef10ab0"));
  EXPECT_FALSE(avctl::IsTargetList("169.254.9.10"));
  // Unlike "3", "1234" is not taken as a bare ID number, so it stays one device.
  EXPECT_FALSE(avctl::IsTargetList("1234"));
}

TEST(FleetProgress, OffATerminalEachChangeIsALineAndBarsOnlyAtNewQuarters) {
  std::ostringstream out;
  avctl::ProgressLines lines(out, {"169.254.9.10", "169.254.9.9"}, false);
  lines.Update(0, "169.254.9.10: model A4700MS");
  // Quarters of each bar: 10 gives 0 (printed as the first), 20 gives 0 (skipped), 30 gives 1, 60
  // gives 2, 100 gives 4, and the repeated 100 is skipped.
  for (int pct : {10, 20, 30, 60, 100, 100}) {
    std::ostringstream bar;
    avctl::UpgradeProgressBar(bar, static_cast<uint64_t>(pct), 100, false);
    // The bar begins with "\r"; substr(1) removes it.
    lines.Update(0, bar.str().substr(1));  // without its "\r", as a LineSink hands it on
  }
  lines.Update(1, "169.254.9.9: model A4700MS");
  lines.Update(0, "the device restarts...");
  lines.Finish(1, false, "upgrade failed: the device refused the image: model name err");
  lines.Update(0, "upgrade finished after 5 s");
  lines.Finish(0, true, "upgrade finished after 5 s");
  const std::string want =
      "169.254.9.10  169.254.9.10: model A4700MS\n"
      "169.254.9.10  [####                                    ]  10%\n"
      "169.254.9.10  [############                            ]  30%\n"
      "169.254.9.10  [########################                ]  60%\n"
      "169.254.9.10  [########################################] 100%\n"
      "169.254.9.9   169.254.9.9: model A4700MS\n"
      "169.254.9.9   FAILED: upgrade failed: the device refused the image: model name err\n"
      "169.254.9.10  the device restarts...\n"
      "169.254.9.10  done: upgrade finished after 5 s\n";
  EXPECT_EQ(out.str(), want);
}

TEST(FleetProgress, OnATerminalTheLinesAreRedrawnInPlaceAndCutToItsWidth) {
  std::ostringstream out;
  // With 12 columns, each drawn line is cut to 11 characters: "a   done: o" and "bb  a line ".
  avctl::ProgressLines lines(out, {"a", "bb"}, true, 12);
  lines.Update(0, "first");
  lines.Draw();
  // Each line starts with "\r\033[K" (return, then erase to the end of the line). Device 1 has no
  // text yet, so only its padded name is drawn.
  EXPECT_EQ(out.str(), "\r\033[Ka   first\n\r\033[Kbb  \n");
  out.str("");
  lines.Update(1, "a line longer than the terminal");
  lines.Finish(0, true, "ok");
  lines.Draw();
  // "\033[2A" moves the cursor up over the two lines drawn before, so the block is rewritten in
  // place.
  EXPECT_EQ(out.str(), "\033[2A\r\033[Ka   done: o\n\r\033[Kbb  a line \n");
}

TEST(FleetProgress, LineSinkHandsOnLinesEndedByReturnOrNewline) {
  std::vector<std::string> got;
  avctl::LineSink sink([&got](const std::string& l) { got.push_back(l); });
  std::ostream o(&sink);
  o << "A: model A4700MS\n";
  avctl::UpgradeProgressBar(o, 50, 100);
  avctl::UpgradeProgressBar(o, 100, 100);
  o << "\nsent 100 bytes\n\nupgrade finished";
  // The bars' leading "\r" ends the line before them, and empty lines are skipped. The four lines
  // are "A: model…", the 50% bar, the 100% bar and "sent 100 bytes". "upgrade finished" waits for
  // Flush.
  EXPECT_EQ(got.size(), 4u);
  sink.Flush();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(avctl::ProgressPercent(got[1]), 50);
  EXPECT_EQ(avctl::ProgressPercent(got[2]), 100);
  EXPECT_EQ(avctl::ProgressPercent(got[3]), -1);
  EXPECT_EQ(sink.Last(), "upgrade finished");
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"A: model A4700MS", "sent 100 bytes", "upgrade finished"}));
}

TEST(FleetParallel, EveryItemRunsOnceWithAtMostTheBoundAtATime) {
  // 64 exceeds the 20 items, so the bound can be larger than the work.
  for (std::size_t bound : {1u, 3u, 64u}) {
    std::vector<std::atomic<int>> runs(20);
    std::atomic<int> now{0}, most{0};
    avctl::ForEachParallel(runs.size(), bound, [&](std::size_t i) {
      const int n = ++now;
      // Raises `most` to the highest count of overlapping runs seen. compare_exchange_weak reloads
      // `m` on failure, so the loop ends once `most` is at least `n`.
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      // Yielding keeps each run alive longer, so overlapping runs are more likely to be observed.
      std::this_thread::yield();
      ++runs[i];
      --now;
    });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    // Only the upper bound is checked; how many runs actually overlap depends on scheduling.
    EXPECT_LE(most.load(), static_cast<int>(bound));
  }
}

// Refusals that hold for every device come once, before discovery (the loopback interface is
// given so that nothing could leave this machine even if they did not).
TEST(FleetCommands, WhatNoDeviceWouldTakeIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const std::string image = testing::TempDir() + "/fleet_not_an_image.bin";
  // The content is not an upgrade image, so the upgrade below must be refused before any device is
  // contacted.
  std::ofstream(image) << "not an image";
  const Case cases[] = {
      {{"--all", "id", "4"}, "an ID is one device's own"},
      {{"1,2", "net", "static", "198.51.100.2", "255.255.255.0", "198.51.100.1"}, "a static address is one device's own"},
      {{"--all", "main", "bitrate=99999"}, "bitrate 99999 is outside the main stream's limits"},
      {{"1,2", "sub", "colour=red"}, "unknown sub stream setting"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The loopback interface and a short time-out keep the run local and brief in case a refusal
    // came too late.
    args.insert(args.end(), {"--iface", "127.0.0.1", "--timeout", "0.2"});
    std::ostringstream out, err;
    // A refusal exits with 1 and writes nothing to `out`.
    EXPECT_EQ(avctl::SetCommand(args, out, err), 1) << c.reason;
    EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out, err;
  EXPECT_EQ(avctl::UpgradeCommand({"--all", image, "--iface", "127.0.0.1"}, out, err), 1);
  EXPECT_NE(err.str().find("refused here"), std::string::npos) << err.str();
  // These argument errors exit with 2, apart from the refusals' 1.
  EXPECT_EQ(avctl::UpgradeCommand({"1,2", image, "--parallel", "0"}, out, err), 2);
  EXPECT_EQ(avctl::UpgradeCommand({"--all", "1,2", image}, out, err), 2);  // --all takes no list
  std::remove(image.c_str());
}

}  // namespace
