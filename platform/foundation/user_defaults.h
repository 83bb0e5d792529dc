// User defaults: small settings kept per suite in a property-list file, with a registration domain
// of fallback values. The real implementation; it runs here as it does on a device.
//
// Where values live:
// - Each suite is one binary property-list file, "<suite>.plist", in the container's
//   Library/Preferences folder (or in the folder given to the constructor). The standard domain is
//   the suite named "standard" (kStandardSuiteName). Files are replaced atomically and are 0600.
// - Every object over the same file shares one in-memory store, so a value set through one object
//   is read at once through any other. The store lives while some object over it lives.
// - The registration domain (registerDefaults) belongs to that store and is never written: it
//   answers reads for keys the suite does not hold, and is gone once the store is released (as
//   after a restart).
//
// When values reach the disk: every change is written through at once. If a write fails (the disk
// is full, the folder cannot be created), the change stays in memory, the failure is logged, and
// synchronize() (or releasing the store) tries again; synchronize() answers whether the suite is on
// disk. A new object over the same container therefore sees everything set before, and certainly
// after synchronize() returned true.
//
// Damaged files: when a suite's file is not a readable property-list dictionary, the file is
// renamed to "<suite>.plist.corrupt-<UTC time>" beside it (nothing is deleted), one error line is
// logged saying so, and the suite starts empty. When the file exists but cannot be read at all (an
// I/O error, a folder in its place), it is left untouched and the suite runs in memory only, so
// that it is never overwritten; synchronize() then answers false. A suite name that could leave the
// folder ("a/b", "..") or is otherwise unusable gives such a memory-only suite as well.
//
// Values must have a property-list form (property_list.h: no null inside, valid UTF-8, dates within
// the format's range); others are refused with a log line and change nothing. So is a value that
// would take the suite's file past kMaxPropertyListFileBytes, the most a suite's file is read
// with: the file never holds what the next start could not read. A file found larger than that is
// kept aside as a damaged one. Suite names are at most 200 bytes (with ".plist" and the suffix of
// a damaged copy they still make a file name). Thread-safe.
#ifndef PLATFORM_FOUNDATION_USER_DEFAULTS_H_
#define PLATFORM_FOUNDATION_USER_DEFAULTS_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

class UserDefaults {
 public:
  static constexpr std::string_view kStandardSuiteName = "standard";

  // The shared object over the standard domain of the current container.
  static std::shared_ptr<UserDefaults> standardUserDefaults();
  // Synchronizes and lets go of the shared object; the next call makes a new one.
  static void resetStandardUserDefaults();

  // The suite in the container's preferences folder; an empty name (or "standard") is the standard
  // domain.
  explicit UserDefaults(std::string_view suiteName = {});
  // The suite in `directory` instead (created 0700 when first written).
  UserDefaults(std::string_view suiteName, std::filesystem::path directory);
  ~UserDefaults();

  UserDefaults(const UserDefaults&) = default;
  UserDefaults& operator=(const UserDefaults&) = default;

  const std::string& suiteName() const;
  const std::filesystem::path& filePath() const;

  // The suite's value, else the registered one, else null.
  Value objectForKey(std::string_view key) const;
  // Numbers convert between their kinds (true is 1, 2.9 is 2 as an integer, non-zero is true);
  // anything else, or nothing, reads as false / 0.
  bool boolForKey(std::string_view key) const;
  int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  // The value when it is of that kind, else nothing.
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<Value::Data> dataForKey(std::string_view key) const;
  std::optional<Value::Array> arrayForKey(std::string_view key) const;
  std::optional<Value::Dictionary> dictionaryForKey(std::string_view key) const;

  // Stores `value` under `key` (null removes the key). False, with a log line, when the key or the
  // value has no property-list form, or the suite's file would grow past its bound; nothing changes
  // then.
  bool setObject(const Value& value, std::string_view key);
  bool setBool(bool value, std::string_view key);
  bool setInteger(int64_t value, std::string_view key);
  bool setDouble(double value, std::string_view key);
  void removeObjectForKey(std::string_view key);
  // Removes the keys in one change: the file on disk holds all of them or none of them.
  void removeObjectsForKeys(const std::vector<std::string_view>& keys);

  // Adds fallback values (null entries are ignored); later registrations of a key replace earlier.
  void registerDefaults(const Value::Dictionary& defaults);

  // The registered values overlaid with the suite's own.
  Value::Dictionary dictionaryRepresentation() const;
  // The keys the suite itself holds (not the registered ones), sorted.
  std::vector<std::string> storedKeys() const;

  // Removes every key of this suite (its file goes too). Registered values stay.
  void removeAll();
  // The same for the named suite in this object's folder ("" or "standard": the standard domain).
  void removePersistentDomainForName(std::string_view suiteName);

  // Writes what has not reached the disk yet. True when the suite is fully on disk.
  bool synchronize();

  // Tests: told of the file after each write of any suite (replaced, or removed when empty),
  // before the next change can write it again, so that a test can keep each state a process that
  // died there would find. It runs with the suite locked: it reads the file, never the suite.
  // Null stops it.
  static void setWriteObserverForTesting(
      std::function<void(const std::filesystem::path&)> observer);

 private:
  class Store;
  std::shared_ptr<Store> store_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_USER_DEFAULTS_H_
