// Fixed ring of queued frames between a producer thread and one consumer thread.
//
// The ring never grows: when it is full, the oldest frame that the consumer is not holding is
// dropped (drop-oldest: live audio wants the newest frames) and counted. The consumer looks
// at the front frame without taking it (Front marks it held), sends it, then deletes it; a
// held frame is never dropped or purged from under the consumer.
//
// Not locked by itself: the owner guards it with its queue lock. Entries are owned raw
// pointers released with the owner's Free function (entries and their buffers come from the
// C allocator, as the rest of the frame path).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

template <typename Entry, std::size_t N, void (*Free)(Entry*)>
class MEDIA_FrameRing {
 public:
  static_assert(N >= 2, "a ring holds the consumer's frame and at least one more");
  static constexpr std::size_t kCapacity = N;

  ~MEDIA_FrameRing() { Clear(); }

  // Appends; when full, first drops the oldest unheld entry. Returns the number dropped (0 or 1).
  uint32_t Push(Entry* e) {
    uint32_t dropped = 0;
    if (count_ == N) {
      if (held_) {
        // The held front stays where it is; the next oldest goes.
        Entry* front = At(0);
        Free(At(1));
        At(1) = front;
      } else {
        Free(At(0));
      }
      head_ = (head_ + 1) % N;
      --count_;
      ++drops_;
      dropped = 1;
    }
    At(count_) = e;
    ++count_;
    return dropped;
  }

  // The oldest entry, now held by the consumer; null when empty.
  Entry* Front() {
    if (count_ == 0) return nullptr;
    held_ = true;
    return At(0);
  }
  Entry* Peek() const { return count_ == 0 ? nullptr : slots_[head_]; }

  // Removes and frees `e` (normally the front); false when it is not queued.
  bool Delete(Entry* e) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (At(i) != e) continue;
      if (i == 0) held_ = false;
      Free(e);
      if (i == 0) {
        head_ = (head_ + 1) % N;
      } else {
        for (std::size_t j = i; j + 1 < count_; ++j) At(j) = At(j + 1);
      }
      --count_;
      return true;
    }
    return false;
  }

  // Frees every entry except one the consumer holds; returns how many were freed.
  std::size_t Purge() {
    std::size_t freed = 0;
    const std::size_t keep = held_ ? 1 : 0;
    while (count_ > keep) {
      Free(At(count_ - 1));
      --count_;
      ++freed;
    }
    return freed;
  }

  // Frees everything, held or not (the owner knows no consumer runs).
  void Clear() {
    held_ = false;
    Purge();
  }

  std::size_t Count() const { return count_; }
  uint64_t Drops() const { return drops_; }

 private:
  Entry*& At(std::size_t i) { return slots_[(head_ + i) % N]; }

  std::array<Entry*, N> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool held_ = false;
  uint64_t drops_ = 0;
};
