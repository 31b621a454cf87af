#include "core/thread_name.h"

#include <pthread.h>

#include <cstring>

void MAIN_SetThreadName(const char* name) {
  if (name == nullptr) return;
  char cut[16] = {};  // 15 characters and the terminating NUL
  std::strncpy(cut, name, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}
