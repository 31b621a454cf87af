// The listening socket of the device's TCP servers (relays, the framed command server):
// non-blocking, address reuse, no Nagle delay, keep-alive probes after 5 s so a peer that has
// gone is noticed, a backlog of 1024.
#pragma once

#include <cstdint>

// Listens on `port` of every local address. The descriptor, or -1 (logged).
int Relay_ListenOn(uint32_t port);
