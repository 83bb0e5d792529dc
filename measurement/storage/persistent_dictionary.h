// APMPersistentDictionary: a dictionary of property-list values kept in one property-list file,
// with delayed, coalesced writes. The persisted configuration (persisted_config.h) keeps its values
// in one.
//
// The file is "<name>.plist" in the folder "Duruzi/Measurement" of the container's Application
// Support folder, written whole and atomically (temp file, fsync, rename) as an XML property list.
// Values are in memory from creation on. A change schedules one write a second later on the
// dictionary's own queue ("APMPersistentDictionary"); further changes within that second ride
// along. A failed write keeps the values in memory; they go out with the next write. Destroying the
// dictionary with a write pending writes at once, and synchronize() writes at once. A scheduled
// write that finds nothing changed since the last write (a synchronize() wrote it all) leaves the
// file alone; a write, synchronize()'s included, leaves a scheduled one in place, and changes made
// after it go out with that one.
//
// Only values with a property-list form are stored (strings, numbers, data, dates, arrays and
// dictionaries of those, valid UTF-8, no null inside); anything else is refused with warning 43003,
// so that one bad value can never make the whole file unwritable.
//
// Thread-safe: every read and write takes the dictionary's lock, a write in one hold (a copy
// changed outside the lock and put back would drop what another thread wrote meanwhile:
// PersistentDictionaryThreadsTest.ThreadsWritingKeysOfTheirOwnAtOnceLoseNone).
#ifndef MEASUREMENT_STORAGE_PERSISTENT_DICTIONARY_H_
#define MEASUREMENT_STORAGE_PERSISTENT_DICTIONARY_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"

class APMPersistentDictionary : public std::enable_shared_from_this<APMPersistentDictionary> {
 public:
  static constexpr std::string_view kQueueLabel = "APMPersistentDictionary";

  // Null for an empty name, or when the folder cannot be created (console error 43004). A missing
  // or unreadable file gives an empty dictionary.
  static std::shared_ptr<APMPersistentDictionary> initWithFileName(std::string_view fileName);
  ~APMPersistentDictionary();
  APMPersistentDictionary(const APMPersistentDictionary&) = delete;
  APMPersistentDictionary& operator=(const APMPersistentDictionary&) = delete;

  const std::filesystem::path& fileURL() const { return fileURL_; }

  // Nullopt for a missing key (console warning 43001 for an empty key).
  std::optional<platform::Value> objectForKey(std::string_view key) const;
  // Stores `object` (nullopt removes the key). A change schedules a write; an equal value does not.
  void setObject(std::optional<platform::Value> object, std::string_view key);
  void removeObjectForKey(std::string_view key) { setObject(std::nullopt, key); }

  // Typed reads: 0 unless the stored object is a number; nullopt unless it is of that kind.
  int64_t integerForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<platform::Value> numberForKey(std::string_view key) const;
  std::optional<platform::Value::Array> arrayForKey(std::string_view key) const;
  std::optional<platform::Value::Dictionary> dictionaryForKey(std::string_view key) const;
  // Two numbers read under one hold of the lock, so no write comes between them (0 as above).
  std::pair<double, double> doublesForKeys(std::string_view first, std::string_view second) const;

  void setInteger(int64_t value, std::string_view key) { setObject(platform::Value(value), key); }
  void setFloat(float value, std::string_view key) { setObject(platform::Value(value), key); }
  void setDouble(double value, std::string_view key) { setObject(platform::Value(value), key); }
  void setBool(bool value, std::string_view key) { setObject(platform::Value(value), key); }

  // Removes everything (and schedules a write when there was something).
  void clearAllData();

  // Schedules one write a second from now unless one is already scheduled.
  void schedulePersistToDisk();
  // Writes the dictionary now.
  void persistToDisk();
  // Returns once every change made before the call is on disk (or its write failed): waits for a
  // write under way, then writes what is still pending.
  void synchronize();

  bool persistScheduled() const;

 private:
  APMPersistentDictionary(std::filesystem::path fileURL, platform::Value::Dictionary contents);
  // The scheduled write: ends the schedule, and writes only what is still pending (a
  // synchronize() since the schedule may have written it all).
  void persistScheduledChanges();
  // Writes a copy of the dictionary and marks it clean (dirty again when the write fails). The
  // schedule stays: a write scheduled before this one still comes, and a change made meanwhile
  // goes out with it.
  void writeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writeMu_);

  const std::filesystem::path fileURL_;
  const platform::dispatch::QueuePtr queue_;
  mutable absl::Mutex mu_;
  platform::Value::Dictionary dictionary_ ABSL_GUARDED_BY(mu_);
  bool persistScheduled_ ABSL_GUARDED_BY(mu_) = false;
  // Changes not yet on disk (also after a failed write).
  bool dirty_ ABSL_GUARDED_BY(mu_) = false;
  // Orders whole writes, so that an older copy never lands after a newer one.
  absl::Mutex writeMu_;
};

#endif  // MEASUREMENT_STORAGE_PERSISTENT_DICTIONARY_H_
