// Command table of the control protocol server (internal to Protocol/).
#pragma once

#include <cstdint>

// Index of the command word that `cmd` matches (table order, containment or equality test),
// or -1 for an unknown command.
int32_t Protocol_FindCommand(const char* cmd);
