/*
 * Runs avctl work across several devices. DiscoverFleet sends one "config get device" request over
 * a ControllerLink and gathers the replies into a device list, deduplicated and sorted by device
 * id. SelectTargets turns --all or a comma-separated list into the devices to act on.
 * ProgressLines shows one status line per target, redrawn in place on a terminal or printed as
 * plain lines otherwise; its mutex lets worker threads call Update and Finish while another thread
 * calls Draw. LineSink cuts a stream into lines for a callback, and ForEachParallel runs a job per
 * index on a bounded set of threads.
 */
#include "fleet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <thread>

#include <cjson/cJSON.h>

namespace avctl {

namespace {

// Returns a member as text: strings as they are, numbers through valueint, and anything else or a
// missing member as an empty string.
std::string Text(const cJSON* o, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(o, name);
  if (cJSON_IsString(m) && m->valuestring != nullptr) return m->valuestring;
  if (cJSON_IsNumber(m)) return std::to_string(m->valueint);
  return "";
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Device ids are exactly 12 hex digits; ID numbers are one to three decimal digits.
bool IsDeviceId(const std::string& s) {
  return s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool IsIdNumber(const std::string& s) {
  return !s.empty() && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool IsIpv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

bool DiscoverFleet(const LinkOptions& link, std::vector<FleetDevice>& found, std::string& error) {
  ControllerLink l;
  if (!l.Open(link, true, error)) return false;
  // Send returns the sequence number that Collect uses to gather the answers; a negative value
  // means the request failed, with error passed on.
  const int32_t seq = l.Send("config get device", "All", nullptr, error);
  if (seq < 0) return false;
  std::map<std::string, FleetDevice> byId;  // a device answering on two interfaces counts once
  for (const std::string& text : l.Collect(seq, false)) {
    cJSON* j = cJSON_Parse(text.c_str());
    const cJSON* d = cJSON_GetObjectItemCaseSensitive(j, "device");
    // Replies are keyed by the lowercased deviceid in their ack. A reply that fails to parse or
    // lacks a device object or an id is skipped, and emplace keeps the first reply per id.
    const std::string devid = Lower(Text(cJSON_GetObjectItemCaseSensitive(j, "ack"), "deviceid"));
    if (cJSON_IsObject(d) && !devid.empty()) {
      byId.emplace(devid, FleetDevice{devid, Text(d, "id"), Text(d, "devtype"), Text(d, "devaddr"), Text(d, "alias"),
                                      Text(d, "model"), Text(d, "version")});
    }
    cJSON_Delete(j);
  }
  found.clear();
  // Moving out of the map yields the devices in device-id order.
  for (auto& [id, dev] : byId) found.push_back(std::move(dev));
  return true;
}

// A comma or a bare ID number marks the argument as a target list rather than a single device.
bool IsTargetList(const std::string& device) { return device.find(',') != std::string::npos || IsIdNumber(device); }

bool SelectTargets(const std::vector<FleetDevice>& found, const std::string& list, bool all, bool unknownAddresses,
                   std::vector<FleetDevice>& targets, std::string& error) {
  targets.clear();
  // Adds d unless it is already present, matching by device id or, for entries without one such as
  // bare IPv4 targets, by address.
  auto add = [&targets](const FleetDevice& d) {
    const bool seen = std::any_of(targets.begin(), targets.end(), [&d](const FleetDevice& t) {
      return !d.deviceId.empty() ? t.deviceId == d.deviceId : t.address == d.address;
    });
    if (!seen) targets.push_back(d);
  };
  if (all) {
    if (!list.empty()) {
      error = "give either --all or a list of devices, not both";
      return false;
    }
    for (const FleetDevice& d : found) {
      // --all takes only devices whose type is encoder.
      if (d.type == "encoder") add(d);
    }
    if (targets.empty()) error = "no encoder answered discovery";
    return !targets.empty();
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // An empty list, a doubled comma or a trailing comma gives an empty item, which is refused.
    if (item.empty()) {
      error = "empty item in the device list '" + list + "'";
      return false;
    }
    // What the item names, worked out once: a device id, an ID number or an address.
    const bool deviceId = IsDeviceId(item), idNumber = !deviceId && IsIdNumber(item);
    // Keys are put in the form discovery reports: device ids are lowercased, and ID numbers go
    // through stoi so "007" matches "7".
    const std::string key = deviceId ? Lower(item) : idNumber ? std::to_string(std::stoi(item)) : item;
    bool matched = false;
    for (const FleetDevice& d : found) {
      // One item can match several devices, e.g. two with the same ID number, and every match is
      // added.
      if ((deviceId ? d.deviceId : idNumber ? d.id : d.address) == key) {
        add(d);
        matched = true;
      }
    }
    if (!matched) {
      // With unknownAddresses, an unanswered IPv4 address becomes a target with only its address
      // set. Otherwise an unmatched item is an error, worded by whether it had one of the known
      // forms.
      if (unknownAddresses && IsIpv4(item)) {
        add(FleetDevice{"", "", "", item, "", "", ""});
      } else if (!deviceId && !idNumber && !IsIpv4(item)) {
        error = "'" + item + "' is neither a device id (12 hex digits), an ID number nor an IPv4 address";
        return false;
      } else {
        error = "no device answered discovery as " + item;
        return false;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// Returns the percentage in a line of the form "[...] N%": the digits just before the first '%'
// after the first ']'. E.g. "[flash] 42%" gives 42. No ']', no '%' or no digits give -1.
int ProgressPercent(const std::string& text) {
  if (text.empty() || text[0] != '[') return -1;
  const std::size_t close = text.find(']');
  const std::size_t pct = text.find('%', close);
  if (close == std::string::npos || pct == std::string::npos) return -1;
  std::size_t b = pct;
  while (b > close + 1 && std::isdigit(static_cast<unsigned char>(text[b - 1]))) --b;
  return b == pct ? -1 : std::stoi(text.substr(b, pct - b));
}

ProgressLines::ProgressLines(std::ostream& out, std::vector<std::string> names, bool terminal, std::size_t columns)
    : out_(out),
      names_(std::move(names)),
      texts_(names_.size()),
      held_(names_.size()),
      quarter_(names_.size(), -1),
      columns_(columns),
      terminal_(terminal) {
  // The longest name sets the column where every status text starts.
  for (const std::string& n : names_) width_ = std::max(width_, n.size());
}

std::string ProgressLines::Line(std::size_t i) const {
  std::string line = names_[i];
  line.resize(width_, ' ');
  return line + "  " + texts_[i];
}

// On a terminal the text is only stored for the next Draw. Otherwise each text is held and printed
// when the next one arrives, and percent texts are dropped unless they enter a new quarter: after
// 10%, 20% is dropped and 30% prints the held 10%.
void ProgressLines::Update(std::size_t i, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (i >= texts_.size() || text.empty()) return;
  if (terminal_) {
    texts_[i] = text;  // Draw() shows it
    return;
  }
  const int pct = ProgressPercent(text);
  if (pct >= 0) {
    const int quarter = pct / 25;
    if (quarter == quarter_[i]) return;
    quarter_[i] = quarter;
  }
  if (!held_[i].empty()) {
    texts_[i] = held_[i];
    out_ << Line(i) << "\n" << std::flush;
  }
  held_[i] = text;
}

void ProgressLines::Finish(std::size_t i, bool ok, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (i >= texts_.size()) return;
  // The held text is printed unless the result ends with it, which would print the same words
  // twice.
  if (!terminal_ && !held_[i].empty() && !held_[i].ends_with(text)) {  // else the result says it
    texts_[i] = held_[i];
    out_ << Line(i) << "\n";
  }
  held_[i].clear();
  texts_[i] = (ok ? "done: " : "FAILED: ") + text;
  if (!terminal_) out_ << Line(i) << "\n" << std::flush;
}

void ProgressLines::Draw() {
  std::lock_guard<std::mutex> lock(mutex_);
  DrawLocked();
}

void ProgressLines::DrawLocked() {
  if (!terminal_) return;
  // Back to the first line, then each line cleared and written again.
  if (drawn_ && !names_.empty()) out_ << "\033[" << names_.size() << "A";
  for (std::size_t i = 0; i < names_.size(); ++i) {
    std::string line = Line(i);
    // Lines are cut to one column short of the width so none wraps; a wrapped line would take two
    // rows and throw off the cursor-up count.
    if (columns_ > 1 && line.size() >= columns_) line.resize(columns_ - 1);
    out_ << "\r\033[K" << line << "\n";
  }
  out_ << std::flush;
  drawn_ = true;
}

// Each character reaching overflow joins the pending line. A newline or carriage return ends it,
// so output that redraws progress with '\r' gives one line per update. EOF is acknowledged without
// effect.
LineSink::int_type LineSink::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  if (c == '\n' || c == '\r') {
    Flush();
  } else {
    pending_ += c;
  }
  return ch;
}

void LineSink::Flush() {
  if (pending_.empty()) return;
  last_ = pending_;
  // last_ always takes the line and lines_ keeps only lines without a progress percentage; the
  // callback, when set, sees every line.
  if (ProgressPercent(pending_) < 0) lines_.push_back(pending_);
  pending_.clear();
  if (line_) line_(last_);
}

// Runs work(i) for each i in [0, n) on min(n, max(1, parallel)) threads, none when n is 0. The
// atomic counter hands each index to exactly one thread, so work must tolerate concurrent calls.
// All threads are joined before return, so the captured references stay valid.
void ForEachParallel(std::size_t n, std::size_t parallel, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  const std::size_t count = std::min(n, std::max<std::size_t>(1, parallel));
  threads.reserve(count);
  for (std::size_t t = 0; t < count; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) work(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace avctl
