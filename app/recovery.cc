// Recovery after an interrupted upgrade: the flash holds a partly written image, so the
// application does not start. The device keeps its address and takes a new image over
// TCP port 5888; a written image restarts it.
#include <unistd.h>

#include "app/main.h"
#include "core/log.h"
#include "core/records.h"
#include "net/net_addr.h"
#include "relay/tcp_server.h"
#include "upgrade/upgrade_flow.h"

void MAIN_Upgrade_Recovery() {
  MAIN_LOG("[%s]: recovery: waiting for a firmware image on TCP 5888\n");
  MAIN_Netserver_DefConifg(&g_stMainServerAttr.stNetServer);
  MAIN_Net_Conifg(&g_stMainServerAttr.stNetServer);
  if (MAIN_TcpServer_start(5888) != 0) MAIN_LOG("[%s]: MAIN_TcpServer_start failed with %#x!\n", -1);
  MAIN_UpgradeThread_start();
  for (;;) pause();
}
