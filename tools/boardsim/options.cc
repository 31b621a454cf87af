/*
 * Turns boardsim's arguments into one of three commands, run options, a ctl request line or a help
 * request, or into an error text for stderr. For run, flags may come in any order, and each value
 * is checked when it is read (number ranges, MAC, bridge name, IPv4 with prefix, source spec);
 * --dir is required only after the loop. For ctl, --dir must come first, and the remaining words
 * are joined with single spaces into the request line, which CheckCtlRequest must accept.
 * CheckCtlRequest splits a line into whitespace-separated words and checks each command's
 * arguments, and it uses ParseKeyRequest for the key press time.
 */
#include "tools/boardsim/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <sstream>

#include "tools/boardsim/board_image.h"
#include "tools/boardsim/hdmi_source.h"

namespace boardsim {
namespace {

// 600000 ms is ten minutes, the longest key press accepted.
constexpr int kMaxPressMs = 600000;

// from_chars must use up the whole string, so "1x", a leading '+' or space, and values too large
// for int (out of range, such as 99999999999) are all refused, as well as values outside lo..hi;
// out is written only on success.
bool ParseInt(const std::string& s, int lo, int hi, int& out) {
  int v = 0;
  const char* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, v);
  if (s.empty() || r.ec != std::errc() || r.ptr != end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// At most 15 characters, the Linux limit for an interface name; only letters, digits, '-', '_' and
// '.' are allowed, so for example "br;rm" is refused at the ';'.
bool ValidBridgeName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Runs of whitespace separate words and leading or trailing whitespace is dropped; an empty or
// blank line gives no words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// A result with no command; the text becomes the error.
ParseResult Fail(std::string text) { return ParseResult{std::nullopt, std::move(text)}; }

}  // namespace

const char* UsageText() {
  return "usage:\n"
         "  boardsim run --dir DIR [--board-type 0|1|2|3] [--old-board] [--mac MAC]\n"
         "               [--encoderd PATH] [--firmware-build DIR] [--watchdog-slowdown 1..20]\n"
         "               [--bridge BRIDGE] [--ip A.B.C.D[/N]]\n"
         "               [--source WxH@RATE[i][,hdcp][,force]|none]   (default none)\n"
         "  boardsim ctl --dir DIR status\n"
         "  boardsim ctl --dir DIR key reset|up|down|both MS\n"
         "  boardsim ctl --dir DIR source plug WxH@RATE[i] [hdcp] [force]\n"
         "  boardsim ctl --dir DIR source unplug\n"
         "  boardsim ctl --dir DIR source audio 32000|44100|48000\n"
         "  boardsim ctl --dir DIR power-cycle\n"
         "  boardsim ctl --dir DIR link down|up\n"
         "  boardsim ctl --dir DIR ir receive HEX\n"
         "  boardsim ctl --dir DIR hid leds 0-255\n";
}

bool ParseIPv4(const std::string& text, std::string& address, int& prefix) {
  std::string a = text;
  int p = 16;
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    a = text.substr(0, slash);
    if (!ParseInt(text.substr(slash + 1), 1, 30, p)) return false;
  }
  in_addr tmp{};
  if (inet_pton(AF_INET, a.c_str(), &tmp) != 1) return false;
  address = a;
  prefix = p;
  return true;
}

// Exactly three words, "key NAME MS"; "both" presses the up and down pins together, in that order,
// and the time must be 1 to 600000 ms.
std::optional<KeyRequest> ParseKeyRequest(const std::string& line) {
  const auto w = Words(line);
  if (w.size() != 3 || w[0] != "key") return std::nullopt;
  KeyRequest k;
  if (w[1] == "reset") {
    k.pins = {kPinKeyReset};
  } else if (w[1] == "up") {
    k.pins = {kPinKeyUp};
  } else if (w[1] == "down") {
    k.pins = {kPinKeyDown};
  } else if (w[1] == "both") {
    k.pins = {kPinKeyUp, kPinKeyDown};
  } else {
    return std::nullopt;
  }
  if (!ParseInt(w[2], 1, kMaxPressMs, k.ms)) return std::nullopt;
  return k;
}

// Returns an empty string for a valid line; otherwise the text says what is wrong, and each
// command checks its own word count.
std::string CheckCtlRequest(const std::string& line) {
  const auto w = Words(line);
  if (w.empty()) return "missing command (status, key, source, power-cycle)";
  if (w[0] == "source") {
    std::string err;
    // The words after "source" are checked by ParseSourceWords, whose error text is passed on as
    // it is.
    if (!ParseSourceWords(std::vector<std::string>(w.begin() + 1, w.end()), &err)) return err;
    return {};
  }
  if (w[0] == "status" || w[0] == "power-cycle" || w[0] == "reboot") {
    if (w.size() != 1) return "'" + w[0] + "' takes no arguments";
    return {};
  }
  if (w[0] == "ir") {
    if (w.size() < 3 || w[1] != "receive") return "usage: ir receive HEX";
    std::string hex;
    // The hex words are joined, so "00 00 ff ff" and "0000ffff" give the same code.
    for (size_t i = 2; i < w.size(); ++i) hex += w[i];
    // The code must have an even number of hex digits, at most 240, so it makes 1 to 120 whole
    // bytes.
    if (hex.size() > 240 || hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return "bad code '" + hex + "' (hexadecimal bytes, at most 120)";
    return {};
  }
  if (w[0] == "hid") {
    // The value may have at most three digits, so stoi cannot overflow; a digit-only check refuses
    // "-1", and 256 fails the comparison with 255.
    if (w.size() != 3 || w[1] != "leds" || w[2].empty() || w[2].size() > 3 ||
        w[2].find_first_not_of("0123456789") != std::string::npos || std::stoi(w[2]) > 255)
      return "usage: hid leds 0-255";
    return {};
  }
  if (w[0] == "link") {
    if (w.size() != 2 || (w[1] != "down" && w[1] != "up")) return "usage: link down|up";
    return {};
  }
  if (w[0] == "key") {
    if (w.size() != 3) return "usage: key reset|up|down|both MS";
    if (w[1] != "reset" && w[1] != "up" && w[1] != "down" && w[1] != "both") {
      return "unknown key '" + w[1] + "' (reset, up, down, both)";
    }
    // The word count and key name are already checked, so a failure here can only come from the
    // press time.
    if (!ParseKeyRequest(line)) return "bad press time '" + w[2] + "' (milliseconds, 1 to 600000)";
    return {};
  }
  return "unknown command '" + w[0] + "' (status, key, source, power-cycle)";
}

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("missing command (run or ctl)");
  // Help takes precedence over everything after it.
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") return ParseResult{HelpRequest{}, {}};
  if (args[0] == "run") {
    RunOptions o;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Takes the next argument as the option's value and advances i past it; a missing or empty
      // next argument makes the option fail.
      auto value = [&](std::string& out) {
        if (i + 1 >= args.size() || args[i + 1].empty()) return false;
        out = args[++i];
        return true;
      };
      std::string v;
      if (a == "--old-board") {
        o.oldBoard = true;
      } else if (a == "--dir") {
        if (!value(o.dir)) return Fail("--dir needs a directory");
      } else if (a == "--board-type") {
        int t = 0;
        if (!value(v) || !ParseInt(v, 0, 3, t)) return Fail("--board-type must be 0, 1, 2 or 3");
        o.boardType = t;
      } else if (a == "--mac") {
        if (!value(v)) return Fail("--mac needs an address");
        auto m = NormaliseMac(v);
        if (!m) return Fail("bad MAC address '" + v + "' (expected aa:bb:cc:dd:ee:ff)");
        // The low bit of the first octet is the Ethernet multicast bit; "03:..." has it set and is
        // refused. The normalised form begins with that octet as two hex digits.
        if (std::stoi(m->substr(0, 2), nullptr, 16) & 1) return Fail("MAC address '" + v + "' is a multicast address");
        o.mac = *m;
      } else if (a == "--encoderd") {
        if (!value(o.encoderd)) return Fail("--encoderd needs a path");
      } else if (a == "--firmware-build") {
        if (!value(o.firmwareBuild)) return Fail("--firmware-build needs a build directory");
      } else if (a == "--watchdog-slowdown") {
        // ParseInt writes into watchdogSlowdown only when the value is in 1..20.
        if (!value(v) || !ParseInt(v, 1, 20, o.watchdogSlowdown)) return Fail("--watchdog-slowdown must be 1 to 20");
      } else if (a == "--bridge") {
        if (!value(v) || !ValidBridgeName(v)) {
          return Fail("bad bridge name '" + v + "' (1 to 15 letters, digits, '-', '_', '.')");
        }
        o.bridge = v;
      } else if (a == "--source") {
        std::string err;
        if (!value(v) || !ParseSourceOption(v, &err)) {
          // A reason given by ParseSourceOption is preferred; the generic text covers a missing
          // value.
          return Fail(err.empty() ? "--source needs WxH@RATE[i][,hdcp][,force] or none" : err);
        }
        o.source = v;
      } else if (a == "--audio-wav") {
        if (!value(o.audioWav)) return Fail("--audio-wav needs a file");
      } else if (a == "--ip") {
        // hostAddress and hostPrefix keep their defaults unless the whole address parses.
        if (!value(v) || !ParseIPv4(v, o.hostAddress, o.hostPrefix)) {
          return Fail("bad address '" + v + "' for --ip (expected A.B.C.D or A.B.C.D/N)");
        }
      } else {
        return Fail("unknown option '" + a + "' for run");
      }
    }
    // This check comes after the loop, so --dir may appear anywhere among the run options.
    if (o.dir.empty()) return Fail("run needs --dir DIR");
    return ParseResult{o, {}};
  }
  if (args[0] == "ctl") {
    CtlOptions o;
    size_t i = 1;
    // --dir has to be the first word after ctl; otherwise dir stays empty and the line is refused.
    if (i + 1 < args.size() && args[i] == "--dir") {
      o.dir = args[i + 1];
      i += 2;
    }
    if (o.dir.empty()) return Fail("ctl needs --dir DIR before the command");
    std::string line;
    for (; i < args.size(); ++i) {
      // Each word must be non-empty and contain no whitespace, because the words are joined with
      // single spaces and split again by whitespace; a word containing a space would change the
      // word count the checks see.
      if (args[i].empty() || args[i].find_first_of(" \t\r\n") != std::string::npos) {
        return Fail("bad word '" + args[i] + "' in the command");
      }
      if (!line.empty()) line += ' ';
      line += args[i];
    }
    // CheckCtlRequest accepts reboot, but it is refused here, so only requests checked directly by
    // CheckCtlRequest can carry it.
    if (line == "reboot") return Fail("unknown command 'reboot' (status, key, power-cycle)");
    if (const std::string err = CheckCtlRequest(line); !err.empty()) return Fail(err);
    o.line = line;
    return ParseResult{o, {}};
  }
  return Fail("unknown command '" + args[0] + "' (run or ctl)");
}

}  // namespace boardsim
