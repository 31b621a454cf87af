// Thread liveness behind the watchdog: a fixed table of check-in times.
#include "core/liveness.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/log.h"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An id is the slot index plus LIVENESS_MAX_THREADS times the slot's generation, so an id kept
// after its unregistration never checks in for the slot's next owner.
struct Slot {
  std::atomic<uint32_t> generation{0};  // odd while registered
  std::atomic<int64_t> lastMs{0};
  uint32_t deadlineMs = 0;                // written under s_lock before the slot is published
  char name[LIVENESS_NAME_LEN] = {};
};

std::mutex s_lock;  // registration and the supervision scan; never held across a log write
Slot s_slots[LIVENESS_MAX_THREADS];
std::atomic<bool> s_missed{false};
std::atomic<LIVENESS_CHECKIN_HOOK> s_hook{nullptr};

Slot* SlotOf(int32_t id, uint32_t* gen) {
  if (id < 0) return nullptr;
  Slot& slot = s_slots[id % LIVENESS_MAX_THREADS];
  const uint32_t g = slot.generation.load(std::memory_order_acquire);
  if ((g & 1U) == 0 || g / 2 != static_cast<uint32_t>(id / LIVENESS_MAX_THREADS)) return nullptr;
  if (gen != nullptr) *gen = g;
  return &slot;
}

}  // namespace

int32_t MAIN_Liveness_Register(const char* name, uint32_t deadlineMs) {
  if (name == nullptr) name = "?";
  if (deadlineMs != 0) {
    std::lock_guard<std::mutex> lock(s_lock);
    for (int32_t i = 0; i < LIVENESS_MAX_THREADS; ++i) {
      Slot& slot = s_slots[i];
      const uint32_t g = slot.generation.load(std::memory_order_relaxed);
      if (g & 1U) continue;
      std::snprintf(slot.name, sizeof slot.name, "%s", name);
      slot.deadlineMs = deadlineMs;
      slot.lastMs.store(NowMs(), std::memory_order_relaxed);
      const uint32_t next = g + 1;  // odd: registered
      slot.generation.store(next, std::memory_order_release);
      // Generations wrap far beyond any realistic number of thread starts; keep ids positive.
      return static_cast<int32_t>((next / 2) % (INT32_MAX / LIVENESS_MAX_THREADS)) * LIVENESS_MAX_THREADS + i;
    }
  }
  MAIN_LOG("[%s]: %s: cannot watch thread %s (deadline %u ms)\n", __func__, name, deadlineMs);
  return -1;
}

void MAIN_Liveness_CheckIn(int32_t id) {
  Slot* slot = SlotOf(id, nullptr);
  if (slot == nullptr) return;
  if (const LIVENESS_CHECKIN_HOOK hook = s_hook.load(std::memory_order_acquire)) hook(slot->name);
  slot->lastMs.store(NowMs(), std::memory_order_relaxed);
}

void MAIN_Liveness_Unregister(int32_t id) {
  std::lock_guard<std::mutex> lock(s_lock);
  uint32_t gen = 0;
  Slot* slot = SlotOf(id, &gen);
  if (slot == nullptr) return;
  slot->generation.store(gen + 1, std::memory_order_release);  // even: free
}

namespace {
thread_local int32_t t_ownId = -1;
}  // namespace

int32_t MAIN_Liveness_SwapOwn(int32_t id) {
  const int32_t before = t_ownId;
  t_ownId = id;
  return before;
}

void MAIN_Liveness_CheckInOwn() { MAIN_Liveness_CheckIn(t_ownId); }

void MAIN_Liveness_Beat(const char* name, uint32_t deadlineMs) {
  struct ThreadEntry {
    bool tried = false;  // a full table is logged once, not on every pass
    int32_t id = -1;
    ~ThreadEntry() { MAIN_Liveness_Unregister(id); }
  };
  thread_local ThreadEntry entry;
  if (!entry.tried) {
    entry.tried = true;
    entry.id = MAIN_Liveness_Register(name, deadlineMs);
    return;  // registration counts as the first check-in
  }
  MAIN_Liveness_CheckIn(entry.id);
}

void MAIN_Liveness_BeatNamed(const char* threadName, uint32_t deadlineMs) {
  // 0 not looked at yet, 1 this is the named thread, 2 another thread.
  thread_local int s_match = 0;
  if (s_match == 0) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    s_match = std::strncmp(name, threadName, sizeof name - 1) == 0 ? 1 : 2;
  }
  if (s_match == 1) MAIN_Liveness_Beat(threadName, deadlineMs);
}

bool MAIN_Liveness_AllFresh() {
  if (s_missed.load()) return false;
  char stuck[LIVENESS_NAME_LEN] = {};
  int64_t silentMs = 0;
  uint32_t deadlineMs = 0;
  {
    std::lock_guard<std::mutex> lock(s_lock);
    const int64_t now = NowMs();
    for (Slot& slot : s_slots) {
      if ((slot.generation.load(std::memory_order_relaxed) & 1U) == 0) continue;
      const int64_t silent = now - slot.lastMs.load(std::memory_order_relaxed);
      if (silent > static_cast<int64_t>(slot.deadlineMs)) {
        std::memcpy(stuck, slot.name, sizeof stuck);
        silentMs = silent;
        deadlineMs = slot.deadlineMs;
        break;
      }
    }
  }
  if (stuck[0] == '\0') return true;
  if (!s_missed.exchange(true)) {
    MAIN_LOG("[%s]: %s: thread %s stuck: no check-in for %lld ms (deadline %u ms), watchdog no longer fed\n",
             __func__, stuck, static_cast<long long>(silentMs), deadlineMs);
  }
  return false;
}

int32_t MAIN_Liveness_Count() {
  std::lock_guard<std::mutex> lock(s_lock);
  int32_t n = 0;
  for (const Slot& slot : s_slots) n += (slot.generation.load(std::memory_order_relaxed) & 1U) ? 1 : 0;
  return n;
}

void MAIN_Liveness_Reset() {
  std::lock_guard<std::mutex> lock(s_lock);
  for (Slot& slot : s_slots) {
    const uint32_t g = slot.generation.load(std::memory_order_relaxed);
    if (g & 1U) slot.generation.store(g + 1, std::memory_order_release);
  }
  s_missed.store(false);
  s_hook.store(nullptr);
}

void MAIN_Liveness_SetCheckInHook(LIVENESS_CHECKIN_HOOK hook) { s_hook.store(hook, std::memory_order_release); }
