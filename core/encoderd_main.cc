/*
 * Program entry point; MAIN_Main's return value becomes the exit status.
 */
#include "core/main.h"

int main() { return MAIN_Main(); }
