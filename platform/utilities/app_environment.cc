#include "platform/utilities/app_environment.h"

#include <sys/utsname.h>

#include <fstream>
#include <string_view>
#include <utility>

#include "absl/synchronization/mutex.h"

namespace {

absl::Mutex& overridesMutex() {
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

DOZAppEnvironmentUtil::Overrides& overrides() ABSL_EXCLUSIVE_LOCKS_REQUIRED(overridesMutex()) {
  static auto* value = new DOZAppEnvironmentUtil::Overrides;
  return *value;
}

std::string osReleaseVersion() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "VERSION_ID=";
    std::string_view view(line);
    if (view.substr(0, kKey.size()) != kKey) continue;
    view.remove_prefix(kKey.size());
    if (view.size() >= 2 && (view.front() == '"' || view.front() == '\'') &&
        view.back() == view.front()) {
      view = view.substr(1, view.size() - 2);
    }
    return std::string(view);
  }
  return "";
}

}  // namespace

std::string DOZAppEnvironmentUtil::deviceModel() {
  {
    absl::MutexLock lock(&overridesMutex());
    if (overrides().deviceModel) return *overrides().deviceModel;
  }
  struct utsname names {};
  if (uname(&names) != 0) return "";
  return names.machine;
}

std::string DOZAppEnvironmentUtil::systemVersion() {
  {
    absl::MutexLock lock(&overridesMutex());
    if (overrides().systemVersion) return *overrides().systemVersion;
  }
  std::string version = osReleaseVersion();
  if (!version.empty()) return version;
  struct utsname names {};
  if (uname(&names) != 0) return "";
  return names.release;
}

bool DOZAppEnvironmentUtil::isFromAppStore() {
  {
    absl::MutexLock lock(&overridesMutex());
    if (overrides().isFromAppStore) return *overrides().isFromAppStore;
  }
#if defined(VELLUM_STORE_BUILD) && VELLUM_STORE_BUILD
  return true;
#else
  return false;
#endif
}

void DOZAppEnvironmentUtil::setOverrides(Overrides value) {
  absl::MutexLock lock(&overridesMutex());
  overrides() = std::move(value);
}
