// Preparation of flash access for upgrades and the parameter area (start-up step 5).
#pragma once

#include <cstdint>

int32_t ImageInit();
int32_t MAIN_Image_Init();
