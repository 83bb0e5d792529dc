/*
 * Stores and reads library strings as keychain items keyed by app ID (the service) and identifier
 * (the account and the generic attribute). copyMatching fetches by service and account, then also
 * requires the generic attribute to match. So reads, upserts and deletes all skip items that were
 * never upgraded. The migration finds such items by service and account alone and writes the
 * generic attribute into them. keychainValueWithIdentifier runs the migration before its first
 * read.
 */
#include "measurement/foundation/keychain_wrapper.h"

#include <mutex>

using platform::security::Keychain;
using platform::security::KeychainAccessibility;
using platform::security::KeychainItem;

namespace {

// Every item that upsert writes gets this; an upgraded item keeps its own.
constexpr KeychainAccessibility kAccessibility =
    KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly;

// The item when it matches the whole query: service, account and the generic attribute.
std::optional<KeychainItem> copyMatching(const APMKeychainQuery& query) {
  absl::StatusOr<KeychainItem> item = Keychain().copyItem(query.service, query.account);
  // An item whose generic attribute is missing or differs counts as absent. For example, with
  // query generic "_pfo" and a stored nullopt, nothing is returned.
  if (!item.ok() || item->generic != query.generic) return std::nullopt;
  return *std::move(item);
}

}  // namespace

std::optional<APMKeychainQuery> APMKeychainWrapper::searchDirectoryForIdentifier(
    std::string_view identifier, std::string_view appID) {
  if (identifier.empty() || appID.empty()) return std::nullopt;
  // For identifier "_pfo" and app ID "com.example.app": service "com.example.app", account and
  // generic "_pfo".
  return APMKeychainQuery{std::string(appID), std::string(identifier), std::string(identifier)};
}

std::optional<std::string> APMKeychainWrapper::keychainDataWithIdentifier(
    std::string_view identifier, std::string_view appID) {
  std::optional<APMKeychainQuery> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return std::nullopt;
  std::optional<KeychainItem> item = copyMatching(*query);
  if (!item) return std::nullopt;
  return std::move(item->data);
}

std::optional<std::string> APMKeychainWrapper::keychainValueWithIdentifier(
    std::string_view identifier, std::string_view appID) {
  static std::once_flag migrated;
  // The flag is shared by all identifiers: only the arguments of the first call in the process get
  // upgraded.
  std::call_once(migrated, [&] { migrateKeychainDataToStringWithIdentifier(identifier, appID); });
  std::optional<std::string> data = keychainDataWithIdentifier(identifier, appID);
  if (!data || data->empty()) return std::nullopt;
  return data;
}

bool APMKeychainWrapper::upsertKeychainValue(std::string_view value, std::string_view identifier,
                                             std::string_view appID) {
  // Refused because readers treat an empty value as none.
  if (value.empty()) return false;
  std::optional<APMKeychainQuery> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return false;
  KeychainItem item{query->service, query->account, query->generic, std::string(value),
                    kAccessibility};
  std::optional<std::string> existing = keychainDataWithIdentifier(identifier, appID);
  // Update when the full query finds a non-empty value, otherwise add; an item found only by
  // service and account is not seen here.
  if (existing && !existing->empty()) return Keychain().updateItem(item).ok();
  return Keychain().addItem(item).ok();
}

void APMKeychainWrapper::deleteKeychainValueWithIdentifier(std::string_view identifier,
                                                           std::string_view appID) {
  std::optional<APMKeychainQuery> query = searchDirectoryForIdentifier(identifier, appID);
  if (query && copyMatching(*query)) {
    // A failed delete leaves the old value, which the next upsert replaces.
    Keychain().deleteItem(query->service, query->account).IgnoreError();
  }
}

bool APMKeychainWrapper::isMigrationNeededForIdentifier(std::string_view identifier,
                                                        std::string_view appID) {
  if (identifier.empty() || appID.empty()) return false;
  // Older items carry the account but not the generic attribute, so look them up by account.
  absl::StatusOr<KeychainItem> item = Keychain().copyItem(appID, identifier);
  if (!item.ok()) return false;
  return item->generic != std::string(identifier);
}

void APMKeychainWrapper::migrateKeychainDataToStringWithIdentifier(std::string_view identifier,
                                                                   std::string_view appID) {
  if (!isMigrationNeededForIdentifier(identifier, appID)) return;
  absl::StatusOr<KeychainItem> item = Keychain().copyItem(appID, identifier);
  // An item with no data is left as it is, so it still needs migration next time.
  if (!item.ok() || item->data.empty()) return;
  item->generic = std::string(identifier);
  // Best effort: an item that could not be upgraded is simply not found by later reads.
  Keychain().updateItem(*item).IgnoreError();
}
