// avctl image: build, check, show, sign upgrade images and make signing keys.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace avctl {
int ImageCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int UpgradeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
}  // namespace avctl
