#include "app/file_persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_manager.h"
#include "platform/storage/file_system.h"
#include "platform/uikit/application.h"

using platform::URL;
namespace fs = std::filesystem;

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

absl::Status errnoStatus(int error, std::string_view what) {
  return absl::ErrnoToStatus(error, absl::string_view(what.data(), what.size()));
}

// The last component of a picked path as it was given: "b" for "/a/b/", "" for "/", ".." for
// "/a/..". Nothing is resolved, so the check of the name sees what would be used.
std::string lastComponent(const std::string& path) {
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Whether `path` is `folder` or lies inside it, by their components as given.
bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

constexpr std::string_view kTemporaryPrefix = ".vellum-import-";

std::string temporaryName() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return absl::StrFormat("%s%016x", kTemporaryPrefix, random());
}

// A name temporaryName() makes, exactly.
bool isTemporaryName(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + 16 || !name.starts_with(kTemporaryPrefix)) {
    return false;
  }
  name.remove_prefix(kTemporaryPrefix.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A copy under a temporary name that never got its own (a folder's copy, or a file's where the
// file system has no unnamed files) is left behind when the process ends during it: killed, a
// crash, a power loss. Such leftovers are removed the first time this process copies into a
// folder, before any copy of its own starts there; one instance runs over a data folder at a
// time, so none of them belongs to a copy still running.
void removeLeftovers(const fs::path& folder) {
  static absl::Mutex mu(absl::kConstInit);
  static auto* cleared = new std::set<fs::path>();
  absl::MutexLock lock(&mu);
  if (!cleared->insert(folder).second) return;
  std::error_code error;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (isTemporaryName(it->path().filename().native())) leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) {
    std::error_code removed;
    fs::remove_all(leftover, removed);  // never follows a link
  }
}

// The most one step of a copy moves: a stop waits for at most one step.
constexpr size_t kCopyStep = size_t{64} << 20;

struct StepSetting {
  absl::Mutex mu;
  size_t step ABSL_GUARDED_BY(mu) = kCopyStep;
  std::shared_ptr<const FilePersistence::CopyHooks> hooks ABSL_GUARDED_BY(mu);
};
StepSetting& stepSetting() {
  static auto* setting = new StepSetting();
  return *setting;
}
std::shared_ptr<const FilePersistence::CopyHooks> copyHooks() {
  absl::MutexLock lock(&stepSetting().mu);
  return stepSetting().hooks;
}

// Names from outside are printed escaped: a name may hold anything but '/' and NUL. A test's hook
// looks once the line is out, as whoever reads the console would.
void printSkipped(std::string_view name, std::string_view why) {
  platform::uikit::consolePrint(absl::StrCat(
      "Import skipped \"", absl::CHexEscape(absl::string_view(name.data(), name.size())),
      "\": ", absl::string_view(why.data(), why.size())));
  if (auto hooks = copyHooks(); hooks && hooks->printed) hooks->printed(std::string(name));
}

// A name a page gave, as it is held: at most FilePersistence::kMaxHeldName bytes, cut at a
// character's start and marked.
std::string heldName(const std::string& name) {
  if (name.size() <= FilePersistence::kMaxHeldName) return name;
  size_t end = FilePersistence::kMaxHeldName - 3;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
  return name.substr(0, end) + "...";
}

// The names a hold's line shows; the others are counted.
constexpr size_t kNamedPerHold = 3;

// What a copy asks as it goes: `stop` before every step, and `publish` to give the finished copy
// its name (it runs the link it is handed, or refuses it; empty: the link runs at once).
struct CopyControl {
  const std::atomic<bool>* stop = nullptr;
  std::function<absl::Status(const std::function<absl::Status()>&)> publish;

  absl::Status published(const std::function<absl::Status()>& link) const {
    return publish ? publish(link) : link();
  }
};

// Copies what is left of `in` to `out`, in the kernel where it can; Cancelled once `stop` is
// raised (looked at before every step).
absl::Status copyData(int in, int out, const std::atomic<bool>* stop) {
  size_t step;
  std::shared_ptr<const FilePersistence::CopyHooks> hooks;
  {
    absl::MutexLock lock(&stepSetting().mu);
    step = stepSetting().step;
    hooks = stepSetting().hooks;
  }
  bool kernelCopy = true;
  std::vector<char> buffer;
  uint64_t copied = 0;
  for (;;) {
    if (stop && stop->load()) return absl::CancelledError("the import was stopped");
    if (hooks && hooks->atStep) hooks->atStep(copied, stop);
    if (kernelCopy) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, step, 0);
      if (n > 0) {
        copied += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return absl::OkStatus();
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF) {
        kernelCopy = false;
        buffer.resize(std::min<size_t>(step, 1u << 20));
        continue;
      }
      return errnoStatus(errno, "cannot copy");
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return absl::OkStatus();
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus(errno, "cannot read");
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errnoStatus(errno, "cannot write");
      }
      done += w;
    }
    copied += static_cast<uint64_t>(n);
  }
}

// Moves a finished temporary entry of the folder to its name, never over an existing one.
absl::Status publishNamed(int dir, const std::string& temp, const std::string& name) {
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    return absl::OkStatus();
  }
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link also refuses an existing name.
    if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) == 0) {
      ::unlinkat(dir, temp.c_str(), 0);
      return absl::OkStatus();
    }
    error = errno;
  }
  return errnoStatus(error, "cannot publish the copy");
}

struct FileCopy {
  absl::Status status;
  bool stamped = true;
};

// A regular file: written to an unnamed file in the folder (or, where the file system has none, to
// a hidden temporary name), dated, then given its name.
FileCopy copyFile(int source, int dir, const std::string& name, platform::WallTime stamp,
                  const CopyControl& control) {
  FileCopy result;
  std::string tempName;
  UniqueFd out(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!out.valid()) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      result.status = errnoStatus(errno, "cannot create the copy");
      return result;
    }
    for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
      tempName = temporaryName();
      out.reset(::openat(dir, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!out.valid() && errno != EEXIST) break;
    }
    if (!out.valid()) {
      result.status = errnoStatus(errno, "cannot create the copy");
      return result;
    }
  }
  auto discard = [&] {
    if (!tempName.empty()) ::unlinkat(dir, tempName.c_str(), 0);
  };
  if (absl::Status s = copyData(source, out.get(), control.stop); !s.ok()) {
    discard();
    result.status = s;
    return result;
  }
  const auto since = stamp.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(seconds.count()),
       static_cast<long>(
           std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())}};
  result.stamped = ::futimens(out.get(), times) == 0;
  if (tempName.empty()) {
    const std::string self = absl::StrCat("/proc/self/fd/", out.get());
    result.status = control.published([&] {
      if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return errnoStatus(errno, "cannot publish the copy");
      }
      return absl::OkStatus();
    });
    return result;
  }
  out.reset();
  result.status = control.published([&] { return publishNamed(dir, tempName, name); });
  if (!result.status.ok()) discard();
  return result;
}

// A folder: copied whole under a hidden temporary name, dated, then renamed to its name.
FileCopy copyFolder(const fs::path& source, const fs::path& folder, int dir,
                    const std::string& name, platform::WallTime stamp, const CopyControl& control) {
  FileCopy result;
  std::string tempName;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tempName = temporaryName();
    result.status = platform::FileManager::copyItem(source, folder / tempName);
    if (result.status.code() != absl::StatusCode::kAlreadyExists) break;
  }
  if (!result.status.ok()) return result;
  result.stamped = platform::FileManager::setModificationDate(folder / tempName, stamp).ok();
  result.status = control.published([&] { return publishNamed(dir, tempName, name); });
  if (!result.status.ok()) (void)platform::FileManager::removeItem(folder / tempName);
  return result;
}

}  // namespace

std::shared_ptr<FilePersistence> FilePersistence::shared() {
  static const auto* shared = new std::shared_ptr<FilePersistence>(new FilePersistence());
  return *shared;
}

// A batch from the moment it is queued until it has ended: its files and how far it got. `next`,
// `running`, `ended`, `failed` and `givenUp` are under the instance's lock; `stop` is read by the
// copy.
struct FilePersistence::Batch {
  uint64_t id = 0;
  std::vector<std::string> names;
  std::vector<fs::path> sources;  // as picked; empty where a URL is not a file's
  size_t next = 0;                // the first file not yet done with
  bool running = false;
  bool ended = false;
  // The files whose copy failed, with why: told by the completion, or by a stop that waits for the
  // batch (its completion will not run then).
  std::vector<NotImported> failed;
  // The stop's bound ended while it still ran: it may name nothing more in the vault.
  bool givenUp = false;
  std::atomic<bool> stop{false};
};

void FilePersistence::setCopyStepForTesting(size_t step, CopyHooks hooks) {
  absl::MutexLock lock(&stepSetting().mu);
  stepSetting().step = step == 0 ? kCopyStep : step;
  stepSetting().hooks = hooks.atStep || hooks.named || hooks.printed
                            ? std::make_shared<const CopyHooks>(std::move(hooks))
                            : nullptr;
}

std::shared_ptr<FilePersistence::Batch> FilePersistence::enlist(const std::vector<URL>& urls) {
  auto batch = std::make_shared<Batch>();
  for (const URL& url : urls) {
    absl::StatusOr<fs::path> path = url.filePath();
    batch->names.push_back(path.ok() ? lastComponent(path->native()) : url.lastPathComponent());
    batch->sources.push_back(path.ok() ? *path : fs::path());
  }
  absl::MutexLock lock(&mu_);
  batch->id = ++lastBatch_;
  batches_.push_back(batch);
  return batch;
}

namespace {

FilePersistence::Report reportOf(FilePersistence::Completion completion) {
  return [completion = std::move(completion)](bool success,
                                              std::vector<FilePersistence::NotImported>) {
    if (completion) completion(success);
  };
}

}  // namespace

void FilePersistence::importFiles(std::vector<URL> urls, Completion completion) {
  importFiles(std::move(urls), reportOf(std::move(completion)));
}

void FilePersistence::importFiles(std::vector<URL> urls, Report report) {
  std::shared_ptr<Batch> batch = enlist(urls);
  platform::dispatch::globalQueue(platform::dispatch::QoS::kUserInitiated)
      ->async([this, batch, urls = std::move(urls), report = std::move(report)]() mutable {
        run(batch, urls, std::move(report));
      });
}

void FilePersistence::importBatch(const std::vector<URL>& urls, Completion completion) {
  importBatch(urls, reportOf(std::move(completion)));
}

void FilePersistence::importBatch(const std::vector<URL>& urls, Report report) {
  run(enlist(urls), urls, std::move(report));
}

void FilePersistence::run(const std::shared_ptr<Batch>& batch, const std::vector<URL>& urls,
                          Report report) {
  bool start;
  {
    absl::MutexLock lock(&mu_);
    start = batch->running = !batch->stop.load();
  }
  bool success = true;
  bool copied = false;
  for (size_t i = 0; start && i < urls.size(); ++i) {
    if (batch->stop.load()) break;
    const Copy copy = copyInto(urls[i], success, batch.get(), i);
    if (copy == Copy::kStopped) break;
    copied |= copy == Copy::kCopied;
    absl::MutexLock lock(&mu_);
    batch->next = std::max(batch->next, i + 1);
  }
  if (copied) {
    // One sync for the whole batch: the picked originals may be gone once the import has reported.
    const fs::path folder = platform::storage::FileSystem::shared()->outputsPath();
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::syncfs(dir.get()) != 0) {
      platform::uikit::consolePrint(
          absl::StrCat("Import: syncing the vault failed: ", std::strerror(errno)));
    }
  }
  size_t next;
  std::vector<NotImported> notImported;
  {
    absl::MutexLock lock(&mu_);
    batch->ended = true;
    batch->running = false;
    next = batch->next;
    std::erase(batches_, batch);
    notImported = batch->failed;
    for (size_t i = next; i < batch->names.size(); ++i)
      notImported.push_back({batch->names[i], ""});
    // Its failures are unread until the person has read them where the report shows them. A stop
    // that waits for the batch names them itself, and one that gave it up named them already.
    if (!batch->givenUp && std::find(waited_.begin(), waited_.end(), batch) == waited_.end()) {
      for (const NotImported& file : batch->failed) {
        holdUnread({batch->id, file.name, std::make_shared<const std::string>(file.reason), false,
                    false, false});
      }
    }
  }
  const bool stopped = next < urls.size();
  platform::dispatch::mainQueue()->async([this, id = batch->id, report = std::move(report), success,
                                          stopped, notImported = std::move(notImported)]() mutable {
    {
      absl::MutexLock lock(&mu_);
      for (Unread& unread : unread_) unread.delivered |= unread.batch == id;
    }
    if (report) report(success && !stopped, std::move(notImported));
  });
}

bool FilePersistence::holdUnread(Unread unread) {
  if (unread_.size() >= kHeldUnread && !unread.page) {
    // A failed copy takes the place of the newest name a page gave.
    auto given = std::find_if(unread_.rbegin(), unread_.rend(),
                              [](const Unread& held) { return held.page; });
    if (given != unread_.rend()) {
      unread_.erase(std::next(given).base());
      ++unreadNotHeld_;
    }
  }
  if (unread_.size() >= kHeldUnread) {
    ++unreadNotHeld_;
    return false;
  }
  unread_.push_back(std::move(unread));
  return true;
}

void FilePersistence::failuresRead() {
  absl::MutexLock lock(&mu_);
  std::erase_if(unread_, [](const Unread& unread) { return unread.delivered; });
  unreadNotHeld_ = 0;
}

uint64_t FilePersistence::holdRefused(const std::vector<NotImported>& files) {
  uint64_t refused;
  {
    absl::MutexLock lock(&mu_);
    // Numbered as batches are: a refusal is never taken for a batch, nor a batch for it.
    refused = ++lastBatch_;
    for (const NotImported& file : files) {
      holdUnread({refused, file.name, std::make_shared<const std::string>(file.reason), false, true,
                  false});
    }
  }
  // Held before the lines are printed, as a failed copy is: whoever acts on a line finds it held.
  // Every name reaches the console, those the page cannot show whole included.
  for (const NotImported& file : files) printSkipped(file.name, file.reason);
  return refused;
}

FilePersistence::Held FilePersistence::holdNotTaken(const std::vector<std::string>& names,
                                                    std::string reason, uint64_t to) {
  Held held;
  if (names.empty()) return held;
  std::shared_ptr<const std::string> why;
  {
    absl::MutexLock lock(&mu_);
    auto hold = to == 0 ? holds_.end() : holds_.find(to);
    if (hold == holds_.end() || hold->second.names + names.size() > kHeldPerNumber) {
      // Only the holds with a name still unread are kept to be added to.
      if (holds_.size() >= kHeldUnread) {
        std::erase_if(holds_, [this](const auto& entry) {
          return std::none_of(unread_.begin(), unread_.end(), [&](const Unread& unread) {
            return unread.refused && unread.batch == entry.first;
          });
        });
      }
      const uint64_t number = ++lastBatch_;
      hold = holds_.emplace(number, Hold{std::make_shared<const std::string>(std::move(reason)), 0})
                 .first;
    }
    hold->second.names += names.size();
    why = hold->second.reason;
    for (const std::string& name : names) {
      if (holdUnread({hold->first, heldName(name), why, false, true, true})) {
        ++held.kept;
      } else {
        ++held.notKept;
      }
    }
    if (held.kept == 0 && hold->second.names == names.size()) {
      holds_.erase(hold);  // a new number with nothing of it unread
    } else {
      held.number = hold->first;
    }
  }
  // One line for the piece, whatever its size: its first names, how many more, and why.
  std::string named;
  for (size_t i = 0; i < names.size() && i < kNamedPerHold; ++i) {
    const std::string name = heldName(names[i]);
    absl::StrAppend(&named, i == 0 ? "" : ", ", "\"",
                    absl::CHexEscape(absl::string_view(name.data(), name.size())), "\"");
  }
  const size_t more = names.size() - std::min(names.size(), kNamedPerHold);
  platform::uikit::consolePrint(absl::StrCat(
      "Import skipped ", names.size() == 1 ? "" : absl::StrCat(names.size(), " files: "), named,
      more == 0 ? "" : absl::StrCat(" and ", more, " more"), ": ", *why,
      held.notKept == 0
          ? ""
          : absl::StrCat(" (", held.notKept, " of them not kept by name: the vault keeps at most ",
                         kHeldUnread, " unread)")));
  return held;
}

void FilePersistence::refusedRead(uint64_t refused, size_t shown) {
  absl::MutexLock lock(&mu_);
  // The first `shown` of that number, in the order they were held (the order the page lists them).
  auto kept = unread_.begin();
  for (auto it = unread_.begin(); it != unread_.end(); ++it) {
    if (it->refused && it->batch == refused && shown > 0) {
      --shown;
      continue;
    }
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  unread_.erase(kept, unread_.end());
  if (std::none_of(unread_.begin(), unread_.end(), [&](const Unread& unread) {
        return unread.refused && unread.batch == refused;
      })) {
    holds_.erase(refused);
  }
}

std::vector<FilePersistence::NotImported> FilePersistence::unreadRefused(uint64_t refused) const {
  absl::MutexLock lock(&mu_);
  std::vector<NotImported> files;
  for (const Unread& unread : unread_) {
    if (unread.refused && unread.batch == refused) files.push_back(unread.file());
  }
  return files;
}

FilePersistence::UnreadFailures FilePersistence::unreadFailures() const {
  absl::MutexLock lock(&mu_);
  UnreadFailures out;
  for (const Unread& unread : unread_) out.files.push_back(unread.file());
  out.more = unreadNotHeld_;
  return out;
}

std::vector<FilePersistence::NotImported> FilePersistence::finishImports(
    std::chrono::milliseconds bound) {
  // The batches run for most of the bound; the rest is for the step each is in when it is stopped.
  const absl::Time end = absl::Now() + absl::FromChrono(bound);
  const absl::Time stopAt = end - absl::FromChrono(bound) / 12;
  absl::MutexLock lock(&mu_);
  const std::vector<std::shared_ptr<Batch>> waiting = batches_;
  waited_.insert(waited_.end(), waiting.begin(), waiting.end());
  ++stopsWaiting_;
  auto allEnded = [&waiting] {
    return std::all_of(waiting.begin(), waiting.end(), [](const auto& b) { return b->ended; });
  };
  mu_.AwaitWithDeadline(absl::Condition(&allEnded), stopAt);
  for (const auto& b : waiting) b->stop = true;
  // A batch copying now stops at its next step; what it reports then is what is not in the vault.
  auto noneRunning = [&waiting] {
    return std::none_of(waiting.begin(), waiting.end(), [](const auto& b) { return b->running; });
  };
  mu_.AwaitWithDeadline(absl::Condition(&noneRunning), end);
  --stopsWaiting_;
  std::vector<NotImported> left;
  for (const auto& b : waiting) {
    if (auto at = std::find(waited_.begin(), waited_.end(), b); at != waited_.end()) {
      waited_.erase(at);
    }
    if (!b->ended) {
      // Still in a step or its sync, or not started: from now on it names nothing in the vault
      // and opens no other file, so what it has not named yet is told as not imported, and
      // nothing it was handed is needed any more.
      b->givenUp = true;
      std::erase(batches_, b);
    }
    left.insert(left.end(), b->failed.begin(), b->failed.end());
    for (size_t i = b->next; i < b->names.size(); ++i) left.push_back({b->names[i], ""});
  }
  return left;
}

std::vector<FilePersistence::NotImported> FilePersistence::notImported() const {
  absl::MutexLock lock(&mu_);
  std::vector<const Batch*> all;
  for (const auto& b : waited_) all.push_back(b.get());
  for (const auto& b : batches_) all.push_back(b.get());
  // The failures of the batches that ended before them, not read yet, come first.
  std::vector<NotImported> left;
  for (const Unread& unread : unread_) left.push_back(unread.file());
  for (size_t k = 0; k < all.size(); ++k) {
    const Batch* b = all[k];
    if (std::find(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), b) !=
        all.begin() + static_cast<std::ptrdiff_t>(k)) {
      continue;  // waited for by a stop and not yet ended: once is enough
    }
    left.insert(left.end(), b->failed.begin(), b->failed.end());
    for (size_t i = b->next; i < b->names.size(); ++i) left.push_back({b->names[i], ""});
  }
  return left;
}

std::vector<std::string> FilePersistence::unfinishedImports() const {
  absl::MutexLock lock(&mu_);
  std::vector<std::string> left;
  for (const auto& b : batches_) {
    left.insert(left.end(), b->names.begin() + static_cast<std::ptrdiff_t>(b->next),
                b->names.end());
  }
  return left;
}

bool FilePersistence::stopWaits() const {
  absl::MutexLock lock(&mu_);
  return stopsWaiting_ > 0;
}

bool FilePersistence::importing(const fs::path& folder) const {
  absl::MutexLock lock(&mu_);
  for (const auto& b : batches_) {
    for (size_t i = b->next; i < b->sources.size(); ++i) {
      const fs::path& source = b->sources[i];
      if (!source.empty() && within(source, folder)) return true;
    }
  }
  return false;
}

void FilePersistence::skipped(Batch* batch, size_t index, std::string_view name,
                              std::string_view why) {
  // Recorded before the line is printed: whoever acts on the line (a stop that cannot wait) finds
  // the file told with why, and done with.
  if (batch) {
    absl::MutexLock lock(&mu_);
    if (!batch->givenUp) {
      batch->failed.push_back({std::string(name), std::string(why)});
      batch->next = std::max(batch->next, index + 1);
    }
  }
  printSkipped(name, why);
}

bool FilePersistence::copyIntoStorage(const URL& source, bool& success) {
  return copyInto(source, success, nullptr, 0) == Copy::kCopied;
}

FilePersistence::Copy FilePersistence::copyInto(const URL& source, bool& success, Batch* batch,
                                                size_t index) {
  absl::StatusOr<fs::path> sourcePath = source.filePath();
  if (!sourcePath.ok()) {
    skipped(batch, index, source.lastPathComponent(), "not a file on this device");
    success = false;
    return Copy::kSkipped;
  }
  const std::string name = lastComponent(sourcePath->native());
  if (absl::Status valid = platform::FileManager::validateFileName(name); !valid.ok()) {
    // Says which rule the name breaks ("it is longer than 255 bytes").
    absl::string_view why = valid.message();
    if (const size_t colon = why.find(": "); colon != std::string_view::npos) {
      why.remove_prefix(colon + 2);
    }
    skipped(batch, index, name,
            absl::StrCat("not a name a file in the vault can have (", why, ")"));
    success = false;
    return Copy::kSkipped;
  }
  const fs::path folder = platform::storage::FileSystem::shared()->outputsPath();
  removeLeftovers(folder);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    skipped(batch, index, name,
            absl::StrCat("the vault's folder cannot be opened: ", std::strerror(errno)));
    success = false;
    return Copy::kSkipped;
  }
  struct stat existing {};
  if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    skipped(batch, index, name, "a file of that name is already in the vault");
    success = false;
    return Copy::kSkipped;
  }
  // Non-blocking, so a FIFO handed in as a file cannot hold the import.
  UniqueFd in(::open(sourcePath->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) {
    skipped(batch, index, name, absl::StrCat("cannot read it: ", std::strerror(errno)));
    success = false;
    return Copy::kSkipped;
  }
  const platform::WallTime now = platform::dispatch::runtimeClock()->now();
  // A batch's file counts as done once it has its name, in the same step: a stop that gives the
  // batch up names it only when it is not in the vault.
  CopyControl control;
  if (batch) {
    control.stop = &batch->stop;
    control.publish = [this, batch, index](const std::function<absl::Status()>& link) {
      absl::MutexLock lock(&mu_);
      if (batch->givenUp) return absl::CancelledError("the import was stopped");
      absl::Status status = link();
      if (status.ok()) batch->next = std::max(batch->next, index + 1);
      return status;
    };
  }
  FileCopy copy;
  if (S_ISREG(st.st_mode)) {
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
    copy = copyFile(in.get(), dir.get(), name, now, control);
  } else if (S_ISDIR(st.st_mode)) {
    in.reset();
    copy = copyFolder(*sourcePath, folder, dir.get(), name, now, control);
  } else {
    skipped(batch, index, name, "not a file or folder");
    success = false;
    return Copy::kSkipped;
  }
  if (absl::IsCancelled(copy.status)) return Copy::kStopped;
  if (!copy.status.ok()) {
    skipped(batch, index, name,
            copy.status.code() == absl::StatusCode::kAlreadyExists
                ? std::string("a file of that name is already in the vault")
                : std::string(copy.status.message()));
    success = false;
    return Copy::kSkipped;
  }
  if (auto hooks = copyHooks(); hooks && hooks->named) hooks->named(name);
  if (!copy.stamped) {
    platform::uikit::consolePrint(
        absl::StrCat("Import: the date of \"", absl::CHexEscape(name), "\" could not be set"));
    success = false;
  }
  return Copy::kCopied;
}
