// The device's default address: link-local, derived from the MAC, so that devices that were
// never configured do not collide. The configuration's default for the address and the network
// worker's fall-back both use it.
#pragma once

#include <cstdint>

// Link-local default address derived from octets 5 and 6 of the MAC text
// ("xx:xx:xx:xx:xx:xx"); `out` holds at least 32 bytes. Always returns 0.
int32_t getDefaultIp(char* out, const char* mac);
