// udhcpc's event script on the board: writes the lease file the device reads.
#include <cstdlib>
#include <string>

#include "tools/firmware/servicedaemon/lease_file.h"

int main(int argc, char** argv) {
  const std::string event = argc > 1 ? argv[1] : "";
  return servicedaemon::LeaseScript(event, [](const char* name) { return std::getenv(name); });
}
