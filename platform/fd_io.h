// Whole-buffer I/O on descriptors and Unix-socket connections, shared by the platform
// backends and the virtual board's servers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Sends every byte (retrying short sends and EINTR, never raising SIGPIPE); false on error.
bool SendAll(int fd, const void* data, std::size_t len);
inline bool SendAll(int fd, std::string_view data) { return SendAll(fd, data.data(), data.size()); }

// Writes every byte to a file descriptor (retrying short writes and EINTR); false on error.
bool WriteAll(int fd, const void* data, std::size_t len);

// Replaces the file at `path` with `text` (mode `mode`) through a temporary file beside it and a
// rename, so that a reader finds the old file or the new one, never half of one. False on error
// (the file is then unchanged).
bool WriteFileAtomic(const std::string& path, std::string_view text, unsigned mode = 0644);

// Connects a stream socket to the Unix socket at `path` (close-on-exec). Returns the descriptor,
// or -1 with errno (ENAMETOOLONG for a path that does not fit).
int UnixConnect(const std::string& path);

}  // namespace platform
