/*
 * Keeps the controller's process-wide state behind one mutex: each getter returns a copy taken
 * under the lock, and each setter replaces one field. Setters that drop a shared pointer move the
 * old one into a local declared before the lock. That local's destructor therefore runs after the
 * mutex is released.
 */
#include "measurement/foundation/measurement_state.h"

#include <utility>

APMMeasurementState& APMMeasurementState::shared() {
  // Never destroyed, so it stays usable during static destruction.
  static APMMeasurementState* state = new APMMeasurementState;
  return *state;
}

bool APMMeasurementState::hasSharedInstance() const {
  absl::MutexLock lock(&mu_);
  return hasSharedInstance_;
}

void APMMeasurementState::setHasSharedInstance(bool exists) {
  absl::MutexLock lock(&mu_);
  hasSharedInstance_ = exists;
}

bool APMMeasurementState::isEnabled() const {
  absl::MutexLock lock(&mu_);
  // Both flags are needed. After setEnabled(true) but before setHasSharedInstance(true), this
  // still reads false; reset clears both.
  return hasSharedInstance_ && enabled_;
}

void APMMeasurementState::setEnabled(bool enabled) {
  absl::MutexLock lock(&mu_);
  enabled_ = enabled;
}

std::shared_ptr<APMRemoteConfig> APMMeasurementState::remoteConfig() const {
  absl::MutexLock lock(&mu_);
  // A copy of the pointer, so the caller keeps the configuration alive even if another thread
  // replaces it next.
  return remoteConfig_;
}

void APMMeasurementState::setRemoteConfig(std::shared_ptr<APMRemoteConfig> remoteConfig) {
  std::shared_ptr<APMRemoteConfig> previous;
  absl::MutexLock lock(&mu_);
  // The previous configuration is released after the lock, in case it was the last owner.
  previous = std::exchange(remoteConfig_, std::move(remoteConfig));
}

std::shared_ptr<APMIdentity> APMMeasurementState::identity() const {
  absl::MutexLock lock(&mu_);
  return identity_;
}

void APMMeasurementState::setIdentity(std::shared_ptr<APMIdentity> identity) {
  std::shared_ptr<APMIdentity> previous;
  absl::MutexLock lock(&mu_);
  // previous outlives the lock, as in setRemoteConfig.
  previous = std::exchange(identity_, std::move(identity));
}

std::optional<std::string> APMMeasurementState::identityAppVersion() const {
  absl::MutexLock lock(&mu_);
  return identityAppVersion_;
}

void APMMeasurementState::setIdentityAppVersion(std::optional<std::string> version) {
  absl::MutexLock lock(&mu_);
  identityAppVersion_ = std::move(version);
}

std::optional<APMMeasurementState::HeaderFields> APMMeasurementState::SZTMPreviewHeaders() const {
  absl::MutexLock lock(&mu_);
  return previewHeaders_;
}

void APMMeasurementState::setSZTMPreviewHeaders(std::optional<HeaderFields> headers) {
  absl::MutexLock lock(&mu_);
  previewHeaders_ = std::move(headers);
}

void APMMeasurementState::reset() {
  // Released after the lock, in case they were the last owners.
  std::shared_ptr<APMRemoteConfig> previous;
  std::shared_ptr<APMIdentity> previousIdentity;
  absl::MutexLock lock(&mu_);
  hasSharedInstance_ = false;
  enabled_ = false;
  // Moved out rather than reset in place, so the old objects die with the locals after the lock.
  previous = std::move(remoteConfig_);
  remoteConfig_ = nullptr;
  previousIdentity = std::move(identity_);
  identity_ = nullptr;
  identityAppVersion_.reset();
  previewHeaders_.reset();
}
