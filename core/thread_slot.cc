/*
 * Runs one worker per slot through idle, running and stopping states, all changed under mutex_;
 * stopped_ wakes callers waiting for a stop to finish.
 */
#include "core/thread_slot.h"

#include <system_error>

MAIN_ThreadSlot::~MAIN_ThreadSlot() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (run_) run_->store(false);
  if (thread_.joinable()) thread_.detach();
}

int32_t MAIN_ThreadSlot::Start(Body body, std::atomic<int32_t>* started) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits out a Stop still joining, so a new body never starts beside the old one.
  stopped_.wait(lock, [this] { return state_ != State::kStopping; });
  if (state_ == State::kRunning) return 0;
  auto run = std::make_shared<std::atomic<bool>>(true);
  try {
    // The thread owns a copy of the shared flag, so the flag lives on after Stop resets run_.
    thread_ = std::thread([run, body = std::move(body)] { body(*run); });
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : -1;
  }
  run_ = std::move(run);
  started_ = started;
  if (started_ != nullptr) started_->store(1);
  state_ = State::kRunning;
  return 0;
}

void MAIN_ThreadSlot::Stop(const std::function<void()>& wake) {
  std::thread joining;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == State::kStopping) {
      stopped_.wait(lock, [this] { return state_ != State::kStopping; });
      return;
    }
    if (state_ == State::kIdle) return;
    state_ = State::kStopping;
    run_->store(false);
    if (started_ != nullptr) started_->store(0);
    joining = std::move(thread_);
  }
  if (wake) wake();
  // A body stopping its own slot cannot join itself (join would throw), so it is detached.
  if (joining.joinable() && joining.get_id() != std::this_thread::get_id()) {
    joining.join();
  } else if (joining.joinable()) {
    joining.detach();  // a body that stops its own slot ends by itself
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::kIdle;
    run_.reset();
    started_ = nullptr;
  }
  // Releases Starts and Stops waiting for the stopping state to end.
  stopped_.notify_all();
}

bool MAIN_ThreadSlot::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kRunning;
}
