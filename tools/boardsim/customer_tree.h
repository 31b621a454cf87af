// The customer partition of the virtual board holds the device's /customer tree as a ustar
// archive written from the start of the partition (the rest of the partition stays erased).
// At every power-on boardsim unpacks it over <board>/customer, so an image written by the
// device shows after the restart. An archive that is not whole (a write cut short, an erased
// partition) is not unpacked at all: the tree keeps what the last good archive left.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace boardsim {

// A ustar archive of regular files (path inside the tree, content); directories are implied.
std::string UstarArchive(const std::vector<std::pair<std::string, std::string>>& files);

// The files of a whole, well-formed archive at the start of `data`; false with `why` when
// the data holds no archive or a damaged one. Paths are relative and never leave the tree.
bool ParseUstar(const std::string& data, std::vector<std::pair<std::string, std::string>>* files, std::string* why);

// Unpacks the archive in the partition file `mtdPath` over `treeDir`. Returns false with
// `why` when there is nothing to unpack; then nothing in the tree is changed.
bool UnpackCustomerPartition(const std::string& mtdPath, const std::string& treeDir, std::string* why);

// Writes the archive of `files` at the start of the partition file (erased after it).
bool WriteCustomerPartition(const std::string& mtdPath, const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace boardsim
