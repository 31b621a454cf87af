// Serves an I2C bus model on a Unix stream socket, in the wire format of
// platform/sim/i2c_wire.h, so that encoderd's I2C facade on the virtual board reaches it.
//
//   hwmodels::It6616Model receiver;
//   hwmodels::I2cServer bus1(receiver);
//   if (bus1.Start(boardDir + "/dev/i2c-1") != 0) { /* errno says why */ }
//   ...                      // receiver.SetPower5V(true); receiver.SetTiming(1920, 1080, 60, false);
//   bus1.Stop();             // also done by the destructor
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "tools/hwmodels/i2c_bus_model.h"

namespace hwmodels {

class I2cServer {
 public:
  explicit I2cServer(I2cBusModel& bus);
  ~I2cServer();
  I2cServer(const I2cServer&) = delete;
  I2cServer& operator=(const I2cServer&) = delete;

  // Binds the socket (a stale socket file at that path is replaced) and starts the serving
  // thread "i2c_server". 0, or -1 with errno set.
  int Start(const std::string& socketPath);
  // Stops the thread, closes every connection and removes the socket file.
  void Stop();

  static constexpr int MAX_CLIENTS = 16;

 private:
  void Run();

  I2cBusModel& bus_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::atomic<bool> run_{false};
  std::thread thread_;
};

}  // namespace hwmodels
