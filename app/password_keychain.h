// The store of the app password: one keychain item, service "com.quembrovian.pellistrator", account
// "PASS_KEY". The app object reads whether a password is set, the set-password flow stores a new
// one, and the lock screen checks entries against it.
//
// The password itself is never kept: the item holds a salted Argon2id hash (libsodium's
// crypto_pwhash_str form, which carries its own salt and cost), made from the password's NFC form
// so that canonically equivalent spellings match. Nothing here logs a password.
//
// Nothing is cached: every call reads the keychain. An item that exists but cannot be read, or does
// not hold a hash this store knows, is kUnreadable, never "no password": callers keep the vault
// locked then. Main thread (the keychain itself is thread-safe).
#ifndef APP_PASSWORD_KEYCHAIN_H_
#define APP_PASSWORD_KEYCHAIN_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "platform/security/keychain.h"

enum class StoredPassword {
  kNone,        // no item, or an empty one: no password has been set
  kSet,         // a password hash is stored
  kUnreadable,  // an item exists but cannot be read: nobody may get in, nor set a new password
};

class PasswordKeychain {
 public:
  // The work factor of new hashes.
  struct HashCost {
    unsigned long long opslimit;
    size_t memlimit;
    // What the app uses.
    static HashCost interactive();
    // The lowest libsodium accepts; for tests only.
    static HashCost minimum();
  };

  static std::shared_ptr<PasswordKeychain> shared();
  // The cost of hashes made from now on (by every instance). Tests lower it; the app never calls
  // it.
  static void setHashCost(HashCost cost);
  static HashCost hashCost();

  PasswordKeychain();
  explicit PasswordKeychain(platform::security::Keychain keychain);

  const std::string& passwordKey() const { return password_key_; }
  const std::string& service() const { return service_; }
  platform::security::Keychain& keychain() { return keychain_; }

  StoredPassword storedPassword() const;

  // True only when a password is set and `entered` is it (compared in NFC). An absent, empty or
  // unreadable password refuses every entry, the empty one included.
  bool isPasswordCorrect(std::string_view entered) const;

  // Stores the hash of `password`, replacing any earlier one. InvalidArgument for the empty text;
  // any keychain error is returned and the earlier password stays in force.
  absl::Status setPassword(std::string_view password);

 private:
  const std::string password_key_ = "PASS_KEY";
  const std::string service_ = "com.quembrovian.pellistrator";
  platform::security::Keychain keychain_;
};

#endif  // APP_PASSWORD_KEYCHAIN_H_
