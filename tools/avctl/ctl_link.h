// avctl's side of the control protocol: requests to the group 239.255.255.250 port 8002 and
// the answers, which come back to the sender or to the group at port 8003.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

struct cJSON;

namespace avctl {

struct LinkOptions {
  std::string iface;          // local IPv4 address of the interface towards the devices; empty: the one
                              // the routing table sends the group's traffic to (iface_choice.h)
  std::string group = "239.255.255.250";
  std::string dest;           // one device's IPv4 address: requests go to it alone instead of the group
  int port = 8002;            // the devices' server port; group answers arrive at port + 1
  double timeout = 2.0;       // seconds to wait for answers
};

class ControllerLink {
 public:
  ControllerLink() = default;
  ~ControllerLink();
  ControllerLink(const ControllerLink&) = delete;
  ControllerLink& operator=(const ControllerLink&) = delete;

  // Opens the sending socket, and with `groupAnswers` also the socket that hears answers sent
  // to the group (discovery, network settings). False with a reason in `error`.
  bool Open(const LinkOptions& options, bool groupAnswers, std::string& error);

  // Sends `cmd` to the devices `device` with the top-level members of `params` (an object,
  // may be null; its members are copied). Returns the sequence number, or -1.
  int32_t Send(const std::string& cmd, const std::string& device, const cJSON* params, std::string& error);

  // Answers (JSON texts) carrying `seq` and this controller's hostid that arrive before the
  // time-out; with `first` it returns at the first one.
  std::vector<std::string> Collect(int32_t seq, bool first);

  const std::string& HostId() const { return hostId_; }

 private:
  bool ReadOne(int fd, int32_t seq, std::vector<std::string>& out);

  LinkOptions opt_;
  int uni_ = -1;
  int group_ = -1;
  std::string hostId_;
  int32_t nextSeq_ = 0;
};

// Encodes a JSON text with the protocol's framing (base64 of the text and 1 to 4 zero bytes).
std::string FrameText(const std::string& text);
// Decodes a received datagram into its JSON text; empty when it is not one.
std::string UnframeDatagram(const char* data, std::size_t length);

}  // namespace avctl
