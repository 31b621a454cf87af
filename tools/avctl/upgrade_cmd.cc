// avctl upgrade: sends an image to a device and reports how it ended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "device_probe.h"
#include "fleet.h"
#include "http_client.h"
#include "image_cmd.h"
#include "web_upgrade.h"
#include "upgrade/image_check.h"

namespace avctl {
namespace {

// Printed for any malformed invocation; UpgradeCommand and UpgradeMany return 2 after writing it
// to err.
constexpr const char* kUsage =
    "usage: avctl upgrade DEVICE FILE [--via tcp|control|web] [--port 1-65535] [--timeout 1-86400]\n"
    "                    [--iface ADDR] [--force] [--user NAME] [--password-file FILE]\n"
    "       avctl upgrade --all|DEVICE,DEVICE... FILE [--parallel N] [the options above]\n"
    "  Sends FILE to the device (tcp: framed messages to port 5888; control: \"update tx\"\n"
    "  requests to UDP port 8002; web: login, upload and \"SetUpgradeFW\" on the web interface,\n"
    "  HTTP port 80), reports its verdict (with the device's reason when it refuses), waits\n"
    "  until it has restarted and prints the version it then reports; --timeout (default 300 s)\n"
    "  bounds all of it. The image is checked here first, and its model against the model the\n"
    "  device reports to discovery (UDP 8002/8003, from --iface or the address facing DEVICE);\n"
    "  --force sends it anyway. The web account: --user (default: the factory user), the\n"
    "  password from --password-file (first line), else AVCTL_WEB_PASSWORD, else the factory\n"
    "  password.\n"
    "  --all (every encoder that answers discovery) or a list of devices (device ids, ID numbers,\n"
    "  addresses) upgrades them in parallel (--parallel: at most N at once, default all), with one\n"
    "  progress line per device and each device's result or refusal reason.\n";

// The TCP 5888 connection; its sends below block, each for at most 5 s.
int Connect(const std::string& host, uint16_t port, std::ostream& err) {
  std::string why;
  const int fd = TcpConnect(host, port, 5000, why);
  if (fd < 0) {
    err << "avctl upgrade: " << why << "\n";
    return -1;
  }
  // Clearing O_NONBLOCK makes each send block, and SO_SNDTIMEO then makes a send stalled for 5 s
  // fail (EAGAIN) instead, which SendAll reports as false.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Writes the whole buffer, resuming after partial sends and EINTR; any other error or a zero-byte
// send gives false with an unknown part already sent. MSG_NOSIGNAL makes a connection the device
// has closed fail with EPIPE rather than raise SIGPIPE.
bool SendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The device's answer, if any arrives within `ms`.
std::string Reply(int fd, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Reading stops at 24 bytes, the length of both "Firmware upgrade finish!" and "Firmware upgrade
  // failed!", or when the deadline passes, poll times out or fails, or the peer closes; the result
  // may be shorter than 24, or longer when one recv brings more.
  while (got.size() < 24) {
    // The remaining time is recomputed each round, so ms bounds the whole wait, not each poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The web account's password: --password-file (its first line), else AVCTL_WEB_PASSWORD, else
// the factory password. False when the file cannot be read.
bool WebPassword(const std::string& file, const WebAccount& factory, std::string& password) {
  if (!file.empty()) {
    std::ifstream in(file);
    // An unreadable or empty file fails here; only the first line is used.
    if (!in || !std::getline(in, password)) return false;
    // Drops the carriage return that a CRLF-terminated file leaves on the line.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
  }
  const char* env = std::getenv("AVCTL_WEB_PASSWORD");
  // A set but empty AVCTL_WEB_PASSWORD yields an empty password, not the factory one.
  password = env != nullptr ? env : factory.password;
  return true;
}

// Parses a whole decimal int in [min, max]; empty text, trailing characters such as "30s", values
// out of range and strtol overflow (errno ERANGE) all fail and leave out unchanged.
bool ParseNumber(const std::string& text, int min, int max, int& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  out = static_cast<int>(v);
  return true;
}

using Clock = std::chrono::steady_clock;

// After the device took the image: waits until it has gone away and answers discovery again
// (or already answers with another version), and prints the version it then reports.
int WaitForRestart(const DeviceProbe& probe, const DeviceFacts& before, Clock::time_point t0, Clock::time_point end,
                   std::ostream& out, std::ostream& err) {
  auto seconds = [&t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  // Without a version from before the upgrade there is nothing to compare, so the end is reported
  // at once, without polling.
  if (!before.answered) {
    out << "upgrade finished after " << seconds() << " s: the device restarts into the new firmware (its version is"
        << " not read: it did not answer discovery before the upgrade)\n";
    return 0;
  }
  out << "the device restarts...\n" << std::flush;
  bool gone = false;
  while (Clock::now() < end) {
    const double left = std::chrono::duration<double>(end - Clock::now()).count();
    // Each probe waits at most 1.5 s and never past the deadline.
    const DeviceFacts now = probe.Facts(std::min(1.5, left));
    // A missing answer counts as the device having gone away; the loop retries at once because
    // Facts itself already waited.
    if (!now.answered) {
      gone = true;
      continue;
    }
    // Success needs either a gap in answers followed by an answer, or a different version, which
    // also covers a restart too quick to be seen between probes.
    if (gone || now.version != before.version) {
      out << "upgrade finished after " << seconds() << " s: the device restarted into the new firmware (version "
          << now.version << ", model " << now.model << ")\n";
      return 0;
    }
    // Same version and no gap yet: the device has not restarted, so poll again in 0.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  err << "upgrade failed: the device took the image but did not answer discovery again within the time-out"
      << (gone ? "" : " (it did not seem to restart)") << "\n";
  return 1;
}

}  // namespace

// Redraws one line in place via the leading carriage return; fill and percent use integer
// division, e.g. done 512 KiB of total 2 MiB gives 10 of 40 marks and 25 %. total 0 draws a full
// bar at 100 %; with bytes false only the percent is shown.
void UpgradeProgressBar(std::ostream& out, uint64_t done, uint64_t total, bool bytes) {
  const int width = 40;
  const int fill = total == 0 ? width : static_cast<int>(done * width / total);
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  char line[128];
  if (bytes) {
    std::snprintf(line, sizeof line, "\r[%-*s] %3d%% %.1f/%.1f MiB", width, std::string(static_cast<size_t>(fill), '#').c_str(),
                  percent, done / 1048576.0, total / 1048576.0);
  } else {
    std::snprintf(line, sizeof line, "\r[%-*s] %3d%%", width, std::string(static_cast<size_t>(fill), '#').c_str(), percent);
  }
  out << line << std::flush;
}

namespace {

// The options a one-device upgrade takes: those with a value, and --force.
bool KnownOption(const std::string& o, bool& hasValue) {
  // --parallel and --all are missing on purpose: UpgradeMany handles them itself and does not
  // forward them to the per-device calls.
  static const char* kValued[] = {"--via", "--port", "--timeout", "--iface", "--user", "--password-file"};
  hasValue = std::any_of(std::begin(kValued), std::end(kValued), [&o](const char* k) { return o == k; });
  return hasValue || o == "--force";
}

// Several devices: one discovery for their addresses, then the one-device upgrade on each in
// parallel, each reporting into its own progress line.
int UpgradeMany(const std::vector<std::string>& a, bool all, std::ostream& out, std::ostream& err) {
  std::vector<std::string> positional, options;
  std::string iface;
  // Also the largest value --parallel accepts.
  std::size_t parallel = 64;
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool hasValue = false;
    // The caller already detected --all; here it only needs skipping.
    if (a[i] == "--all") continue;
    if (a[i] == "--parallel" && i + 1 < a.size()) {
      int n = 0;
      if (!ParseNumber(a[i + 1], 1, 64, n)) {
        err << "avctl upgrade: --parallel takes 1 to 64\n";
        return 2;
      }
      parallel = static_cast<std::size_t>(n);
      ++i;
    } else if (KnownOption(a[i], hasValue)) {
      // A valued option as the last word has no value and is a usage error.
      if (hasValue && i + 1 >= a.size()) {
        err << kUsage;
        return 2;
      }
      // --iface is needed here for the shared discovery and is also forwarded to each device's
      // call.
      if (a[i] == "--iface") iface = a[i + 1];
      options.push_back(a[i]);
      if (hasValue) options.push_back(a[++i]);
    } else if (a[i].rfind("--", 0) == 0) {
      err << kUsage;
      return 2;
    } else {
      positional.push_back(a[i]);
    }
  }
  // With --all only FILE is positional; otherwise the device list comes first and FILE second.
  if (positional.size() != (all ? 1u : 2u)) {
    err << kUsage;
    return 2;
  }
  const std::string list = all ? "" : positional[0];
  const std::string& file = positional.back();
  if (std::find(options.begin(), options.end(), "--force") == options.end()) {
    // Checked once here rather than once per device.
    IMAGE_CHECK_ENV_S env;
    std::string why;
    // A failing image ends the run before discovery, so no device is contacted.
    if (Image_Check(file.c_str(), env, nullptr, &why) != 0) {
      err << "avctl upgrade: " << file << " refused here: " << why << " (--force sends it anyway)\n";
      return 1;
    }
  }
  LinkOptions link;
  link.iface = iface;
  std::vector<FleetDevice> found, targets;
  std::string error;
  // One discovery serves all targets; if it or SelectTargets fails, the run ends with status 1
  // before any upgrade.
  if (!DiscoverFleet(link, found, error) || !SelectTargets(found, list, all, true, targets, error)) {
    err << "avctl upgrade: " << error << "\n";
    return 1;
  }
  std::vector<std::string> names;
  // Each line is labelled by address, followed by the device id when discovery reported one.
  for (const FleetDevice& d : targets) names.push_back(d.address + (d.deviceId.empty() ? "" : " " + d.deviceId));
  // Live redrawing only when out is the process's standard output on a terminal; otherwise columns
  // is 0 and no drawer thread runs.
  const bool terminal = out.rdbuf() == std::cout.rdbuf() && isatty(STDOUT_FILENO) != 0;
  winsize ws{};
  const std::size_t columns = terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
  ProgressLines lines(out, names, terminal, columns);
  // Each result starts as failure (1) and is overwritten by its worker.
  std::vector<int> rc(targets.size(), 1);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread drawer;
  if (terminal) {
    // Redraws every 250 ms; the mutex guards only done and is released around Draw, and the
    // predicate lets a notify end the wait early.
    drawer = std::thread([&] {
      std::unique_lock<std::mutex> lock(m);
      while (!done) {
        lock.unlock();
        lines.Draw();
        lock.lock();
        cv.wait_for(lock, std::chrono::milliseconds(250), [&done] { return done; });
      }
    });
  }
  const auto t0 = Clock::now();
  ForEachParallel(targets.size(), parallel, [&](std::size_t i) {
    // Both streams of a device's run feed its single progress line, so the line shows whatever
    // that upgrade printed last.
    LineSink outLines([&lines, i](const std::string& l) { lines.Update(i, l); });
    LineSink errLines([&lines, i](const std::string& l) { lines.Update(i, l); });
    std::ostream o(&outLines), e(&errLines);
    // Each device gets an ordinary one-device command with its discovered address, FILE and the
    // forwarded options, so it does its own probe, model check and restart wait.
    std::vector<std::string> one = {targets[i].address, file};
    one.insert(one.end(), options.begin(), options.end());
    rc[i] = UpgradeCommand(one, o, e);
    // Flushing pushes out an unterminated last line before Last is read.
    outLines.Flush();
    errLines.Flush();
    // The final text is the last output line on success or when nothing went to err; on failure it
    // is the last error line, e.g. the refusal reason. The 15-character "avctl upgrade: " prefix
    // is then stripped.
    std::string last = rc[i] == 0 || errLines.Last().empty() ? outLines.Last() : errLines.Last();
    if (last.rfind("avctl upgrade: ", 0) == 0) last.erase(0, 15);
    lines.Finish(i, rc[i] == 0, last);
  });
  {
    // done is set under the lock so the drawer's predicate cannot miss it; after the join the
    // final Draw shows every finished line.
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  if (drawer.joinable()) drawer.join();
  lines.Draw();
  // Status 1 if any device failed; the reported time starts just before the parallel runs, after
  // discovery.
  const std::size_t failed = static_cast<std::size_t>(std::count_if(rc.begin(), rc.end(), [](int r) { return r != 0; }));
  out << targets.size() << (targets.size() == 1 ? " device" : " devices") << " in "
      << std::chrono::duration<double>(Clock::now() - t0).count() << " s: " << targets.size() - failed << " upgraded";
  if (failed != 0) out << ", " << failed << " failed";
  out << "\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace

// a[0] is DEVICE and a[1] FILE, options start at index 2; --all anywhere, or a DEVICE that
// IsTargetList accepts, takes the many-device path. Returns 2 for usage errors, 1 for failures, 0
// on success.
int UpgradeCommand(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  const bool all = std::find(a.begin(), a.end(), "--all") != a.end();
  if (all || (!a.empty() && IsTargetList(a[0]))) return UpgradeMany(a, all, out, err);
  if (a.size() < 2) {
    err << kUsage;
    return 2;
  }
  std::string via = "tcp";
  // 0 means no --port; each transport then uses its own default (tcp 5888, control 8002, web 80).
  int port = 0;
  int timeout = 300;
  bool force = false;
  std::string user, passwordFile, iface;
  bool webOnly = false;
  for (size_t i = 2; i < a.size(); ++i) {
    // A valued option without a following word, a value ParseNumber rejects, or an empty --user or
    // --password-file value falls through to the usage error like an unknown option.
    const bool hasValue = i + 1 < a.size();
    if (a[i] == "--via" && hasValue) {
      via = a[++i];
    } else if (a[i] == "--port" && hasValue && ParseNumber(a[i + 1], 1, 65535, port)) {
      ++i;
    } else if (a[i] == "--timeout" && hasValue && ParseNumber(a[i + 1], 1, 86400, timeout)) {
      ++i;
    } else if (a[i] == "--iface" && hasValue) {
      iface = a[++i];
    } else if (a[i] == "--force") {
      force = true;
    } else if (a[i] == "--user" && hasValue && !a[i + 1].empty()) {
      user = a[++i];
      // The web account options set webOnly so they can be rejected for the other transports.
      webOnly = true;
    } else if (a[i] == "--password-file" && hasValue && !a[i + 1].empty()) {
      passwordFile = a[++i];
      webOnly = true;
    } else {
      err << kUsage;
      return 2;
    }
  }
  if (via != "tcp" && via != "control" && via != "web") {
    err << "avctl upgrade: unknown --via " << via << "; use tcp, control or web\n";
    return 2;
  }
  if (webOnly && via != "web") {
    err << "avctl upgrade: --user and --password-file are for --via web\n";
    return 2;
  }
  const std::string& file = a[1];
  if (!force) {
    IMAGE_CHECK_ENV_S env;
    std::string why;
    if (Image_Check(file.c_str(), env, nullptr, &why) != 0) {
      err << "avctl upgrade: " << file << " refused here: " << why << " (--force sends it anyway)\n";
      return 1;
    }
  }
  const auto t0 = Clock::now();
  // WaitForRestart gets this same deadline, so time spent probing and sending counts against
  // --timeout.
  const auto end = t0 + std::chrono::seconds(timeout);
  // The device as discovery shows it: its model before anything is sent, its version before
  // and after. Not reaching it there does not stop an upgrade (the device checks the model).
  DeviceProbe probe;
  std::string why;
  const bool probed = probe.Open(a[0], iface, why);
  DeviceFacts before;
  // Facts waits up to 2 s; if Open failed, before keeps answered false.
  if (probed) before = probe.Facts(2.0);
  ImageIdentity image;
  // When the image's identity cannot be read, known is false and the model comparison below is
  // skipped.
  const bool known = ReadImageIdentity(file, &image, &why);
  if (!before.answered) {
    out << a[0] << " did not answer discovery" << (probed ? "" : " (" + why + ")")
        << ": the image's model is not checked here (the device checks it)\n";
  } else if (!force && known && !ImageFitsModel(image.model, before.model)) {
    err << "avctl upgrade: " << file << " is "
        << (image.model.empty() ? "for the family models (A4700M, A4700MS, A4700C, A4700CS, A4700HY) only"
                                : "for model " + image.model)
        << "; the device at " << a[0] << " is model " << before.model << " (--force sends it anyway)\n";
    return 1;
  } else {
    out << a[0] << ": model " << before.model << ", version " << before.version << "; image: "
        << (image.model.empty() ? "any family model" : "model " + image.model) << ", version "
        << (image.version.empty() ? image.header : image.version) << "\n";
  }
  if (via == "control") {
    const int rc = SendViaControl(a[0], port != 0 ? static_cast<uint16_t>(port) : 8002, file, timeout, out, err);
    // A control failure returns its own code; otherwise the restart wait prints the outcome.
    return rc != 0 ? rc : WaitForRestart(probe, before, t0, end, out, err);
  }
  if (via == "web") {
    const WebAccount factory = FactoryWebAccount();
    WebAccount account = factory;
    if (!user.empty()) account.user = user;
    if (!WebPassword(passwordFile, factory, account.password)) {
      err << "avctl upgrade: cannot read the password file " << passwordFile << "\n";
      return 1;
    }
    // SendViaWeb does its own progress polling and re-login, so WaitForRestart is not used on this
    // path.
    return SendViaWeb(a[0], port != 0 ? static_cast<uint16_t>(port) : 80, file, timeout, account, out, err);
  }
  std::ifstream in(file, std::ios::binary);
  // The number of bytes sent comes from get_image_size; a negative value is treated as unreadable.
  const int64_t size = get_image_size(file.c_str());
  if (!in || size < 0) {
    err << "avctl upgrade: cannot read " << file << "\n";
    return 1;
  }
  const int fd = Connect(a[0], port != 0 ? static_cast<uint16_t>(port) : 5888, err);
  if (fd < 0) return 1;
  // Each message is a 4-byte header followed by up to 4096 bytes of image.
  std::vector<uint8_t> msg(4 + 4096);
  uint64_t sent = 0;
  bool first = true;
  std::string early;
  while (sent < static_cast<uint64_t>(size)) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(4096, static_cast<uint64_t>(size) - sent));
    in.read(reinterpret_cast<char*>(msg.data() + 4), static_cast<std::streamsize>(n));
    const bool last = sent + n == static_cast<uint64_t>(size);
    // Header: '$', then 0x40 plus 0x01 on the first chunk or 0x04 on the last, then the chunk
    // length little-endian, e.g. 4096 gives 0x00, 0x10. A one-chunk image is flagged only as
    // first, since first wins.
    msg[0] = '$';
    msg[1] = static_cast<uint8_t>(0x40 | (first ? 0x01 : last ? 0x04 : 0));
    msg[2] = static_cast<uint8_t>(n);
    msg[3] = static_cast<uint8_t>(n >> 8);
    if (!SendAll(fd, msg.data(), 4 + n)) {
      // A failed send may mean the device closed after refusing; its answer, if any, is read
      // briefly to become the verdict.
      early = Reply(fd, 200);
      break;
    }
    first = false;
    sent += n;
    // Redraw every 64 full chunks (256 KiB) and at the end, keeping terminal output small for
    // large images.
    if ((sent / 4096) % 64 == 0 || last) UpgradeProgressBar(out, sent, static_cast<uint64_t>(size));
    // A device that refuses a chunk answers at once; stop sending then.
    pollfd p{fd, POLLIN, 0};
    // Timeout 0: only checks whether an answer is already waiting, without slowing the transfer.
    if (poll(&p, 1, 0) > 0) {
      early = Reply(fd, 200);
      break;
    }
  }
  // Includes the probe time, since t0 was taken before discovery.
  const double transfer = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out << "\n";
  std::string verdict = early;
  if (verdict.empty()) {
    out << "sent " << sent << " bytes in " << transfer << " s; the device verifies and writes the image...\n" << std::flush;
    // Only a transfer that ran without an early answer waits the full --timeout for the verdict.
    verdict = Reply(fd, timeout * 1000);
  }
  close(fd);
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Exact matches against the two 24-byte answers at which Reply stops reading.
  if (verdict == "Firmware upgrade finish!") {
    out << "the device wrote the image after " << total << " s\n";
    return WaitForRestart(probe, before, t0, end, out, err);
  }
  if (verdict == "Firmware upgrade failed!") {
    // Port 5888 says only that; the device's reason comes from its control protocol.
    const UpgradeRefusal r = probed ? probe.Refusal(2.0) : UpgradeRefusal{};
    // Only a reason the device gives for a tcp upgrade is shown, so a refusal from another source
    // is not reported as this one's.
    const bool mine = r.answered && r.source == "tcp" && !r.reason.empty();
    err << "upgrade failed: the device refused the image" << (mine ? ": " + r.reason : "")
        << (mine ? "" : " (see the device log)") << "\n";
    return 1;
  }
  // Anything else lands here, including an empty answer after the timeout or an unexpected text.
  err << "upgrade failed: no answer from the device" << (verdict.empty() ? "" : " (answer: " + verdict + ")") << "\n";
  return 1;
}

}  // namespace avctl
