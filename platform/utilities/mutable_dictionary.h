// A dictionary that many threads may read and write at once. Every call takes the one lock, so each
// call is atomic on its own; callers that need a read-modify-write step hold no lock across calls
// and must tolerate another writer in between.
//
// Used by the measurement library for its caches of remote-configuration values and of registered
// experiment clients.
#ifndef PLATFORM_UTILITIES_MUTABLE_DICTIONARY_H_
#define PLATFORM_UTILITIES_MUTABLE_DICTIONARY_H_

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "absl/synchronization/mutex.h"

template <typename Key, typename Value>
class DOZMutableDictionary {
 public:
  DOZMutableDictionary() = default;
  explicit DOZMutableDictionary(std::map<Key, Value> initial) : map_(std::move(initial)) {}
  DOZMutableDictionary(const DOZMutableDictionary&) = delete;
  DOZMutableDictionary& operator=(const DOZMutableDictionary&) = delete;

  // The value under `key`, or nullopt.
  std::optional<Value> objectForKey(const Key& key) const {
    absl::MutexLock lock(&mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Stores `value` under `key`; nullopt removes the key.
  void setObject(std::optional<Value> value, const Key& key) {
    absl::MutexLock lock(&mu_);
    if (value) {
      map_.insert_or_assign(key, std::move(*value));
    } else {
      map_.erase(key);
    }
  }

  void removeObjectForKey(const Key& key) {
    absl::MutexLock lock(&mu_);
    map_.erase(key);
  }

  void removeAllObjects() {
    absl::MutexLock lock(&mu_);
    map_.clear();
  }

  size_t count() const {
    absl::MutexLock lock(&mu_);
    return map_.size();
  }

  // Exchanges the whole contents with `other`'s at one moment (each lock taken in address order).
  void swapContents(DOZMutableDictionary& other) {
    if (&other == this) return;
    absl::Mutex* first = &mu_ < &other.mu_ ? &mu_ : &other.mu_;
    absl::Mutex* second = first == &mu_ ? &other.mu_ : &mu_;
    absl::MutexLock a(first);
    absl::MutexLock b(second);
    map_.swap(other.map_);
  }

  // A copy of the whole contents at one moment.
  std::map<Key, Value> dictionary() const {
    absl::MutexLock lock(&mu_);
    return map_;
  }

 private:
  mutable absl::Mutex mu_;
  std::map<Key, Value> map_ ABSL_GUARDED_BY(mu_);
};

#endif  // PLATFORM_UTILITIES_MUTABLE_DICTIONARY_H_
