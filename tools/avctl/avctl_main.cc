// avctl: the command-line tool for encoders and decoders. Each subcommand is one entry of the
// table below; further commands (discover, get/set, firmware, snapshot) join it there.
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "ctl_cmd.h"
#include "edid_cmd.h"
#include "image_cmd.h"
#include "snapshot_cmd.h"

namespace {

struct Command {
  const char* name;
  const char* help;
  int (*run)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
};

const Command kCommands[] = {
    {"edid", "offline EDID tools: filter, show, presets", avctl::EdidCommand},
    {"discover", "find the devices on the control protocol group", avctl::DiscoverCommand},
    {"get", "read a setting of a device: avctl get DEVICE WHAT", avctl::GetCommand},
    {"set", "change a setting of a device: avctl set DEVICE WHAT VALUE...", avctl::SetCommand},
    {"reboot", "restart a device", avctl::RebootCommand},
    {"factory", "reset a device to its factory settings", avctl::FactoryCommand},
    {"showme", "make a device show itself (LED, display)", avctl::ShowmeCommand},
    {"send", "send any command word: avctl send DEVICE CMD [JSON]", avctl::SendCommand},
    {"decoder-sim", "a virtual decoder on the group (answers edid get, stream get)", avctl::DecoderSimCommand},
    {"image", "upgrade images: build, check, show, keygen, sign", avctl::ImageCommand},
    {"upgrade", "send an upgrade image to a device", avctl::UpgradeCommand},
    {"snapshot", "fetch the current picture: avctl snapshot DEVICE OUT.jpg [--key HEX --iv HEX]", avctl::SnapshotCommand},
};

int Usage(std::ostream& err) {
  err << "usage: avctl COMMAND [ARGS...]      (avctl COMMAND --help: that command's usage)\n";
  for (const Command& c : kCommands) err << "  " << c.name << "\t" << c.help << "\n";
  err << "DEVICE of the controller commands: a device id (12 hex digits, e.g. 02005e420a3c), an ID number\n"
         "  0-762 (a new device has the factory ID 0; set id takes 1-762), All, or All_TX for every encoder.\n"
         "Options of the controller commands: --iface ADDR (the local interface towards the devices; default:\n"
         "  the one the route to 239.255.255.250 leads to), --timeout S, --json.\n"
         "Shell completion for bash: tools/avctl/avctl-completion.bash.\n";
  return 2;
}

// "avctl COMMAND --help": every command prints its usage on standard error (status 2) when it
// gets words it does not take, so the usage is what it prints for "--help" alone.
int CommandHelp(const Command& c) {
  std::ostringstream usage;
  std::ostringstream ignored;
  c.run({"--help"}, ignored, usage);
  std::cout << usage.str();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The device code the tool shares logs to the console; the tool prints its own results.
  g_bFileDebugOn.store(-1);
  if (argc < 2) return Usage(std::cerr);
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
    Usage(std::cout);
    return 0;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (std::strcmp(argv[1], c.name) != 0) continue;
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return CommandHelp(c);
    return c.run(args, std::cout, std::cerr);
  }
  std::cerr << "avctl: unknown command '" << argv[1] << "'\n";
  return Usage(std::cerr);
}
