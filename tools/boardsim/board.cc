/*
 * Simulates a whole board in one process: Prepare sets up the board directory, identity, installed
 * programs, network, LEDs, keys and the control socket; Run then starts the watchdog, HDMI,
 * serial, HID and IR models, powers on by launching encoderd, and loops every 50 ms until SIGINT
 * or SIGTERM. Each pass of the loop carries out a power cycle requested over the control socket,
 * or one caused by an expired watchdog, and otherwise reaps processes. The control socket's Answer
 * hands power cycles to that loop through powerRequest_ and learns their end from cyclesDone_.
 * After the loop or an exception every part that was created is stopped and the network is torn
 * down.
 */
#include "tools/boardsim/board.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tools/boardsim/board_console.h"
#include "tools/boardsim/board_ctl.h"
#include "tools/boardsim/board_dir.h"
#include "tools/boardsim/board_image.h"
#include "tools/boardsim/board_keys.h"
#include "tools/boardsim/board_leds.h"
#include "tools/boardsim/board_network.h"
#include "tools/boardsim/board_processes.h"
#include "tools/boardsim/customer_tree.h"
#include "tools/boardsim/hdmi_source.h"
#include "tools/boardsim/hid_model.h"
#include "tools/boardsim/ir_model.h"
#include "tools/boardsim/json_text.h"
#include "tools/boardsim/serial_ports.h"
#include "tools/boardsim/watchdog_model.h"

namespace boardsim {

namespace {

// Set only by the SIGINT/SIGTERM handler and read by the main loop.
std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop = true; }

// The board: its parts, their power-on order, the power cycles (asked for, by the watchdog,
// by a reboot inside the board), the answers of the control socket and the status.
class Board {
 public:
  // The process manager gets a callback that prints its messages on the board console.
  Board(const RunOptions& opt, std::string selfExe)
      : opt_(opt), selfExe_(std::move(selfExe)), processes_([this](const std::string& t) { Say(t); }) {}
  int Run();

 private:
  void Prepare();
  void PowerOn(const char* reason);
  void PowerOff();
  std::string Answer(const std::string& line);
  std::string StatusJson();
  void Say(const std::string& text) { console_.Say(text); }

  // The options, copied; selfExe_ is the path of this program, used for installed programs and the
  // printed control command.
  RunOptions opt_;
  std::string selfExe_;
  BoardDirectory dir_;
  BoardConsole console_;
  BoardProcesses processes_;
  SourceAudio audio_;
  std::unique_ptr<BoardNetwork> net_;
  std::unique_ptr<BoardLeds> leds_;
  std::unique_ptr<BoardKeys> keys_;
  std::unique_ptr<CtlServer> ctl_;
  std::unique_ptr<WatchdogServer> wdt_;
  std::unique_ptr<HdmiInput> hdmi_;
  std::unique_ptr<SerialPorts> serial_;  // ttyS1, ttyS2 and the PC end of the RS-232 line
  std::unique_ptr<HidModel> hid_;        // the USB host behind /dev/hidg0..2
  std::unique_ptr<IrModel> ir_;          // the IR controller behind /dev/ttyS1
  // Cleared when Run shuts down, so a control request still waiting for a power cycle returns.
  std::atomic<bool> run_{true};
  // Written by Answer and taken by the main loop with exchange(0); a request made before the loop
  // takes the previous one replaces it.
  std::atomic<int> powerRequest_{0};  // 0 none, 1 power, 2 reboot
  // Counts completed power cycles of any cause; a waiting "power-cycle" request watches it change.
  std::atomic<uint64_t> cyclesDone_{0};
};

// The directory is opened first because every other part is placed under its path; the control
// server is only created here and starts listening in Run.
void Board::Prepare() {
  dir_.Open(opt_.dir);
  // The HDMI source's audio: its tone at 48 kHz, or the WAV file given.
  audio_.Init(dir_.Path(), opt_.audioWav);
  dir_.SetUpIdentity(opt_, [this](const std::string& t) { Say(t); });
  dir_.InstallPrograms(opt_, selfExe_, [this](const std::string& t) { Say(t); });
  net_ = std::make_unique<BoardNetwork>(dir_.Path(), opt_.bridge, opt_.hostAddress, opt_.hostPrefix);
  leds_ = std::make_unique<BoardLeds>(dir_.Path());
  keys_ = std::make_unique<BoardKeys>(dir_.Path());
  ctl_ = std::make_unique<CtlServer>(dir_.Path() + "/.boardsim/ctl.sock",
                                     [this](const std::string& line) { return Answer(line); });
}

// Also called at the end of Run after an exception, possibly before hdmi_ was created, hence the
// null check.
void Board::PowerOff() {
  processes_.Kill();
  // The receiver loses power with the board; the source stays plugged.
  if (hdmi_) hdmi_->PowerLoss();
}

// Every power-on repeats the same sequence: reset the board files, unpack /customer, bring up the
// network with the board's MAC, restart the watchdog, LEDs and keys, mark the console, then launch
// encoderd. With reason "watchdog" the console shows "power on after watchdog: encoderd pid N";
// with null it shows "power on: encoderd pid N".
void Board::PowerOn(const char* reason) {
  const std::string& dir = dir_.Path();
  PowerOnReset(dir, dir_.Identity().boardType);
  // The /customer tree comes from its flash partition, as the board mounts it.
  if (std::string why; !UnpackCustomerPartition(CustomerPartitionPath(dir), dir + "/customer", &why))
    Say("customer partition not unpacked (" + why + "); /customer keeps its files");
  net_->PowerOn(dir_.Identity().mac);
  wdt_->PowerOn();
  leds_->Reset();
  keys_->Reset();
  console_.MarkPowerOn(reason);
  BoardLaunch launch;
  launch.encoderd = dir_.Encoderd();
  launch.serviceDaemon = dir_.ServiceDaemon();
  launch.dir = dir;
  launch.boardRoot = dir_.BoardRoot();
  launch.envp = dir_.Env();
  launch.nsFd = net_->NsFd();
  launch.console = console_.WriteFd();
  const pid_t pid = processes_.Launch(launch, reason);
  Say(std::string("power on") + (reason ? " after " + std::string(reason) : "") + ": encoderd pid " +
      std::to_string(pid));
}

// One JSON object for "status": remaining_ms is clamped at 0 and is null while the watchdog is
// unarmed, and the serial, HID, IR and display members are null for models not created.
std::string Board::StatusJson() {
  const int64_t now = NowMs();
  const std::string leds = leds_->StatusJson(now);
  const std::string proc = processes_.StatusJson();
  std::string dev;
  for (const auto& a : net_->DeviceAddresses()) dev += (dev.empty() ? "" : ", ") + JsonString(a);
  const auto w = wdt_->GetInfo(now);
  const BoardIdentity& id = dir_.Identity();
  std::ostringstream o;
  o << "{\"encoderd\": " << proc << ", \"board_type\": " << id.boardType
    << ", \"old_board\": " << (id.oldBoard ? "true" : "false") << ", \"mac\": " << JsonString(id.mac)
    << ", \"dir\": " << JsonString(dir_.Path()) << ", \"ip\": {\"bridge\": " << JsonString(net_->Bridge())
    << ", \"host\": " << JsonString(net_->HostCidr())
    << ", \"netns\": " << JsonString(net_->Namespace()) << ", \"eth0\": [" << dev << "]"
    << ", \"link\": " << (net_->LinkUp() ? "\"up\"" : "\"down\"")
    << ", \"link_local\": " << JsonString(LinkLocalFromMac(id.mac)) << "}"
    << ", \"watchdog\": {\"armed\": " << (w.armed ? "true" : "false") << ", \"timeout\": " << w.timeout
    << ", \"remaining_ms\": " << (w.armed ? std::to_string(std::max<int64_t>(0, w.remainingMs)) : "null") << "}"
    << ", \"leds\": " << leds << ", \"hdmi\": " << hdmi_->StatusJson()
    << ", \"serial\": " << (serial_ ? serial_->StatusJson() : "null")
    << ", \"hid\": " << (hid_ ? hid_->StatusJson() : "null") << ", \"ir\": " << (ir_ ? ir_->StatusJson() : "null")
    << ", \"display\": " << (serial_ ? serial_->Display().StatusJson(now) : "null") << "}";
  return o.str();
}

// One request of the control socket (already checked).
std::string Board::Answer(const std::string& line) {
  std::string reply;
  if (line == "status") {
    reply = "ok\n" + StatusJson() + "\n";
  } else if (line == "power-cycle" || line == "reboot") {
    const uint64_t before = cyclesDone_.load();
    powerRequest_ = line == "reboot" ? 2 : 1;
    if (line == "power-cycle") {
      // Answer once the board is running again.
      const int64_t limit = NowMs() + 20000;
      while (run_ && cyclesDone_.load() == before && NowMs() < limit) SleepMs(20);
    }
    reply = "ok\n";
  } else if (line.rfind("source", 0) == 0) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    reply = "ok\n";
    if (auto src = ParseSourceWords(std::vector<std::string>(words.begin() + 1, words.end()), nullptr)) {
      if (src->audioRate != 0) {
        // Only the source's audio changes; the picture and the cable stay as they are.
        if (!audio_.Write(src->audioRate)) reply = "error cannot write the source's audio settings\n";
      } else {
        hdmi_->Apply(*src);
      }
    }
  } else if (line.rfind("ir receive ", 0) == 0) {
    std::vector<uint8_t> bytes;
    reply = ParseHexBytes(line.substr(11), &bytes) && ir_ && ir_->Inject(bytes) ? "ok\n" : "error cannot inject\n";
  } else if (line.rfind("hid leds ", 0) == 0) {
    // The number after "hid leds " is cut to 8 bits before it is passed on.
    reply = hid_ && hid_->SetLeds(static_cast<uint8_t>(std::stoi(line.substr(9)))) ? "ok\n" : "error no keyboard\n";
  } else if (line == "link down" || line == "link up") {
    net_->SetLink(line == "link up");
    reply = "ok\n";
  } else if (auto key = ParseKeyRequest(line)) {
    keys_->Press(*key);
    reply = "ok\n";
  }
  return reply;
}

// Ignoring SIGPIPE turns a write to a closed socket or pipe into an error instead of ending the
// simulator.
int Board::Run() {
  Prepare();
  // Console of encoderd: one pipe for the whole session, so that power cycles never close it.
  console_.Open(dir_.Path() + "/.boardsim/console.log");

  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string& dir = dir_.Path();
  const BoardIdentity& id = dir_.Identity();
  int status = 0;
  try {
    net_->SetUp();
    wdt_ = std::make_unique<WatchdogServer>(dir + "/dev/watchdog", opt_.watchdogSlowdown);
    wdt_->Start();
    hdmi_ = std::make_unique<HdmiInput>(dir);
    // Only board types 0 and 1 get the HDMI repeater.
    if (id.boardType == 0 || id.boardType == 1) hdmi_->EnableRepeater();
    hdmi_->Start();
    serial_ = std::make_unique<SerialPorts>(dir);
    serial_->Start();
    hid_ = std::make_unique<HidModel>(dir);
    hid_->Start();
    // The serial ports give up the IR master end before the IR model takes its descriptor; bytes
    // the IR model hands to its other hook go on to the serial display.
    serial_->ReleaseIrMaster();
    ir_ = std::make_unique<IrModel>(dir, serial_->IrMasterFd());
    ir_->SetOtherHook([this](const uint8_t* data, size_t len) { serial_->FeedDisplay(data, len); });
    ir_->Start();
    if (auto src = ParseSourceOption(opt_.source, nullptr)) hdmi_->Apply(*src);
    // Listening starts before power-on but serving only after it, so early control requests wait
    // in the listen queue.
    ctl_->Listen();
    console_.Start();
    leds_->Start();

    PowerOn(nullptr);
    // Requests wait in the listen queue until the board is on.
    ctl_->Start();
    // Indexed by the board type, which is printed with its letters.
    const char* types[] = {"M", "MS", "C", "CS"};
    Say("board directory " + dir);
    Say("board type " + std::to_string(id.boardType) + " (" + types[id.boardType] + "), " +
        (id.oldBoard ? "old board" : "new board") + ", MAC " + id.mac);
    Say("device eth0 is on bridge " + opt_.bridge + " (this side: " + opt_.hostAddress + "/" +
        std::to_string(opt_.hostPrefix) + "); its default address is " + LinkLocalFromMac(id.mac));
    Say("device network: ip netns exec " + net_->Namespace() + " ...");
    Say("console log " + dir + "/.boardsim/console.log");
    Say("RS-232 port: " + serial_->PcPath() + " (picocom, socat, pyserial)");
    Say("HDMI source: " + (opt_.source == "none" ? std::string("unplugged") : opt_.source));
    Say("control: " + selfExe_ + " ctl --dir " + dir +
        " status | key reset|up|down|both MS | source plug WxH@RATE[i] [hdcp] | source unplug |"
        " source audio RATE | power-cycle | link down|up");
    Say("stop with Ctrl-C");

    // A requested cycle goes before a watchdog expiry, and `continue` skips reaping in a pass that
    // did a cycle. A "reboot" request (2) is reported as coming from inside the board.
    while (!g_stop) {
      SleepMs(50);
      if (const int req = powerRequest_.exchange(0)) {
        Say(req == 2 ? "reboot requested inside the board: power cycle" : "power cycle requested");
        PowerOff();
        PowerOn(req == 2 ? "reboot" : "power");
        ++cyclesDone_;
        continue;
      }
      if (wdt_->Expired(NowMs())) {
        Say("watchdog expired: power cycle");
        PowerOff();
        PowerOn("watchdog");
        ++cyclesDone_;
        continue;
      }
      processes_.Reap(false);
    }
    Say("stopping");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    status = 1;
  }
  // Reached after a normal stop and after an exception; parts created inside the try are checked
  // for null, the ones made in Prepare are not.
  PowerOff();
  // Releases a control request still waiting for a power cycle before the control server is
  // stopped.
  run_ = false;
  keys_->Stop();
  console_.Stop();
  leds_->Stop();
  ctl_->Stop();
  if (wdt_) wdt_->Stop();
  if (hdmi_) hdmi_->Stop();
  if (ir_) ir_->Stop();
  if (hid_) hid_->Stop();
  if (serial_) serial_->Stop();
  net_->TearDown();
  return status;
}

}  // namespace

// Also catches exceptions from the constructor and from Prepare, which runs outside Run's own try;
// both end with exit status 1 and one line on stderr.
int RunBoard(const RunOptions& options, const std::string& selfExe) {
  try {
    Board board(options, selfExe);
    return board.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    return 1;
  }
}

}  // namespace boardsim
