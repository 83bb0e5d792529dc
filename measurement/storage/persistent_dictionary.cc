/*
 * Keeps a dictionary of property-list values in memory under `mu_` and writes the whole dictionary
 * to one property-list file. Setters change `dictionary_` under `mu_`, then call
 * `schedulePersistToDisk`, which sets `dirty_` and posts at most one delayed
 * `persistScheduledChanges` to the serial queue. `synchronize`, `persistToDisk` and the destructor
 * call `writeLocked` directly. Every path that writes takes `writeMu_` first and `mu_` inside it,
 * never the other way round. `mu_` is never held during file I/O.
 */
#include "measurement/storage/persistent_dictionary.h"

#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "measurement/foundation/asl_logger.h"
#include "measurement/foundation/file_paths.h"
#include "platform/foundation/container.h"
#include "platform/foundation/property_list.h"
#include "platform/utilities/logging.h"

namespace {

// The dictionary's console lines go straight to the system log, not through the monitor.
void logError(int code, std::string_view message) {
  DOZOSLogError(kAPMLoggingSubsystem, kAPMDefaultLogTag, false, APMMessageCodeText(code), message);
}
void logWarning(int code, std::string_view message) {
  DOZOSLogWarning(kAPMLoggingSubsystem, kAPMDefaultLogTag, false, APMMessageCodeText(code),
                  message);
}

}  // namespace

APMPersistentDictionary::APMPersistentDictionary(std::filesystem::path fileURL,
                                                 platform::Value::Dictionary contents)
    : fileURL_(std::move(fileURL)),
      queue_(platform::dispatch::makeSerialQueue(std::string(kQueueLabel),
                                                 platform::dispatch::QoS::kUtility)),
      dictionary_(std::move(contents)) {}

// The constructor is private, so the object is built with `new` into a `shared_ptr` here. Shared
// ownership is also what lets `weak_from_this()` in `schedulePersistToDisk` return a live pointer.
std::shared_ptr<APMPersistentDictionary> APMPersistentDictionary::initWithFileName(
    std::string_view fileName) {
  std::filesystem::path path = APMApplicationSupportPlistPath(fileName);
  if (path.empty()) return nullptr;
  if (!platform::createDirectories(path.parent_path()).ok()) {
    logError(43004, "Cannot create subdirectories for config plist files.");
    return nullptr;
  }
  platform::Value::Dictionary contents;
  absl::StatusOr<platform::Value> read = platform::readPropertyListFile(path);
  // A failed read, or a file whose top level is not a dictionary, leaves `contents` empty. The
  // next write then replaces the file.
  if (read.ok() && read->isDictionary()) contents = *read->asDictionary();
  return std::shared_ptr<APMPersistentDictionary>(
      new APMPersistentDictionary(std::move(path), std::move(contents)));
}

// By now no `shared_ptr` owns the object, so a queued scheduled write finds its weak pointer
// expired and does nothing. Pending changes are therefore written here, synchronously.
APMPersistentDictionary::~APMPersistentDictionary() {
  bool pending;
  {
    absl::MutexLock lock(&mu_);
    pending = dirty_;
  }
  if (pending) persistToDisk();
}

std::optional<platform::Value> APMPersistentDictionary::objectForKey(std::string_view key) const {
  if (key.empty()) {
    logWarning(43001, "Cannot get object for invalid config key.");
    return std::nullopt;
  }
  absl::MutexLock lock(&mu_);
  auto it = dictionary_.find(key);
  if (it == dictionary_.end()) return std::nullopt;
  return it->second;
}

void APMPersistentDictionary::setObject(std::optional<platform::Value> object,
                                        std::string_view key) {
  if (key.empty()) {
    logWarning(43002, "Cannot set object for invalid config key.");
    return;
  }
  // Removing a key that is absent changes nothing and schedules no write.
  if (!object) {
    bool removed;
    {
      absl::MutexLock lock(&mu_);
      auto it = dictionary_.find(key);
      removed = it != dictionary_.end();
      if (removed) dictionary_.erase(it);
    }
    if (removed) schedulePersistToDisk();
    return;
  }
  // Values without a property-list form are refused before they reach `dictionary_`, since writing
  // the whole file would fail on them.
  if (object->isNull() || !platform::checkPropertyList(*object).ok()) {
    logWarning(43003, absl::StrCat("Cannot set invalid object to config. Must be a string, number, "
                                   "array, dictionary, date, or data. Value ",
                                   object->description()));
    return;
  }
  // The lookup, comparison and store happen in one hold of `mu_`. Setting the same value twice,
  // for example `setInteger(5, "k")` twice, schedules a write only the first time.
  bool changed = false;
  {
    absl::MutexLock lock(&mu_);
    auto it = dictionary_.find(key);
    if (it == dictionary_.end()) {
      dictionary_.emplace(std::string(key), std::move(*object));
      changed = true;
    } else if (it->second != *object) {
      it->second = std::move(*object);
      changed = true;
    }
  }
  // This call is made after `mu_` is released, because `schedulePersistToDisk` takes `mu_` itself
  // and `absl::Mutex` is not reentrant.
  if (changed) schedulePersistToDisk();
}

int64_t APMPersistentDictionary::integerForKey(std::string_view key) const {
  std::optional<platform::Value> value = objectForKey(key);
  // A missing key, or a value for which `toInt64` yields nothing, reads as 0.
  return value ? value->toInt64().value_or(0) : 0;
}

float APMPersistentDictionary::floatForKey(std::string_view key) const {
  return static_cast<float>(doubleForKey(key));
}

double APMPersistentDictionary::doubleForKey(std::string_view key) const {
  std::optional<platform::Value> value = objectForKey(key);
  return value ? value->toDouble().value_or(0.0) : 0.0;
}

std::pair<double, double> APMPersistentDictionary::doublesForKeys(std::string_view first,
                                                                  std::string_view second) const {
  if (first.empty() || second.empty()) {
    logWarning(43001, "Cannot get object for invalid config key.");
    return {0.0, 0.0};
  }
  absl::MutexLock lock(&mu_);
  // The lambda runs while the lock taken above is still held, so both keys are read from the same
  // state.
  auto number = [this](std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = dictionary_.find(key);
    return it == dictionary_.end() ? 0.0 : it->second.toDouble().value_or(0.0);
  };
  return {number(first), number(second)};
}

bool APMPersistentDictionary::boolForKey(std::string_view key) const {
  std::optional<platform::Value> value = objectForKey(key);
  return value ? value->toBool().value_or(false) : false;
}

std::optional<std::string> APMPersistentDictionary::stringForKey(std::string_view key) const {
  std::optional<platform::Value> value = objectForKey(key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

std::optional<platform::Value> APMPersistentDictionary::numberForKey(std::string_view key) const {
  std::optional<platform::Value> value = objectForKey(key);
  if (!value || !value->isNumber()) return std::nullopt;
  return value;
}

std::optional<platform::Value::Array> APMPersistentDictionary::arrayForKey(
    std::string_view key) const {
  std::optional<platform::Value> value = objectForKey(key);
  if (!value || !value->isArray()) return std::nullopt;
  return *value->asArray();
}

std::optional<platform::Value::Dictionary> APMPersistentDictionary::dictionaryForKey(
    std::string_view key) const {
  std::optional<platform::Value> value = objectForKey(key);
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->asDictionary();
}

void APMPersistentDictionary::clearAllData() {
  bool cleared = false;
  {
    absl::MutexLock lock(&mu_);
    if (!dictionary_.empty()) {
      dictionary_.clear();
      cleared = true;
    }
  }
  if (cleared) schedulePersistToDisk();
}

void APMPersistentDictionary::schedulePersistToDisk() {
  {
    absl::MutexLock lock(&mu_);
    dirty_ = true;
    // `dirty_` is set on every change, but only the first change posts a task. Three setters
    // within the same second therefore share one queued write.
    if (persistScheduled_) return;
    persistScheduled_ = true;
  }
  // The task holds only a weak pointer, so a queued write neither keeps the dictionary alive nor
  // touches it after destruction.
  std::weak_ptr<APMPersistentDictionary> weak = weak_from_this();
  queue_->asyncAfter(std::chrono::seconds(1), [weak] {
    if (auto self = weak.lock()) self->persistScheduledChanges();
  });
}

void APMPersistentDictionary::persistToDisk() {
  absl::MutexLock writeLock(&writeMu_);
  writeLocked();
}

// `persistScheduled_` is cleared before writing, while `writeMu_` is held. A change made during
// this write therefore schedules a fresh write instead of being lost. Once `persistScheduled()`
// reads false, this write holds `writeMu_`.
void APMPersistentDictionary::persistScheduledChanges() {
  absl::MutexLock writeLock(&writeMu_);
  bool pending;
  {
    absl::MutexLock lock(&mu_);
    persistScheduled_ = false;
    pending = dirty_;
  }
  // What a synchronize() wrote since the write was scheduled is on disk already; the file is
  // written again only for the changes made after it.
  if (pending) writeLocked();
}

// The copy is taken and `dirty_` is cleared in one hold of `mu_`, and the file is written outside
// it. Readers and setters are not blocked by the I/O. A change made during the write sets `dirty_`
// again and goes out with a later write.
void APMPersistentDictionary::writeLocked() {
  platform::Value::Dictionary copy;
  {
    absl::MutexLock lock(&mu_);
    copy = dictionary_;
    dirty_ = false;
  }
  absl::Status written = platform::writePropertyListFile(fileURL_, platform::Value(std::move(copy)),
                                                         platform::PropertyListFormat::kXml);
  // If the write fails, `dirty_` is set back to true. The in-memory values then stay pending for
  // the next `synchronize`, destructor or scheduled write.
  if (!written.ok()) {
    logError(43000, "Cannot persist configs to disk");
    // Kept in memory; the next change, synchronize() or the destructor writes it again.
    absl::MutexLock lock(&mu_);
    dirty_ = true;
  }
}

// Taking `writeMu_` blocks until any `writeLocked` or scheduled write already running has
// finished. Only then is `dirty_` checked, so a write that has already cleared `dirty_` is on disk
// before this call returns.
void APMPersistentDictionary::synchronize() {
  // A write already under way has taken the changes out of dirty_ but may not have them on disk
  // yet: wait for it before deciding whether anything is left to write.
  absl::MutexLock writeLock(&writeMu_);
  bool pending;
  {
    absl::MutexLock lock(&mu_);
    pending = dirty_;
  }
  if (pending) writeLocked();
}

// Read under `mu_`. A true result means a queued write has not yet begun.
bool APMPersistentDictionary::persistScheduled() const {
  absl::MutexLock lock(&mu_);
  return persistScheduled_;
}
