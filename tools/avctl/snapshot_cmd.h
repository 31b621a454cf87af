// avctl snapshot DEVICE OUT.jpg [--key HEX --iv HEX] [--port N] [--timeout S]: asks the
// device's UDP snapshot service for the current picture and writes it as a JPEG file.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "relay/snap_aes.h"

namespace avctl {

int SnapshotCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// Checks a reply datagram and rebuilds the picture. Empty, with `why` set, when the reply is
// malformed or does not decrypt with this key.
std::vector<uint8_t> SnapshotFromReply(const AES_KEY_S& key, const uint8_t* data, size_t len, std::string* why);

}  // namespace avctl
