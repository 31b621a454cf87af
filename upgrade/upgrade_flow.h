// Hand-over of firmware images to the upgrade thread, and its progress.
#pragma once

#include <cstdint>

// Takes an image the web server has placed in /tmp/upgrade/ (web command "SetUpgradeFW").
// 0: an image is handed to the upgrade thread (or one already waits); 1: no valid image.
int32_t MAIN_Web_handle_upgrade();

// Progress of the running upgrade in percent (bytes written x 100 / total); 0 before any write.
// Returns 0.
int32_t getUpgareStatus(int32_t* out);
