#include "measurement/foundation/keychain_wrapper.h"

#include <mutex>

using platform::Keychain;
using platform::KeychainAccessibility;
using platform::KeychainItem;
using platform::KeychainQuery;
using platform::KeychainStatus;

namespace {
constexpr KeychainAccessibility kAccessibility =
    KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly;
}  // namespace

std::optional<KeychainQuery> APMKeychainWrapper::searchDirectoryForIdentifier(
    std::string_view identifier, std::string_view appID) {
  if (identifier.empty() || appID.empty()) return std::nullopt;
  return KeychainQuery{std::string(appID), std::string(identifier), std::string(identifier),
                       std::nullopt};
}

std::optional<std::string> APMKeychainWrapper::keychainDataWithIdentifier(
    std::string_view identifier, std::string_view appID) {
  std::optional<KeychainQuery> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return std::nullopt;
  KeychainItem item;
  if (Keychain::copyMatching(*query, &item) != KeychainStatus::kSuccess) return std::nullopt;
  return item.data;
}

std::optional<std::string> APMKeychainWrapper::keychainValueWithIdentifier(
    std::string_view identifier, std::string_view appID) {
  static std::once_flag migrated;
  std::call_once(migrated, [&] { migrateKeychainDataToStringWithIdentifier(identifier, appID); });
  std::optional<std::string> data = keychainDataWithIdentifier(identifier, appID);
  if (!data || data->empty()) return std::nullopt;
  return data;
}

bool APMKeychainWrapper::upsertKeychainValue(std::string_view value, std::string_view identifier,
                                             std::string_view appID) {
  if (value.empty()) return false;
  std::optional<KeychainQuery> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return false;
  query->accessible = kAccessibility;
  std::optional<std::string> existing = keychainDataWithIdentifier(identifier, appID);
  if (existing && !existing->empty()) {
    platform::KeychainChanges changes;
    changes.data = std::string(value);
    return Keychain::update(*query, changes) == KeychainStatus::kSuccess;
  }
  KeychainItem item{query->service, *query->account, query->generic, kAccessibility,
                    std::string(value)};
  return Keychain::add(item) == KeychainStatus::kSuccess;
}

void APMKeychainWrapper::deleteKeychainValueWithIdentifier(std::string_view identifier,
                                                           std::string_view appID) {
  std::optional<KeychainQuery> query = searchDirectoryForIdentifier(identifier, appID);
  if (query) Keychain::remove(*query);
}

bool APMKeychainWrapper::isMigrationNeededForIdentifier(std::string_view identifier,
                                                        std::string_view appID) {
  if (identifier.empty() || appID.empty()) return false;
  // Older items carry the account but not the generic attribute, so look them up by account.
  KeychainQuery byAccount{std::string(appID), std::string(identifier), std::nullopt, std::nullopt};
  KeychainItem item;
  if (Keychain::copyMatching(byAccount, &item) != KeychainStatus::kSuccess) return false;
  return item.generic != std::string(identifier);
}

void APMKeychainWrapper::migrateKeychainDataToStringWithIdentifier(std::string_view identifier,
                                                                   std::string_view appID) {
  if (!isMigrationNeededForIdentifier(identifier, appID)) return;
  KeychainQuery byAccount{std::string(appID), std::string(identifier), std::nullopt, std::nullopt};
  KeychainItem item;
  if (Keychain::copyMatching(byAccount, &item) != KeychainStatus::kSuccess || item.data.empty()) {
    return;
  }
  platform::KeychainChanges changes;
  changes.generic = std::string(identifier);
  changes.account = std::string(identifier);
  Keychain::update(byAccount, changes);
}
