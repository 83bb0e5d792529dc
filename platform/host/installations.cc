/*
 * Provides a per-process installation identifier, kept in a user-defaults suite and served by one
 * shared service object. A fetch returns the stored ID, or makes 16 random bytes, encodes them as
 * 22 web-safe base64 characters, stores them and announces the change. Delete removes the stored
 * ID and always announces. Completions are always queued on the main queue; the notifications are
 * posted before that, on the calling thread.
 */
#include "platform/host/installations.h"

#include "absl/strings/escaping.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/security/secure_random.h"

namespace {

constexpr char kSuiteName[] = "com.zezuvizo.installations";
constexpr char kIdentifierKey[] = "installation_id";
constexpr char kErrorDomain[] = "com.zezuvizo.installations";

ABSL_CONST_INIT platform::dispatch::ProcessMutex gSharedMuHolder;
ABSL_CONST_INIT absl::Mutex& gSharedMu = gSharedMuHolder.get();
// Never freed; resetForTesting only clears the pointer it holds.
std::shared_ptr<VUDUdevorodududi>& sharedService() {
  static auto* service = new std::shared_ptr<VUDUdevorodududi>;
  return *service;
}

std::optional<std::string> makeIdentifier() {
  auto bytes = platform::security::secureRandomData(16);
  if (!bytes.ok()) return std::nullopt;
  std::string data = *bytes;
  // Keeps the low four bits of the first byte and sets the high four to 0111. For example, 0xA3
  // becomes 0x73.
  data[0] = static_cast<char>(0x70 | (static_cast<unsigned char>(data[0]) & 0x0f));
  std::string encoded = absl::WebSafeBase64Escape(data);
  // 22 characters of 6 bits cover all 128 random bits, since 22 × 6 = 132.
  return encoded.substr(0, 22);
}

}  // namespace

// Made lazily; after resetForTesting the next call makes a new instance that reads the same stored
// ID.
std::shared_ptr<VUDUdevorodududi> VUDUdevorodududi::installations() {
  absl::MutexLock lock(&gSharedMu);
  auto& service = sharedService();
  if (service == nullptr) service = std::make_shared<VUDUdevorodududi>();
  return service;
}

void VUDUdevorodududi::resetForTesting() {
  absl::MutexLock lock(&gSharedMu);
  sharedService() = nullptr;
}

void VUDUdevorodududi::installationIDWithCompletion(IDCompletion completion) {
  std::optional<std::string> identifier;
  std::optional<platform::Error> error;
  bool made = false;
  {
    absl::MutexLock lock(&mu_);
    platform::UserDefaults defaults(kSuiteName);
    // A stored empty string counts as missing, and a new ID replaces it.
    if (auto stored = defaults.stringForKey(kIdentifierKey); stored && !stored->empty()) {
      identifier = *stored;
    } else if (auto fresh = makeIdentifier()) {
      defaults.setObject(platform::Value(*fresh), kIdentifierKey);
      // The ID is returned and announced only if the store is written out; otherwise the caller
      // gets error 1 and no ID.
      if (defaults.synchronize()) {
        identifier = *fresh;
        made = true;
      } else {
        error = platform::Error::withDescription(kErrorDomain, 1,
                                                 "The installation ID could not be stored.");
      }
    } else {
      error = platform::Error::withDescription(kErrorDomain, 2,
                                               "No random bytes for an installation ID.");
    }
  }
  // Posted outside the instance lock, and before the completion is queued.
  if (made) {
    platform::NotificationCenter::defaultCenter()->postNotificationName(
        VURInstallationIDDidChangeNotification);
  }
  // With no completion, the ID is still made, stored and announced.
  if (!completion) return;
  platform::dispatch::mainQueue()->async(
      [completion = std::move(completion), identifier, error] { completion(identifier, error); });
}

void VUDUdevorodududi::deleteWithCompletion(
    std::function<void(std::optional<platform::Error>)> completion) {
  {
    absl::MutexLock lock(&mu_);
    platform::UserDefaults defaults(kSuiteName);
    defaults.removeObjectForKey(kIdentifierKey);
    // The result of synchronize is not checked. The announcement and a nullopt completion follow
    // in every case.
    defaults.synchronize();
  }
  platform::NotificationCenter::defaultCenter()->postNotificationName(
      VURInstallationIDDidChangeNotification);
  if (!completion) return;
  platform::dispatch::mainQueue()->async(
      [completion = std::move(completion)] { completion(std::nullopt); });
}
