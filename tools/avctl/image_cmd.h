// avctl image: build, check, show, sign upgrade images and make signing keys.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace avctl {

// The model and firmware version an image installs, as the device reports them afterwards.
struct ImageIdentity {
  std::string model;    // the image's model field; empty: the image is for every family model
  std::string version;  // info/version of its customer partition; empty: it carries none
  std::string header;   // the description's version, "%d.%d"
};
// False with `why` when the file holds no image description.
bool ReadImageIdentity(const std::string& path, ImageIdentity* id, std::string* why);
// Whether a device reporting `deviceModel` takes an image for `imageModel` (empty: the image
// has no model field, taken by the family models), as the device's own check decides.
bool ImageFitsModel(const std::string& imageModel, const std::string& deviceModel);

int ImageCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int UpgradeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// Redraws the upgrade's progress bar on its line: `done` of `total` bytes, or percent only.
void UpgradeProgressBar(std::ostream& out, uint64_t done, uint64_t total, bool bytes = true);

// Control-protocol framing: the text with 1 to 4 zero bytes, in base64; and back.
std::string ControlFrame(const std::string& text);
std::string ControlUnframe(const std::string& b64);
// One "update tx" request datagram carrying `data` as packet `count`.
std::string UpdateTxRequest(int seq, int count, const std::string& data);
// Sends the image in "update tx" packets to host:port (8002) and waits for each answer.
int SendViaControl(const std::string& host, uint16_t port, const std::string& file, int timeoutS, std::ostream& out,
                   std::ostream& err);
}  // namespace avctl
