// One restartable worker thread with idempotent start and stop.
//
// Start and Stop may be called from any thread, at the same time, any number of times: a
// second Start while the thread runs does nothing, a Start while a Stop is joining waits for
// that join to end first (so two threads never share one handle or one device channel), and
// concurrent Stops all return once the thread has ended. The slot's lock is never held across
// the join. Each run of the thread gets its own run flag, so a thread being stopped is never
// revived by the next Start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class MAIN_ThreadSlot {
 public:
  using Body = std::function<void(const std::atomic<bool>& run)>;

  MAIN_ThreadSlot() = default;
  // At process exit a thread still running is left to end with the process (never joined:
  // its wait may need a wake only its owner knows).
  ~MAIN_ThreadSlot();
  MAIN_ThreadSlot(const MAIN_ThreadSlot&) = delete;
  MAIN_ThreadSlot& operator=(const MAIN_ThreadSlot&) = delete;

  // Starts `body` unless the thread runs already. `started` (optional) is stored 1 while the
  // thread runs, under the slot's lock. Returns 0, or the thread-creation error.
  int32_t Start(Body body, std::atomic<int32_t>* started = nullptr);
  // Clears the run flag, calls `wake` (to end a wait the body may be in), joins. Idempotent.
  void Stop(const std::function<void()>& wake = {});
  bool Running() const;

 private:
  enum class State { kIdle, kRunning, kStopping };
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  State state_ = State::kIdle;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> run_;
  std::atomic<int32_t>* started_ = nullptr;
};
