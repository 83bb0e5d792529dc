/*
 * Keeps one lazily made shared instance in a never-destroyed slot guarded by a process-wide mutex:
 * shared() makes it on first call, and resetShared() empties the slot so the next call makes a
 * fresh one that registers its default again.
 */
#include "app/user_settings.h"

#include <utility>

#include "absl/synchronization/mutex.h"
#include "platform/dispatch/process_mutex.h"

namespace {

ABSL_CONST_INIT platform::dispatch::ProcessMutex g_shared_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_shared_mu = g_shared_mu_holder.get();
std::shared_ptr<UserSettings>& sharedSlot() {
  static auto* slot = new std::shared_ptr<UserSettings>();
  return *slot;
}

}  // namespace

std::shared_ptr<UserSettings> UserSettings::shared() {
  absl::MutexLock lock(&g_shared_mu);
  if (!sharedSlot()) sharedSlot() = std::make_shared<UserSettings>();
  return sharedSlot();
}

void UserSettings::resetShared() {
  absl::MutexLock lock(&g_shared_mu);
  sharedSlot().reset();
}

UserSettings::UserSettings() : UserSettings(platform::UserDefaults::standardUserDefaults()) {}

UserSettings::UserSettings(std::shared_ptr<platform::UserDefaults> userDefaults)
    : userDefaults_(std::move(userDefaults)) {
  // Runs in the body, after every member, the key included, has been initialized.
  userDefaults_->registerDefaults({{sendUsageDataKey_, platform::Value(true)}});
}
