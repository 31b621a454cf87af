#include "upgrade/upgrade_flow.h"

#include "core/log.h"

// The upgrade flow is not in this build yet: no image is taken, nothing is reported written.
int32_t MAIN_Web_handle_upgrade() {
  MAIN_LOG("[%s]: %s: firmware error\n", __func__);
  return 1;
}

int32_t getUpgareStatus(int32_t* out) {
  if (out != nullptr) *out = 0;
  return 0;
}
