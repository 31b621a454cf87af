// The UDP socket of a control-protocol endpoint (the server on its port, the decoder-control
// client on the port after it).
#pragma once

#include <cstdint>

// What a caller prints when a step fails: perror with the step's text, after the log line
// where one is given. A null text prints nothing for that step.
struct PROTOCOL_UDP_TEXTS_S {
  const char* socketErr;
  const char* reuseErr;
  const char* bindErr;
  // Steps of a group member only.
  const char* rcvbufErr;
  const char* loopLog;
  const char* loopErr;
  const char* joinLog;
  const char* joinErr;
};

// A UDP socket bound to `port` on every address, reusable so that the server, the client and
// tools on the same host share the ports (set before the bind, where it takes effect). With a
// `groupIp`, the socket joins that group on any interface, with a 64 KiB receive buffer and
// without its own group sends looped back. The socket, or -1 with nothing left open.
int Protocol_OpenUdpSocket(int32_t port, const char* groupIp, const PROTOCOL_UDP_TEXTS_S& texts);
