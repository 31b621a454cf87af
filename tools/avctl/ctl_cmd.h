// avctl as a controller: discover, get, set, reboot, factory, showme, send; and decoder-sim.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct cJSON;

namespace avctl {

int DiscoverCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int GetCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int SetCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RebootCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int FactoryCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int ShowmeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int SendCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int DecoderSimCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// What "avctl get DEVICE WHAT" asks: the command word, or empty for an unknown WHAT.
std::string GetCommandWord(const std::string& what);

// Applies KEY=VALUE words to a "txparams" object read from the device (main or sub stream).
// False with a reason for an unknown key or a malformed word.
bool ApplyStreamSettings(cJSON* txparams, bool sub, const std::vector<std::string>& words, std::string& error);

}  // namespace avctl
