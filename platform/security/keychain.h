// The keychain: small secrets kept as generic-password items, each found by its service and
// account.
//
// Real implementation (no scripted fake): every service is one file under the keychain folder
// (default: Container::library()/"Keychains"), holding all items of that service. The folder is
// 0700, the files 0600, and every change replaces the file atomically, so an interrupted write
// leaves the previous items intact. Services and accounts are arbitrary bytes from callers: the
// file name is the service encoded in base64url, never the service itself, so no name can reach
// outside the folder.
//
// Users: the app's password store and the measurement library's keychain wrapper.
//
// A file that exists but cannot be read or parsed is reported as DataLoss (or the read error),
// never as "no item": callers that guard something with an item must be able to tell "absent" from
// "unreadable". Changes to a damaged service file are refused for the same reason, so nothing
// stored is overwritten by mistake.
//
// Bounds: a service is at most 168 bytes (its file name must fit), a service's file at most 4 MiB.
// A change that would make the file larger is refused (ResourceExhausted) and leaves the file as it
// was, so the keychain never writes a file it would refuse to read; a larger file found on disk is
// reported the same way and left untouched.
//
// Thread-safe: all operations in the process are serialised by one lock. Only one process is
// expected to use a container at a time.
#ifndef PLATFORM_SECURITY_KEYCHAIN_H_
#define PLATFORM_SECURITY_KEYCHAIN_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform::security {

// When an item may be read. Kept with the item as an attribute; every item is readable here, since
// there is no device lock to honour.
enum class KeychainAccessibility {
  kWhenUnlocked = 0,
  kAfterFirstUnlock = 1,
  kWhenUnlockedThisDeviceOnly = 2,
  kAfterFirstUnlockThisDeviceOnly = 3,
};

// One generic-password item.
struct KeychainItem {
  std::string service;
  std::string account;
  // The free-form "generic" attribute; absent unless a caller sets it.
  std::optional<std::string> generic;
  // The secret itself (bytes, usually UTF-8 text).
  std::string data;
  KeychainAccessibility accessible = KeychainAccessibility::kWhenUnlocked;

  bool operator==(const KeychainItem&) const = default;
};

class Keychain {
 public:
  // A keychain in the container's Library/Keychains folder, looked up at each call (so a test that
  // points the container elsewhere is honoured).
  Keychain() = default;
  // A keychain in `folder` (created 0700 when the first item is written).
  explicit Keychain(std::filesystem::path folder);

  // The folder that holds the item files.
  std::filesystem::path folder() const;

  // Adds a new item; AlreadyExists when the service already has an item for that account.
  absl::Status addItem(const KeychainItem& item);
  // Replaces the generic attribute, data and accessibility of an existing item; NotFound when there
  // is none.
  absl::Status updateItem(const KeychainItem& item);
  // Adds the item or replaces an existing one.
  absl::Status setItem(const KeychainItem& item);
  // The item; NotFound when absent, DataLoss (or the read error) when the service file is damaged.
  absl::StatusOr<KeychainItem> copyItem(std::string_view service, std::string_view account) const;
  // Deletes the item; NotFound when absent. The service file goes away with its last item.
  absl::Status deleteItem(std::string_view service, std::string_view account);
  // All items of a service, in account order; empty when there are none.
  absl::StatusOr<std::vector<KeychainItem>> items(std::string_view service) const;

  // The file that holds a service's items; InvalidArgument for an empty or over-long service.
  absl::StatusOr<std::filesystem::path> fileForService(std::string_view service) const;

 private:
  std::filesystem::path folder_;  // empty: the container's folder
};

}  // namespace platform::security

#endif  // PLATFORM_SECURITY_KEYCHAIN_H_
