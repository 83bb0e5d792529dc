/*
 * Keeps each suite's values in an in-memory Store that every UserDefaults object over the same
 * file shares, and writes every change straight through to a binary property-list file. A
 * UserDefaults object only resolves and checks the suite name, then forwards each call to the
 * Store it got from Store::open. Store::open keeps one live store per absolute file path through
 * weak pointers and loads the file once, when it creates the store. Each Store method takes the
 * store's mutex and, when values change, calls persistLocked while still holding it, so the write
 * observer sees every file state before the next change can write again. Loading moves damaged
 * files aside or falls back to memory only, and the standard objects live in a separate map keyed
 * by preferences folder.
 */
#include "platform/foundation/user_defaults.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/container.h"
#include "platform/foundation/log.h"
#include "platform/foundation/property_list.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// Owner read and write only, which is mode 0600 for every suite file written.
constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write;
// Counted in bytes, not characters, so 100 two-byte UTF-8 characters already reach it.
constexpr size_t kMaxSuiteNameBytes = 200;
// "<suite>.plist" stays a file name with a damaged copy's suffix (moveAside) or the atomic write's.
static_assert(kMaxSuiteNameBytes + sizeof(".plist") - 1 +
                      std::max(sizeof(".corrupt-20231114T221320Z-100") - 1,
                               kAtomicTempSuffixMaxBytes) <=
                  255,
              "a suite's files must have valid names");

// Log lines use this to quote suite names and keys, so a suite named sized appears as "sized".
std::string quotedName(std::string_view s) { return Value(s).description(); }

// Why `name` cannot name a suite file, or OK.
absl::Status checkSuiteName(std::string_view name) {
  // The constructor resolves an empty name to the standard one before calling this, so from there
  // the empty case does not arrive.
  if (name.empty()) return absl::InvalidArgumentError("the suite name is empty");
  // Checked before the other rules, so a 300-byte name is reported as too long whatever else is
  // wrong with it.
  if (name.size() > kMaxSuiteNameBytes) {
    return absl::InvalidArgumentError("the suite name is too long");
  }
  // Reuses the property-list rules for a string value, and whatever they reject is reported as not
  // valid UTF-8 text.
  if (absl::Status s = checkPropertyList(Value(name)); !s.ok()) {
    return absl::InvalidArgumentError("the suite name is not valid UTF-8 text");
  }
  // Any '/' is refused, leading or inside, so "/abs" and "a/b" both stay in memory. "." and ".."
  // are refused only as whole names, so a name such as "..x" passes.
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return absl::InvalidArgumentError("the suite name is not a plain file name");
  }
  return absl::OkStatus();
}

// An empty name means the standard suite, so UserDefaults() and UserDefaults("standard") reach the
// same file.
std::string resolveSuiteName(std::string_view name) {
  return std::string(name.empty() ? UserDefaults::kStandardSuiteName : name);
}

// Reads the dispatch runtime's clock, so a test with a manual clock gets the same stamp on every
// call. The result is 16 characters: a four-digit year, then month and day, 'T', then hour, minute
// and second, then 'Z', all zero-padded and in UTC.
std::string utcStamp() {
  const WallTime now = dispatch::runtimeClock()->now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return absl::StrFormat("%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Renames `from` to `to` unless `to` exists. Returns the errno (0 on success).
int renameNoReplace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the existence check and the rename one step, so a damaged copy kept
  // earlier is never overwritten. The call fails with EEXIST when `to` exists.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only EINVAL and ENOSYS, meaning the flag or the call is not supported, fall through to the
  // hard-link path. Any other errno, EEXIST included, goes straight back to moveAside.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Filesystems without the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Moves a damaged file aside under a name that is not taken yet.
absl::StatusOr<fs::path> moveAside(const fs::path& file) {
  // The name is the file's own path plus ".corrupt-" and the stamp. Attempts 2 to 100 append "-2"
  // to "-100", so damage found twice within one clock second keeps both copies.
  const std::string base = absl::StrCat(file.string(), ".corrupt-", utcStamp());
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const fs::path target =
        attempt == 1 ? fs::path(base) : fs::path(absl::StrCat(base, "-", attempt));
    const int err = renameNoReplace(file, target);
    if (err == 0) return target;
    // Any failure other than a taken name stops at once and leaves the file where it was. load()
    // then runs the suite in memory only.
    if (err != EEXIST) return absl::InternalError(std::strerror(err));
  }
  // All 100 names for this second are taken. load() treats this like any other failed rename.
  return absl::AlreadyExistsError("too many damaged copies kept already");
}

// The tests' observer of file writes (UserDefaults::setWriteObserverForTesting).
struct WriteObserver {
  absl::Mutex mu;
  std::function<void(const fs::path&)> observer ABSL_GUARDED_BY(mu);
  // Set under mu together with the observer, and read without the lock, so while no observer is
  // installed each write skips the mutex entirely.
  std::atomic<bool> installed{false};
};

WriteObserver& writeObserver() {
  static auto* instance = new WriteObserver;  // never destroyed: used until exit
  return *instance;
}

void notifyWriteObserver(const fs::path& file) {
  WriteObserver& shared = writeObserver();
  // The acquire load pairs with the release store in setWriteObserverForTesting. A stale true only
  // costs taking the lock, because the observer itself is checked again under it.
  if (!shared.installed.load(std::memory_order_acquire)) return;
  absl::MutexLock lock(&shared.mu);
  if (shared.observer) shared.observer(file);
}

}  // namespace

// The values of one suite file, shared by every UserDefaults object over it.
class UserDefaults::Store {
 public:
  // When `persistent` is false the store never touches the disk: load() and persistLocked() return
  // at once, and synchronize() answers false.
  Store(std::string suite, fs::path file, bool persistent)
      : suite_(std::move(suite)), file_(std::move(file)), persistent_(persistent) {}

  // Releasing the last object over a store retries any write that failed earlier. If that write
  // still fails, the failure is only logged.
  ~Store() {
    absl::MutexLock lock(&mu_);
    if (dirty_) logWriteFailure(persistLocked());
  }

  // The live store of `file`, loaded from disk when there is none.
  static std::shared_ptr<Store> open(const std::string& suite, const fs::path& file) {
    static absl::Mutex& mu = *new absl::Mutex;  // never destroyed: used until exit
    // Weak, so that a store (and its registration domain) goes away with the last object over it,
    // as it would when the process ends.
    static auto* stores = new std::map<std::string, std::weak_ptr<Store>>();
    // fs::absolute reports errors through `ec` instead of throwing. On failure the path as given
    // serves as the key.
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    // Keying on the absolute path means one folder reached by a relative path and by an absolute
    // path maps to one store.
    const std::string key = (ec ? file : absolute).string();
    std::shared_ptr<Store> store;
    std::string message;
    {
      absl::MutexLock lock(&mu);
      // lock() yields null once the last object over that store is gone. A new store is then made
      // and the file is read again, as after a restart.
      if (auto it = stores->find(key); it != stores->end()) store = it->second.lock();
      if (store == nullptr) {
        store = std::make_shared<Store>(suite, file, /*persistent=*/true);
        // Loaded while the registry lock is held, so a second open of the same file waits and then
        // gets this loaded store instead of reading the file twice. Only the log line waits until
        // the lock is released.
        message = store->load();
        // Prunes entries whose stores are gone, so the map holds at most the live stores plus this
        // new one.
        std::erase_if(*stores, [](const auto& entry) { return entry.second.expired(); });
        (*stores)[key] = store;
      }
    }
    if (!message.empty()) log(LogLevel::kError, message);
    return store;
  }

  const std::string& suite() const { return suite_; }
  const fs::path& file() const { return file_; }

  // Loads the file; returns the log line to write about it, if any. Called once, before sharing.
  std::string load() {
    absl::MutexLock lock(&mu_);
    // A memory-only store reads nothing.
    if (!persistent_) return "";
    // The read is bounded: a larger file comes back as ResourceExhausted and is handled below as
    // damage, not as an unreadable file.
    absl::StatusOr<std::string> bytes = readFile(file_, kMaxPropertyListFileBytes);
    std::error_code ec;
    // NotFound, or any other error while nothing is at the path (such as a missing parent, or a
    // file where the parent folder should be), counts as a new suite that starts empty. Whether
    // the folder can be made shows at the first write.
    if (!bytes.ok() && (absl::IsNotFound(bytes.status()) ||
                        fs::symlink_status(file_, ec).type() == fs::file_type::not_found)) {
      return "";  // a new suite (or its folder is missing, or in the way: writing will tell)
    }
    // Something is at the path but cannot be read, such as a folder in its place or an I/O error.
    // The file is left as it is and the store stops persisting, so no later write can replace it.
    if (!bytes.ok() && !absl::IsResourceExhausted(bytes.status())) {
      persistent_ = false;
      return absl::StrCat("UserDefaults: cannot read ", file_.string(), " (",
                          bytes.status().message(), "); suite ", quotedName(suite_),
                          " starts empty and keeps its changes in memory only, leaving the file "
                          "as it is");
    }
    // From here `problem` is either OK, with the bytes read, or the over-bound error, reworded to
    // say why the file is refused.
    absl::Status problem = bytes.status();
    if (absl::IsResourceExhausted(problem)) {
      problem = absl::ResourceExhaustedError(absl::StrCat(
          "it is larger than the ", kMaxPropertyListFileBytes, " bytes a suite's file may have"));
    }
    if (problem.ok()) {
      absl::StatusOr<Value> decoded = decodePropertyList(*bytes);
      // Only a dictionary root is accepted, and its entries become the suite's values.
      if (decoded.ok() && decoded->isDictionary()) {
        values_ = *decoded->asDictionary();
        return "";
      }
      // Names the root's type, for example "its root is of type array, not a dictionary".
      problem = decoded.ok()
                    ? absl::InvalidArgumentError(absl::StrCat(
                          "its root is of type ", std::string(valueTypeName(decoded->type())),
                          ", not a dictionary"))
                    : decoded.status();
    }
    // A damaged or too-large file is renamed beside itself, never deleted, and the suite starts
    // empty.
    absl::StatusOr<fs::path> aside = moveAside(file_);
    // If even the rename fails, persisting stops as well, since the next write would replace the
    // damaged bytes in place.
    if (!aside.ok()) {
      persistent_ = false;
      return absl::StrCat("UserDefaults: ", file_.string(), " is damaged (", problem.message(),
                          ") and could not be moved aside (", aside.status().message(), "); suite ",
                          quotedName(suite_), " starts empty and keeps its changes in memory only");
    }
    return absl::StrCat("UserDefaults: ", file_.string(), " is damaged (", problem.message(),
                        "); it was kept as ", aside->filename().string(), " and suite ",
                        quotedName(suite_), " starts empty");
  }

  // The suite's own value wins over a registered one, and a key in neither reads as null.
  Value get(std::string_view key) const {
    absl::ReaderMutexLock lock(&mu_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    if (auto it = registered_.find(key); it != registered_.end()) return it->second;
    return Value();
  }

  // False when the change would take the file past its bound: it is refused and nothing changes.
  bool set(std::string_view key, const Value& value) {
    absl::Status written;
    bool overBound = false;
    {
      absl::MutexLock lock(&mu_);
      // Holds the replaced or removed value so the change can be undone when the file would be too
      // large. It stays empty when the key is new.
      std::optional<Value> previous;
      // Null removes. If the key is absent, nothing changes, nothing is written, and true is
      // returned.
      if (value.isNull()) {
        auto it = values_.find(key);
        if (it == values_.end()) return true;
        previous = std::move(it->second);
        values_.erase(it);
      } else {
        auto [it, inserted] = values_.try_emplace(std::string(key), value);
        if (!inserted) {
          // An equal value is not written again.
          if (it->second == value) return true;
          previous = std::exchange(it->second, value);
        }
      }
      // Remembers whether unwritten changes were pending before this one, so undoing restores that
      // state instead of clearing it.
      const bool wasDirty = std::exchange(dirty_, true);
      // For a memory-only store this returns OK without encoding anything, so such a store never
      // refuses a value for size.
      written = persistLocked(&overBound);
      if (overBound) {
        // Written, the file could not be read back, and every value of the suite would be lost
        // at the next start: the change is refused instead, and the file stays as it was.
        if (previous) {
          values_.insert_or_assign(std::string(key), *std::move(previous));
        } else {
          // The key was inserted just above, so find() returns a valid iterator here.
          values_.erase(values_.find(key));
        }
        dirty_ = wasDirty;
      }
    }
    // Any other write failure keeps the change in memory and still answers true. Only the size
    // bound refuses a change.
    if (!overBound) {
      logWriteFailure(written);
      return true;
    }
    log(LogLevel::kError,
        absl::StrCat("UserDefaults: suite ", quotedName(suite_), " refused the value of ",
                     quotedName(key), ": ", written.message(), "; nothing changed"));
    return false;
  }

  // Removes `keys` with one write; nothing is written when none was held.
  void remove(const std::vector<std::string_view>& keys) {
    absl::Status written;
    {
      absl::MutexLock lock(&mu_);
      bool changed = false;
      for (std::string_view key : keys) {
        if (auto it = values_.find(key); it != values_.end()) {
          values_.erase(it);
          changed = true;
        }
      }
      // If none of the keys was held, nothing is written, so the write observer sees nothing
      // either.
      if (!changed) return;
      dirty_ = true;
      written = persistLocked();
    }
    logWriteFailure(written);
  }

  void clear() {
    absl::Status written;
    {
      absl::MutexLock lock(&mu_);
      // Always writes: with no values left, persistLocked removes the file, and removing a file
      // that is not there reports no error.
      values_.clear();
      dirty_ = true;
      written = persistLocked();
    }
    logWriteFailure(written);
  }

  void registerDefaults(const Value::Dictionary& defaults) {
    absl::MutexLock lock(&mu_);
    for (const auto& [key, value] : defaults) {
      // Null entries are skipped, since a registered null would read the same as no entry.
      // Registering never marks the store dirty and is never written.
      if (!value.isNull()) registered_.insert_or_assign(key, value);
    }
  }

  Value::Dictionary merged() const {
    absl::ReaderMutexLock lock(&mu_);
    // Starts from the registered values and overlays the suite's own, so a key in both shows the
    // suite's value.
    Value::Dictionary out = registered_;
    for (const auto& [key, value] : values_) out.insert_or_assign(key, value);
    return out;
  }

  std::vector<std::string> keys() const {
    absl::ReaderMutexLock lock(&mu_);
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& entry : values_) out.push_back(entry.first);
    return out;
  }

  bool synchronize() {
    absl::Status written;
    {
      absl::MutexLock lock(&mu_);
      // A memory-only suite is never on disk, so this answers false even with nothing pending.
      if (!persistent_) return false;
      // With nothing pending, this answers true without touching the disk.
      if (!dirty_) return true;
      written = persistLocked();
    }
    logWriteFailure(written);
    return written.ok();
  }

 private:
  // Writes the values (or removes the file when there are none). Leaves dirty_ set on failure.
  // Values whose file would be larger than the reader takes are not written: `overBound` tells.
  absl::Status persistLocked(bool* overBound = nullptr) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!persistent_) return absl::OkStatus();
    absl::Status status;
    // An empty suite means its file is removed, not that an empty dictionary is written.
    if (values_.empty()) {
      std::error_code ec;
      fs::remove(file_, ec);
      if (ec) status = absl::InternalError(absl::StrCat("cannot remove: ", ec.message()));
    } else {
      // A file in the folder's place makes this fail, and the change then stays pending.
      status = createDirectories(file_.parent_path());
      if (status.ok()) {
        absl::StatusOr<std::string> bytes =
            encodePropertyList(Value(values_), PropertyListFormat::kBinary);
        // The encoded size is checked against the same bound load() reads with, so every file
        // written can be read back at the next start.
        if (bytes.ok() && bytes->size() > kMaxPropertyListFileBytes) {
          // Callers that pass no flag still get the error status, but set() alone can undo the
          // change.
          if (overBound != nullptr) *overBound = true;
          bytes = absl::ResourceExhaustedError(
              absl::StrCat("the suite's file would take ", bytes->size(), " bytes, more than the ",
                           kMaxPropertyListFileBytes, " it may have"));
        }
        status = bytes.ok() ? writeFileAtomically(file_, *bytes, kFileMode) : bytes.status();
      }
    }
    // dirty_ clears only on success, which is what lets synchronize() and the destructor retry.
    if (status.ok()) {
      dirty_ = false;
      notifyWriteObserver(file_);
    }
    return status;
  }

  void logWriteFailure(const absl::Status& status) const {
    if (status.ok()) return;
    log(LogLevel::kError,
        absl::StrCat("UserDefaults: cannot save suite ", quotedName(suite_), " to ", file_.string(),
                     ": ", status.message(), "; the change is kept in memory"));
  }

  const std::string suite_;
  const fs::path file_;
  mutable absl::Mutex mu_;
  // Cleared only by load(), when the file cannot be read or cannot be moved aside.
  bool persistent_ ABSL_GUARDED_BY(mu_);
  // True while some change has not reached the disk.
  bool dirty_ ABSL_GUARDED_BY(mu_) = false;
  // The suite's own values, which are the only ones written.
  Value::Dictionary values_ ABSL_GUARDED_BY(mu_);
  // The registration domain, read only as a fallback and never written.
  Value::Dictionary registered_ ABSL_GUARDED_BY(mu_);
};

namespace {

// Guards standardObjects(). ABSL_CONST_INIT requires the holder to be constant-initialized, so the
// lock is ready before any dynamic initialization runs.
ABSL_CONST_INIT platform::dispatch::ProcessMutex g_standard_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_standard_mu = g_standard_mu_holder.get();
// The standard objects by preferences folder (tests move the container between them).
std::map<std::string, std::shared_ptr<UserDefaults>>& standardObjects()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_standard_mu) {
  static auto* objects = new std::map<std::string, std::shared_ptr<UserDefaults>>();
  return *objects;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  // Read before locking. Each preferences folder gets its own object, and objects for earlier
  // folders stay in the map until reset.
  const std::string folder = Container::preferences().string();
  absl::MutexLock lock(&g_standard_mu);
  std::shared_ptr<UserDefaults>& slot = standardObjects()[folder];
  // Made on first use for each folder. Its default constructor opens the standard suite in the
  // current preferences folder.
  if (slot == nullptr) slot = std::make_shared<UserDefaults>();
  return slot;
}

void UserDefaults::resetStandardUserDefaults() {
  // Swaps the map out under the lock and synchronizes outside it. The objects, and any stores no
  // one else holds, are released when `released` leaves scope, and their destructors retry
  // anything still pending.
  std::map<std::string, std::shared_ptr<UserDefaults>> released;
  {
    absl::MutexLock lock(&g_standard_mu);
    released.swap(standardObjects());
  }
  for (auto& [folder, defaults] : released) defaults->synchronize();
}

UserDefaults::UserDefaults(std::string_view suiteName)
    : UserDefaults(suiteName, Container::preferences()) {}

UserDefaults::UserDefaults(std::string_view suiteName, fs::path directory) {
  const std::string suite = resolveSuiteName(suiteName);
  const absl::Status nameCheck = checkSuiteName(suite);
  if (!nameCheck.ok()) {
    // Never a path outside the folder: such a suite lives in memory only.
    log(LogLevel::kError,
        absl::StrCat("UserDefaults: cannot keep suite ", quotedName(suite), " in a file (",
                     nameCheck.message(), "); its values stay in memory only"));
    // A memory-only store with an empty path, made without Store::open, so two objects with the
    // same unusable name do not share values.
    store_ = std::make_shared<Store>(suite, fs::path(), /*persistent=*/false);
    return;
  }
  // lexically_normal folds "." and ".." parts of the folder's path before the path becomes the
  // registry key.
  store_ = Store::open(suite, (directory / (suite + ".plist")).lexically_normal());
}

UserDefaults::~UserDefaults() = default;

const std::string& UserDefaults::suiteName() const { return store_->suite(); }
const fs::path& UserDefaults::filePath() const { return store_->file(); }

Value UserDefaults::objectForKey(std::string_view key) const { return store_->get(key); }

bool UserDefaults::boolForKey(std::string_view key) const {
  return objectForKey(key).toBool().value_or(false);
}

int64_t UserDefaults::integerForKey(std::string_view key) const {
  return objectForKey(key).toInt64().value_or(0);
}

double UserDefaults::doubleForKey(std::string_view key) const {
  return objectForKey(key).toDouble().value_or(0.0);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  const Value v = objectForKey(key);
  // Exact kind only: a number is never turned into a string, and the same holds for the getters
  // below.
  if (const std::string* s = v.asString()) return *s;
  return std::nullopt;
}

std::optional<Value::Data> UserDefaults::dataForKey(std::string_view key) const {
  const Value v = objectForKey(key);
  if (const Value::Data* d = v.asData()) return *d;
  return std::nullopt;
}

std::optional<Value::Array> UserDefaults::arrayForKey(std::string_view key) const {
  const Value v = objectForKey(key);
  if (const Value::Array* a = v.asArray()) return *a;
  return std::nullopt;
}

std::optional<Value::Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  const Value v = objectForKey(key);
  if (const Value::Dictionary* d = v.asDictionary()) return *d;
  return std::nullopt;
}

bool UserDefaults::setObject(const Value& value, std::string_view key) {
  // Checking a one-entry dictionary checks the key and the value together and names the key in the
  // message. Null only removes, so then the key alone is checked.
  const Value entry(Value::Dictionary{{std::string(key), value.isNull() ? Value(true) : value}});
  // A refusal here never reaches the store, so nothing changes and nothing is written.
  if (absl::Status s = checkPropertyList(entry); !s.ok()) {
    log(LogLevel::kWarning, absl::StrCat("UserDefaults: suite ", quotedName(suiteName()),
                                         " refused a value: ", s.message()));
    return false;
  }
  return store_->set(key, value);
}

bool UserDefaults::setBool(bool value, std::string_view key) {
  return setObject(Value(value), key);
}

bool UserDefaults::setInteger(int64_t value, std::string_view key) {
  return setObject(Value(value), key);
}

bool UserDefaults::setDouble(double value, std::string_view key) {
  return setObject(Value(value), key);
}

// Goes through set() with null, so removing an absent key writes nothing.
void UserDefaults::removeObjectForKey(std::string_view key) { store_->set(key, Value()); }

void UserDefaults::removeObjectsForKeys(const std::vector<std::string_view>& keys) {
  store_->remove(keys);
}

void UserDefaults::setWriteObserverForTesting(
    std::function<void(const std::filesystem::path&)> observer) {
  WriteObserver& shared = writeObserver();
  absl::MutexLock lock(&shared.mu);
  shared.observer = std::move(observer);
  // installed turns false when the observer is cleared, so writes go back to skipping the lock.
  shared.installed.store(static_cast<bool>(shared.observer), std::memory_order_release);
}

void UserDefaults::registerDefaults(const Value::Dictionary& defaults) {
  store_->registerDefaults(defaults);
}

Value::Dictionary UserDefaults::dictionaryRepresentation() const { return store_->merged(); }

std::vector<std::string> UserDefaults::storedKeys() const { return store_->keys(); }

void UserDefaults::removeAll() { store_->clear(); }

void UserDefaults::removePersistentDomainForName(std::string_view suiteName) {
  // A memory-only object has no folder of its own, so the preferences folder is used instead.
  const fs::path folder =
      store_->file().empty() ? Container::preferences() : store_->file().parent_path();
  // The temporary object opens, or shares, the named suite's live store, so objects already over
  // that suite see it empty at once, and its file is removed.
  UserDefaults(suiteName, folder).removeAll();
}

bool UserDefaults::synchronize() { return store_->synchronize(); }

}  // namespace platform
