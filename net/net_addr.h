// Interface addressing of eth0: addresses, routes, validation, the network worker.
#pragma once

#include <cstdint>

// Link-local default address derived from octets 5 and 6 of the MAC text
// ("xx:xx:xx:xx:xx:xx"); `out` holds at least 32 bytes. Always returns 0.
int32_t getDefaultIp(char* out, const char* mac);
