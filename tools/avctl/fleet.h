// avctl on several devices at once: which devices a list or --all names (from one discovery),
// running a per-device command on each of them in parallel, and the progress lines that show
// each device's state while that runs.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "ctl_link.h"

namespace avctl {

// One device as its discovery answer describes it.
struct FleetDevice {
  std::string deviceId;  // MAC as 12 hex digits
  std::string id;        // ID number
  std::string type;      // "encoder", "decoder"
  std::string address;   // IPv4 address it reports
  std::string alias;
  std::string model;
  std::string version;
};

// The devices that answer "config get device" on the group (one entry per device id, in the
// order of their device ids). False with `error` when the link cannot be opened.
bool DiscoverFleet(const LinkOptions& link, std::vector<FleetDevice>& found, std::string& error);

// The devices a target list names among `found`: with `all`, every encoder; otherwise `list`
// is comma-separated items, each a device id (12 hex digits, any case), an ID number (every
// device holding it) or an IPv4 address. Each device comes once, in the order first named.
// An item that matches nothing is refused, unless `unknownAddresses` and it is an IPv4
// address: it is then taken as a device that did not answer discovery (address and name only).
bool SelectTargets(const std::vector<FleetDevice>& found, const std::string& list, bool all, bool unknownAddresses,
                   std::vector<FleetDevice>& targets, std::string& error);

// True when DEVICE is a target list rather than one device: it holds a comma, or it is a bare ID
// number (found by discovery; as a host name "3" would mean the address 0.0.0.3).
bool IsTargetList(const std::string& device);

// One line per device, kept current while commands run on all of them. On a terminal the lines
// are redrawn in place; elsewhere (a pipe, a log) each change is printed as its own line headed
// by the device, except progress bars, which are printed only when they reach a new quarter,
// and a device's last line, which is printed once, as its result.
class ProgressLines {
 public:
  // `columns`: the terminal's width (lines are cut to it, so that redrawing stays in place); 0: none.
  ProgressLines(std::ostream& out, std::vector<std::string> names, bool terminal, std::size_t columns = 0);
  // Device `i` is now at `text` (its latest line; a "\r" progress bar or a message).
  void Update(std::size_t i, const std::string& text);
  // Device `i` has ended: "done: TEXT" or "FAILED: TEXT" becomes its line.
  void Finish(std::size_t i, bool ok, const std::string& text);
  // Redraws the lines (terminal only); called after the last update too.
  void Draw();

 private:
  void DrawLocked();
  std::string Line(std::size_t i) const;

  std::ostream& out_;
  std::vector<std::string> names_;
  std::vector<std::string> texts_;
  std::vector<std::string> held_;  // not on a terminal: the latest line, printed when the next one comes
  std::vector<int> quarter_;  // the last quarter of a progress bar printed (not on a terminal)
  std::size_t width_ = 0;
  std::size_t columns_;
  bool terminal_;
  bool drawn_ = false;
  std::mutex mutex_;
};

// A stream buffer that hands each finished line (ended by "\n" or "\r") to `line`, and keeps the
// last non-empty one. Lets a per-device command written for one device report into a progress
// line as it runs.
class LineSink : public std::streambuf {
 public:
  explicit LineSink(std::function<void(const std::string&)> line) : line_(std::move(line)) {}
  ~LineSink() override { Flush(); }
  void Flush();
  const std::string& Last() const { return last_; }
  const std::vector<std::string>& Lines() const { return lines_; }

 protected:
  int_type overflow(int_type ch) override;

 private:
  std::function<void(const std::string&)> line_;
  std::string pending_;
  std::string last_;
  std::vector<std::string> lines_;  // every finished line, progress bars left out
};

// Runs `work(i)` for i in [0, n) on at most `parallel` threads at once; returns when all ended.
void ForEachParallel(std::size_t n, std::size_t parallel, const std::function<void(std::size_t)>& work);

// The percentage of a progress bar line ("[###   ]  40% ..."), or -1 when `text` is none.
int ProgressPercent(const std::string& text);

}  // namespace avctl
