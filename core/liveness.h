// Thread liveness behind the watchdog.
//
// Every critical long-lived thread registers with a name and a deadline and checks in on each
// pass of its loop. The supervision loop feeds the hardware watchdog only while every
// registered thread has checked in within its own deadline. The first missed deadline logs the
// name of the stuck thread and stops the feeding for good, so the watchdog restarts the board
// (a thread that wedged once is not trusted to have recovered).
//
// Check-in is one relaxed-cost atomic store and never blocks; registration takes a short lock
// that is never held across anything that can block.
//
// Typical use in a thread body (one line; the thread is registered on its first pass and
// unregistered when it exits):
//
//   while (running) {
//     MAIN_Liveness_Beat("Pipe_Thread", 5000);
//     ...
//   }
//
// or, where a thread's lifetime is managed explicitly, MAIN_LivenessScope / the id functions.
#pragma once

#include <cstdint>

constexpr int32_t LIVENESS_MAX_THREADS = 32;
constexpr int32_t LIVENESS_NAME_LEN = 32;

// Registers a thread (or any periodic activity) with its deadline in milliseconds. Returns an
// id of 0 or more, or -1 when the table is full or the deadline is 0 (logged).
int32_t MAIN_Liveness_Register(const char* name, uint32_t deadlineMs);
// Records that the registered activity is alive now. Ids below 0 are ignored.
void MAIN_Liveness_CheckIn(int32_t id);
// Removes the registration; the id may then be reused. Ids below 0 are ignored.
void MAIN_Liveness_Unregister(int32_t id);

// One-line form for a thread's loop: registers the calling thread under this name and
// deadline on its first call, checks in on every call, and unregisters when the thread exits.
void MAIN_Liveness_Beat(const char* name, uint32_t deadlineMs);

// The same for a loop body that other threads also run (a shared event loop, say): only a
// thread whose name (as set with pthread_setname_np) is `threadName` is registered and checks
// in; for any other caller this costs one thread-local read.
void MAIN_Liveness_BeatNamed(const char* threadName, uint32_t deadlineMs);

// Supervision check: true while every registered activity is within its deadline and no
// deadline has been missed before. The first stale entry is logged with its name and how long
// it has been silent, and the result stays false from then on.
bool MAIN_Liveness_AllFresh();

// Number of registered activities (supervision status, tests).
int32_t MAIN_Liveness_Count();

// Forgets every registration and the missed-deadline latch (tests; the device never resets).
void MAIN_Liveness_Reset();

// Optional hook run on every check-in with the activity's name. Release builds never set one;
// test builds of the device use it to stop a chosen thread and show the watchdog restart.
using LIVENESS_CHECKIN_HOOK = void (*)(const char* name);
void MAIN_Liveness_SetCheckInHook(LIVENESS_CHECKIN_HOOK hook);

// The activity the calling thread's innermost MAIN_LivenessScope registered (-1: none); sets a
// new one and returns the one before (the scope's own bookkeeping).
int32_t MAIN_Liveness_SwapOwn(int32_t id);
// Checks in the calling thread's own activity, if it has one: for a bounded wait on another
// thread's work inside a watched loop, so that a long but bounded wait is not taken for a stuck
// thread. Nothing for a thread without a scope.
void MAIN_Liveness_CheckInOwn();

// Registration for the lifetime of an object (threads whose start and stop are explicit).
class MAIN_LivenessScope {
 public:
  MAIN_LivenessScope(const char* name, uint32_t deadlineMs)
      : id_(MAIN_Liveness_Register(name, deadlineMs)), outer_(MAIN_Liveness_SwapOwn(id_)) {}
  ~MAIN_LivenessScope() {
    MAIN_Liveness_SwapOwn(outer_);
    MAIN_Liveness_Unregister(id_);
  }
  MAIN_LivenessScope(const MAIN_LivenessScope&) = delete;
  MAIN_LivenessScope& operator=(const MAIN_LivenessScope&) = delete;
  void CheckIn() const { MAIN_Liveness_CheckIn(id_); }
  int32_t Id() const { return id_; }

 private:
  int32_t id_;
  int32_t outer_;
};
