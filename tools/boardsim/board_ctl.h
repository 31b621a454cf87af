// The board's control socket, DIR/.boardsim/ctl.sock (mode 0600: the board obeys whoever may
// reach it, so root only). One request line per connection (checked by CheckCtlRequest, read
// for at most 2 s), answered "ok\n..." or "error TEXT\n"; at most 32 requests at once. And its
// client side: `boardsim ctl` and the board's `reboot` program.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace boardsim {

class CtlServer {
 public:
  // Answers one checked request line ("ok\n..." or "error TEXT\n").
  using Handler = std::function<std::string(const std::string& line)>;
  CtlServer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {}
  ~CtlServer() { Stop(); }
  CtlServer(const CtlServer&) = delete;
  CtlServer& operator=(const CtlServer&) = delete;

  // Serves the socket; requests wait in its listen queue until Start. Throws std::runtime_error.
  void Listen();
  // Starts the accept thread "ctl"; each request is answered on a thread of its own.
  void Start();
  // Stops accepting, gives the requests under way up to 3 s, closes and removes the socket.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string path_;
  Handler handler_;
  int fd_ = -1;
  std::atomic<bool> run_{false};
  std::atomic<int> active_{0};
  std::thread thread_;
};

// Sends one request to the board in `dir`; prints the answer. Returns the exit status
// (0 done, 1 no board answering, 2 refused request).
int CtlRequest(const std::string& dir, const std::string& line);

// The `reboot` program inside the board: asks boardsim for a power cycle.
int RebootMain(const std::vector<std::string>& args);

}  // namespace boardsim
