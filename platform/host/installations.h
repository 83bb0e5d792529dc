// The host's installations service: one identifier per installation of the app, made on first
// request and kept in the container until it is deleted. A change of the identifier (a deletion, or
// a new one made after it) posts VURInstallationIDDidChangeNotification on the default center.
//
// Real implementation: the identifier is 22 characters of URL-safe Base64 over 16 random bytes
// (the first four bits fixed to 0111), kept in the user-defaults suite
// "com.zezuvizo.installations". Completions run on the main queue.
#ifndef PLATFORM_HOST_INSTALLATIONS_H_
#define PLATFORM_HOST_INSTALLATIONS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/synchronization/mutex.h"
#include "platform/foundation/error.h"

inline constexpr char VURInstallationIDDidChangeNotification[] =
    "VURInstallationIDDidChangeNotification";

class VUDUdevorodududi {
 public:
  using IDCompletion =
      std::function<void(std::optional<std::string> identifier, std::optional<platform::Error>)>;

  // The service of the default app.
  static std::shared_ptr<VUDUdevorodududi> installations();
  // A fresh service for the next installations() call (tests).
  static void resetForTesting();

  // The identifier, made and stored when there is none; an error when none can be made or stored.
  void installationIDWithCompletion(IDCompletion completion);
  // Forgets the identifier; the next request makes a new one. Posts the change notification.
  void deleteWithCompletion(std::function<void(std::optional<platform::Error>)> completion);

 private:
  absl::Mutex mu_;
};

#endif  // PLATFORM_HOST_INSTALLATIONS_H_
