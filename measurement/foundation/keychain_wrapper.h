// APMKeychainWrapper keeps short strings of the measurement library in the keychain, as generic
// passwords of the app's service whose account and generic attribute are the identifier, readable
// after the first unlock on this device only. It also upgrades items written by older versions,
// which lacked the generic attribute. The library stores one such item: "_pfo", the previous
// first-open count, under the app's bundle identifier.
#ifndef MEASUREMENT_FOUNDATION_KEYCHAIN_WRAPPER_H_
#define MEASUREMENT_FOUNDATION_KEYCHAIN_WRAPPER_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/security/keychain.h"

// What identifies the library's item: the app ID as service, the identifier as account and as the
// generic attribute.
struct APMKeychainQuery {
  std::string service;
  std::string account;
  std::string generic;

  bool operator==(const APMKeychainQuery&) const = default;
};

class APMKeychainWrapper {
 public:
  // Adds or replaces the value; false for an empty value, identifier or app ID, or when the
  // keychain refuses.
  static bool upsertKeychainValue(std::string_view value, std::string_view identifier,
                                  std::string_view appID);
  // The stored text, or nullopt when there is none (or it is empty). The first read of the process
  // first upgrades the item it reads.
  static std::optional<std::string> keychainValueWithIdentifier(std::string_view identifier,
                                                                std::string_view appID);
  static void deleteKeychainValueWithIdentifier(std::string_view identifier,
                                                std::string_view appID);
  // The stored bytes, or nullopt.
  static std::optional<std::string> keychainDataWithIdentifier(std::string_view identifier,
                                                               std::string_view appID);
  // The item's query; nullopt when the identifier or the app ID is empty.
  static std::optional<APMKeychainQuery> searchDirectoryForIdentifier(std::string_view identifier,
                                                                      std::string_view appID);
  // An item exists for the identifier whose generic attribute is not the identifier.
  static bool isMigrationNeededForIdentifier(std::string_view identifier, std::string_view appID);
  static void migrateKeychainDataToStringWithIdentifier(std::string_view identifier,
                                                        std::string_view appID);
};

#endif  // MEASUREMENT_FOUNDATION_KEYCHAIN_WRAPPER_H_
