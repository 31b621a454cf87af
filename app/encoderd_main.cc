/*
 * Process entry point: hands control to MAIN_Main and returns its status as the process exit code.
 */
#include "app/main.h"

int main() { return MAIN_Main(); }
