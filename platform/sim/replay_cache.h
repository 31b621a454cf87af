// The virtual board's cache of coded GOPs for replay: least recently used first out, bounded
// both in entries and in bytes. Every setting a channel has not met yet is coded live (and its
// GOP recorded); a setting still in the cache is replayed without opening an encoder. Keeping
// the settings a board cycles through in the cache keeps it from opening an encoder for each
// change (the software H.265 encoder keeps part of every encoder it opened).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace misim {

template <typename Value>
class ReplayCache {
 public:
  using Ptr = std::shared_ptr<const Value>;

  ReplayCache(size_t maxEntries, size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

  // The entry for key, now the most recently used; null when there is none.
  Ptr Find(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == key) {
        Entry hit = std::move(*it);
        entries_.erase(it);
        entries_.push_back(std::move(hit));
        return entries_.back().value;
      }
    }
    return nullptr;
  }

  // Stores value under key (replacing an older one), then drops the least recently used
  // entries until both limits hold; an entry larger than the byte limit is not kept at all.
  void Store(const std::string& key, Ptr value, size_t bytes) {
    Erase(key);
    if (bytes > maxBytes_) return;
    entries_.push_back(Entry{key, std::move(value), bytes});
    bytes_ += bytes;
    while (entries_.size() > maxEntries_ || bytes_ > maxBytes_) {
      bytes_ -= entries_.front().bytes;
      entries_.pop_front();
    }
  }

  void Clear() {
    entries_.clear();
    bytes_ = 0;
  }

  size_t Size() const { return entries_.size(); }
  size_t Bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string key;
    Ptr value;
    size_t bytes;
  };

  void Erase(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == key) {
        bytes_ -= it->bytes;
        entries_.erase(it);
        return;
      }
    }
  }

  const size_t maxEntries_;
  const size_t maxBytes_;
  std::deque<Entry> entries_;  // least recently used first
  size_t bytes_ = 0;
};

}  // namespace misim
