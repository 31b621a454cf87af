// JSON text of the board's status answers.
#pragma once

#include <string>

namespace boardsim {

// JSON string literal of `s`.
std::string JsonString(const std::string& s);

}  // namespace boardsim
