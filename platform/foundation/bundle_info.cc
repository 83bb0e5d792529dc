/*
 * Loads a bundle's information property list into a dictionary and answers typed lookups from it.
 * It also keeps one process-wide main bundle behind a single mutex. The main bundle is loaded
 * lazily by main() or mainString(), from a folder named in an environment variable or else the
 * program's own folder; setMain replaces the slot, and clearing it makes the next call load again.
 * A failed load still fills the slot with an empty dictionary, with a warning unless the file is
 * simply absent from an unnamed folder.
 */
#include "platform/foundation/bundle_info.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/foundation/absl_view.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/property_list.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

ABSL_CONST_INIT platform::dispatch::ProcessMutex g_main_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_main_mu = g_main_mu_holder.get();
std::optional<BundleInfo>& mainSlot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_main_mu) {
  // Allocated once and never freed, so it has no destructor to run at exit.
  static auto* bundle = new std::optional<BundleInfo>();
  return *bundle;
}

}  // namespace

BundleInfo::BundleInfo(fs::path bundle_path, Value::Dictionary info)
    : path_(std::move(bundle_path)), info_(std::move(info)) {}

absl::StatusOr<BundleInfo> BundleInfo::load(const fs::path& bundle_path) {
  const fs::path file = bundle_path / kInfoPlistFileName;
  absl::StatusOr<Value> plist = readPropertyListFile(file);
  if (!plist.ok()) {
    // NotFound passes through unchanged so loadedMainLocked can tell a missing file from an
    // unreadable one.
    if (plist.status().code() == absl::StatusCode::kNotFound) return plist.status();
    return absl::InvalidArgumentError(
        absl::StrCat("cannot read ", file.string(), ": ", plist.status().message()));
  }
  const Value::Dictionary* info = plist->asDictionary();
  if (info == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        file.string(), " holds a ", toAbsl(valueTypeName(plist->type())), ", not a dictionary"));
  }
  return BundleInfo(bundle_path, *info);
}

fs::path BundleInfo::mainBundlePath() {
  // A non-empty variable wins; an empty one counts as unset.
  if (const char* path = std::getenv("MARROW_VELLUM_BUNDLE"); path && *path) return fs::path(path);
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  // If /proc/self/exe cannot be read, the working directory is used instead.
  return ec ? fs::current_path(ec) : program.parent_path();
}

namespace {

// The main bundle, loaded on first use.
const BundleInfo& loadedMainLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_main_mu) {
  if (!mainSlot()) {
    const fs::path path = BundleInfo::mainBundlePath();
    absl::StatusOr<BundleInfo> loaded = BundleInfo::load(path);
    // The program's own folder holds no information unless one was put there: nothing to act on.
    // A bundle named in the environment, or information that cannot be read, is worth a line.
    const char* named = std::getenv("MARROW_VELLUM_BUNDLE");
    // Example: no variable and no file gives NotFound, so expected is false and the empty
    // dictionary is set silently. A bad file or a named folder logs a warning.
    const bool expected =
        (named && *named) || loaded.status().code() != absl::StatusCode::kNotFound;
    if (loaded.ok()) {
      mainSlot() = *std::move(loaded);
    } else if (!expected) {
      mainSlot() = BundleInfo(path, {});
    } else {
      log(LogLevel::kWarning,
          absl::StrCat("No app information: ", loaded.status().message(),
                       "; the main bundle has an empty information dictionary"));
      mainSlot() = BundleInfo(path, {});
    }
  }
  return *mainSlot();
}

}  // namespace

BundleInfo BundleInfo::main() {
  absl::MutexLock lock(&g_main_mu);
  // Returns a copy made under the lock, so later setMain calls do not affect it.
  return loadedMainLocked();
}

std::optional<std::string> BundleInfo::mainString(std::string_view key) {
  absl::MutexLock lock(&g_main_mu);
  // Reads one key under the lock without copying the bundle.
  return loadedMainLocked().string(key);
}

void BundleInfo::setMain(std::optional<BundleInfo> bundle) {
  absl::MutexLock lock(&g_main_mu);
  // nullopt empties the slot, so the next access loads from disk again.
  mainSlot() = std::move(bundle);
}

const Value* BundleInfo::object(std::string_view key) const {
  const auto it = info_.find(key);
  return it == info_.end() ? nullptr : &it->second;
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
  const Value* value = object(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return *value->asString();
}

std::string BundleInfo::identifier() const { return string(kBundleIdentifierKey).value_or(""); }

std::string BundleInfo::shortVersion() const { return string(kBundleShortVersionKey).value_or(""); }

std::string BundleInfo::version() const { return string(kBundleVersionKey).value_or(""); }

std::string BundleInfo::name() const {
  // A display name wins whenever it is present as a string, even an empty one.
  if (std::optional<std::string> display = string(kBundleDisplayNameKey); display) {
    return *display;
  }
  return string(kBundleNameKey).value_or("");
}

bool BundleInfo::isAppExtension() const {
  fs::path folder = path_;
  // A path like Foo.appex/ has an empty filename; its parent path, Foo.appex, carries the
  // extension.
  if (!folder.empty() && !folder.has_filename()) folder = folder.parent_path();
  return folder.extension() == ".appex";
}

std::optional<fs::path> BundleInfo::pathForResource(std::string_view name,
                                                    std::string_view extension) const {
  // A name of icon with extension png gives icon.png; an empty extension leaves the name as is.
  const std::string file =
      extension.empty() ? std::string(name) : absl::StrCat(toAbsl(name), ".", toAbsl(extension));
  absl::StatusOr<fs::path> path = FileManager::childPath(path_, file);
  if (!path.ok()) return std::nullopt;
  std::error_code ec;
  // Missing files, folders and stat errors all give nullopt.
  if (!fs::is_regular_file(*path, ec)) return std::nullopt;
  return *std::move(path);
}

}  // namespace platform
