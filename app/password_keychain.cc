/*
 * Keeps the app password as a libsodium password-hash string in one keychain item. setPassword
 * normalises the text through HashInput, hashes it at the process-wide cost and writes the item;
 * isPasswordCorrect reads the item back and verifies a candidate against it. storedPassword sorts
 * the item into none, set or unreadable, so a damaged item is never mistaken for no password. The
 * cost lives in atomics shared by every instance, and only new hashes use it.
 */
#include "app/password_keychain.h"

#include <sodium.h>

#include <atomic>
#include <utility>

#include "absl/status/statusor.h"
#include "platform/security/secure_random.h"
#include "platform/text/unicode.h"

namespace {

// Read by each setPassword call. Verification takes its parameters from the stored string, so
// changing these leaves hashes that were already stored working.
std::atomic<unsigned long long> g_opslimit{crypto_pwhash_OPSLIMIT_INTERACTIVE};
std::atomic<size_t> g_memlimit{crypto_pwhash_MEMLIMIT_INTERACTIVE};

// The password as hashed: its NFC form. Text that is not UTF-8 cannot be normalised and is used as
// it is, the same way when it is set and when it is checked.
class HashInput {
 public:
  explicit HashInput(std::string_view text) {
    absl::StatusOr<std::string> nfc = platform::text::normalize(text);
    value_ = nfc.ok() ? std::move(*nfc) : std::string(text);
  }
  // Wipes the normalised copy on scope exit. Copying is deleted so that no unwiped duplicate of
  // the password text can exist.
  ~HashInput() { sodium_memzero(value_.data(), value_.size()); }
  HashInput(const HashInput&) = delete;
  HashInput& operator=(const HashInput&) = delete;
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// The stored string must fit crypto_pwhash_STRBYTES with its terminating NUL, must start with the
// pwhash prefix and must hold no inner NUL, because verification reads it through c_str() and
// would stop at the first NUL.
bool looksLikeHash(const std::string& data) {
  std::string_view prefix = crypto_pwhash_STRPREFIX;
  return data.size() < crypto_pwhash_STRBYTES && data.compare(0, prefix.size(), prefix) == 0 &&
         data.find('\0') == std::string::npos;
}

}  // namespace

PasswordKeychain::HashCost PasswordKeychain::HashCost::interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordKeychain::HashCost PasswordKeychain::HashCost::minimum() {
  return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

std::shared_ptr<PasswordKeychain> PasswordKeychain::shared() {
  static const auto* shared =
      new std::shared_ptr<PasswordKeychain>(std::make_shared<PasswordKeychain>());
  return *shared;
}

void PasswordKeychain::setHashCost(HashCost cost) {
  g_opslimit = cost.opslimit;
  g_memlimit = cost.memlimit;
}

PasswordKeychain::HashCost PasswordKeychain::hashCost() { return {g_opslimit, g_memlimit}; }

PasswordKeychain::PasswordKeychain() = default;

PasswordKeychain::PasswordKeychain(platform::security::Keychain keychain)
    : keychain_(std::move(keychain)) {}

StoredPassword PasswordKeychain::storedPassword() const {
  absl::StatusOr<platform::security::KeychainItem> item =
      keychain_.copyItem(service_, password_key_);
  // Only a missing item or empty data means no password. Any other read error, or data that is not
  // a hash, is reported as unreadable.
  if (absl::IsNotFound(item.status())) return StoredPassword::kNone;
  if (!item.ok()) return StoredPassword::kUnreadable;
  if (item->data.empty()) return StoredPassword::kNone;
  return looksLikeHash(item->data) ? StoredPassword::kSet : StoredPassword::kUnreadable;
}

bool PasswordKeychain::isPasswordCorrect(std::string_view entered) const {
  absl::StatusOr<platform::security::KeychainItem> item =
      keychain_.copyItem(service_, password_key_);
  if (!item.ok() || !looksLikeHash(item->data)) return false;
  // When libsodium cannot start, every entered password counts as wrong.
  if (!platform::security::ensureSodium().ok()) return false;
  HashInput input(entered);
  return crypto_pwhash_str_verify(item->data.c_str(), input.value().data(), input.value().size()) ==
         0;
}

absl::Status PasswordKeychain::setPassword(std::string_view password) {
  // An empty password is refused before any hashing.
  if (password.empty()) return absl::InvalidArgumentError("the password must not be empty");
  if (absl::Status s = platform::security::ensureSodium(); !s.ok()) return s;
  HashInput input(password);
  char hash[crypto_pwhash_STRBYTES];
  HashCost cost = hashCost();
  if (crypto_pwhash_str(hash, input.value().data(), input.value().size(), cost.opslimit,
                        cost.memlimit) != 0) {
    return absl::ResourceExhaustedError("not enough memory to hash the password");
  }
  return keychain_.setItem(
      {.service = service_,
       .account = password_key_,
       .data = hash,
       .accessible = platform::security::KeychainAccessibility::kWhenUnlockedThisDeviceOnly});
}
