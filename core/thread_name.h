// Names of the device's threads as ps, top and /proc show them.
#pragma once

// Linux keeps 15 characters of a thread's name and refuses a longer one outright (the thread
// then shows the process name): the calling thread is named with the first 15 characters of
// `name`, as the kernel itself would cut it. Registrations with the watchdog keep the full name.
void MAIN_SetThreadName(const char* name);
