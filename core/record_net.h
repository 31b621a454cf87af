// Network-server block of the run-time record ("stConifg" in the log lines), filled by
// MAIN_Netserver_DefConifg. Neighbouring sub-blocks (RTSP server and streams, DHCP client,
// control-protocol endpoints) are added by the components that own them.
#pragma once

#include <cstdint>

#include "core/record_rtsp.h"

struct NET_CONFIG_S {
  char azEthName[32];
  char azMac[48];
  char azHostIP[32];
  char azNetmask[32];
  char azGateway[32];
  char azAddr1[32];
  char azAddr2[32];
  int32_t s32HttpPort;
};

// DHCP block: the client context (net/dhcp_client.h) and the requested mode.
struct DHCP_CLIENT_S;
struct NET_DHCP_ATTR_S {
  int32_t bStart;
  DHCP_CLIENT_S* pHandle;
  int32_t enDHCP;
  char azEthName[32];
};

struct NET_SERVER_ATTR_S {
  NET_CONFIG_S stConifg;
  MAIN_RTSP_SERVER_S stRtspServer;  // the stream publisher
  MAIN_RTSP_STREAM_S stMainStream;  // "main/av_stream"
  MAIN_RTSP_STREAM_S stSubStream;   // "sub/av_stream"
  NET_DHCP_ATTR_S stDhcp;           // DHCP client
};
