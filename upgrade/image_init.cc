#include "upgrade/image_init.h"

#include "core/log.h"
#include "upgrade/flash.h"
#include "upgrade/image_info.h"

int32_t ImageInit() {
  if (FlashInit() != 0) {
    MAIN_LOG("[%s]: FlashInit failed!\n");
    return -1;
  }
  MAIN_LOG("[%s]: sizeof(ImageInfo_S) %d\n", static_cast<int>(sizeof(ImageInfo_S)));
  // The description buffer of received images belongs to the upgrade flow and is set up with
  // it; the flash lock needs no set-up.
  return 0;
}

int32_t MAIN_Image_Init() {
  const int32_t ret = ImageInit();
  if (ret != 0) MAIN_LOG("[%s]: ImageInit failed!\n");
  return ret;
}
