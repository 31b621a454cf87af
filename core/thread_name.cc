/*
 * Names the calling thread after cutting its name to 15 characters; returns whether the whole name
 * fit.
 */
#include "core/thread_name.h"

#include <pthread.h>

#include <cstring>

bool MAIN_SetThreadNameCut(const char* name) {
  if (name == nullptr) return false;
  char cut[MAIN_THREAD_NAME_MAX + 1] = {};
  std::strncpy(cut, name, MAIN_THREAD_NAME_MAX);
  pthread_setname_np(pthread_self(), cut);
  return std::strlen(name) <= MAIN_THREAD_NAME_MAX;
}
