#include "measurement/data/identity.h"

#include <utility>

#include "platform/foundation/bundle_info.h"

namespace {

absl::Mutex gIdentityMu(absl::kConstInit);
std::shared_ptr<APMIdentity>& sharedIdentity() {
  static auto* identity = new std::shared_ptr<APMIdentity>;
  return *identity;
}

}  // namespace

std::shared_ptr<APMIdentity> APMIdentity::sharedInstance() {
  absl::MutexLock lock(&gIdentityMu);
  auto& identity = sharedIdentity();
  if (identity == nullptr) identity = std::make_shared<APMIdentity>();
  return identity;
}

void APMIdentity::resetSharedInstanceForTesting() {
  absl::MutexLock lock(&gIdentityMu);
  sharedIdentity() = nullptr;
}

std::string APMIdentity::appIDFromZMP() const {
  absl::MutexLock lock(&mu_);
  return appIDFromZMP_;
}

void APMIdentity::setAppIDFromZMP(std::string appID) {
  absl::MutexLock lock(&mu_);
  appIDFromZMP_ = std::move(appID);
}

std::string APMIdentity::appVersion() const {
  return platform::BundleInfo::main().shortVersion();
}

std::optional<std::string> APMIdentity::zezuvizoInstallationID() const {
  absl::MutexLock lock(&mu_);
  return installationID_;
}

void APMIdentity::setZezuvizoInstallationID(std::optional<std::string> installationID) {
  absl::MutexLock lock(&mu_);
  installationID_ = std::move(installationID);
}

APMIdentifiers& APMIdentifiers::sharedInstance() {
  static auto* identifiers = new APMIdentifiers;
  return *identifiers;
}

std::string APMIdentifiers::origin() const {
  absl::MutexLock lock(&mu_);
  return origin_;
}

void APMIdentifiers::setOrigin(std::string origin) {
  absl::MutexLock lock(&mu_);
  origin_ = std::move(origin);
}
