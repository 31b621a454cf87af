// Command line of boardsim.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace boardsim {

struct RunOptions {
  std::string dir;
  std::optional<int> boardType;  // 0..3; default 1 or what the board directory was built with
  bool oldBoard = false;
  std::optional<std::string> mac;  // normalised "aa:bb:.."
  std::string encoderd;            // empty: the firmware build's encoderd
  // Build directory whose firmware programs the board runs (encoderd unless --encoderd, the
  // service daemon, the web CGI program); empty: the build boardsim belongs to. A build for
  // the board's CPU runs here through qemu-user (binfmt_misc).
  std::string firmwareBuild;
  int watchdogSlowdown = 1;  // --watchdog-slowdown: the watchdog's time-outs last N times longer
  std::string bridge = "brenc0";
  std::string hostAddress = "169.254.0.1";  // the bridge's address in the calling namespace
  int hostPrefix = 16;
  std::string source = "none";  // --source: "none" or "WxH@RATE[i][,hdcp][,force]"
  std::string audioWav;  // the HDMI source plays this 16-bit PCM WAV file instead of its tone
};

// One request to a running board; `line` is what goes over the control socket.
struct CtlOptions {
  std::string dir;
  std::string line;
};

struct HelpRequest {};

using Command = std::variant<RunOptions, CtlOptions, HelpRequest>;

struct ParseResult {
  std::optional<Command> command;
  std::string error;  // set when command is empty: the text for stderr (exit status 2)
};

ParseResult ParseCommandLine(const std::vector<std::string>& args);

// Checks one control request line ("status", "key up 200", "source unplug", "power-cycle",
// "reboot"); returns
// an empty string when it is valid, otherwise what is wrong. The server applies the same check.
std::string CheckCtlRequest(const std::string& line);

// Parses a key request ("key reset 3500"); pins pressed and the press time.
struct KeyRequest {
  std::vector<int> pins;
  int ms = 0;
};
std::optional<KeyRequest> ParseKeyRequest(const std::string& line);

bool ParseIPv4(const std::string& text, std::string& address, int& prefix);

const char* UsageText();

}  // namespace boardsim
