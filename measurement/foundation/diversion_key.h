// The diversion key: a short random key kept for the installation, by which the experiment service
// assigns the app to its experiment arms. Every experiment client that has no key of its own sends
// this one.
//
// The identity keeps it in the persisted configuration; this class holds the rule and reaches the
// stored value through the two functions it is given. One instance is installed process-wide (by
// the identity, or by a test); until then there is none and clients have no key.
#ifndef MEASUREMENT_FOUNDATION_DIVERSION_KEY_H_
#define MEASUREMENT_FOUNDATION_DIVERSION_KEY_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

// A new app instance identifier: a random version-4 UUID in upper-case hexadecimal without its four
// hyphens, 32 characters.
std::string APMRandomAppInstanceID();

class APMDiversionKey {
 public:
  static constexpr size_t kLength = 5;

  struct Storage {
    // The stored key, or nullopt.
    std::function<std::optional<std::string>()> read;
    std::function<void(const std::string& key)> write;
  };

  explicit APMDiversionKey(Storage storage);

  // The stored key. When none is stored, or the stored one is not 5 characters long, a new key (the
  // first 5 characters of a new app instance identifier) is stored and returned. Thread-safe: two
  // callers never make two different keys.
  std::string diversionKey();

  // The process-wide instance, or null when none is installed.
  static std::shared_ptr<APMDiversionKey> shared();
  // Installs the process-wide instance (null removes it); returns the previous one.
  static std::shared_ptr<APMDiversionKey> setShared(std::shared_ptr<APMDiversionKey> key);

 private:
  absl::Mutex mu_;
  const Storage storage_;
};

#endif  // MEASUREMENT_FOUNDATION_DIVERSION_KEY_H_
