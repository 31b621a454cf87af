// Media attribute block of the run-time record (stMainMediaAttr), filled by
// MAIN_Media_DefConifg. The video chain and the audio capture own its members.
#pragma once

#include <cstdint>

struct MEDIA_ATTR_S {
  int32_t s32Reserved;
};
