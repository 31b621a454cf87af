// avctl edid: offline EDID helpers (filter, show, presets).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace avctl {

// Reads an EDID file: raw binary, or hex text (pairs of hex digits, optionally "0x"-prefixed,
// separated by white space, commas or colons; '#' starts a comment to the end of the line). The
// result is 128 bytes (one block, no extension announced) or 256 bytes. On failure returns
// false with a readable reason in `error`.
bool LoadEdidFile(const std::string& path, std::vector<uint8_t>& edid, std::string& error);

// Parses EDID bytes already in memory the same way (`data` is the file's content).
bool ParseEdidData(const std::string& data, std::vector<uint8_t>& edid, std::string& error);

// Checks what the device checks before an EDID may enter a slot: size, header, checksums.
bool CheckEdid(const std::vector<uint8_t>& edid, std::string& error);

// Runs the device's filter chain; the result keeps the input's size (128 or 256 bytes).
std::vector<uint8_t> FilterEdid(const std::vector<uint8_t>& edid);

// A readable summary of the EDID (identification, timings, CTA-861 blocks, checksums).
std::string DescribeEdid(const std::vector<uint8_t>& edid);

// "avctl edid ..." with the words after "edid". Returns the process exit code.
int EdidCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace avctl
