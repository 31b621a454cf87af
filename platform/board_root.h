// Root of the device's file system.
//
// Every absolute device path the application uses ("/etc/app.ini", "/tmp/snap.jpg",
// "/sys/class/gpio/...", "/dev/ttyS2", ...) goes through BoardPath(), also when the path is
// part of a shell command. On the board the root is "/" and paths are unchanged; on the
// virtual board the root is the board directory, read once from ENCODER_ROOT.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The root directory without a trailing slash ("" on the board).
const std::string& BoardRoot();

// Maps an absolute device path to the path on this machine. A relative path is returned as is.
std::string BoardPath(std::string_view devicePath);

// Quotes one word for /bin/sh so that a path or a value can never change what a command does.
std::string ShellQuote(std::string_view word);

// BoardPath() of the path, quoted for the shell.
std::string ShellPath(std::string_view devicePath);

// Replaces the root for the rest of the process (unit tests use it with a temporary
// directory; the device itself never calls it).
void SetBoardRoot(std::string_view root);

}  // namespace platform
