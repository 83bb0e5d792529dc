// The platform's ad-attribution framework (AAAttribution): it hands the app a token that the
// platform's ad-attribution service exchanges for the details of the search advertisement, if any,
// that led to the app's installation.
//
// No such framework runs on this machine. The class counts as present only while a scripted fake
// (ScriptedAttribution, below) is installed; callers check isAvailable() first, as they would look
// the class up by name on the platform. The fake also names the service's address, since the
// service is the platform's (tests point it at a loopback server).
#ifndef PLATFORM_ADSERVICES_ATTRIBUTION_H_
#define PLATFORM_ADSERVICES_ATTRIBUTION_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/foundation/error.h"

namespace platform::adservices {

inline constexpr char AAAttributionErrorDomain[] = "AAAttributionErrorDomain";
enum AAAttributionErrorCode : int64_t {
  AAAttributionErrorCodeNetworkError = 1,
  AAAttributionErrorCodeInternalError = 2,
  AAAttributionErrorCodePlatformNotSupported = 3,
};

class AAAttribution {
 public:
  // Whether the framework is there at all.
  static bool isAvailable();
  // A token for this installation, or "" with `error` set. "" without an error when the framework
  // is missing.
  static std::string attributionTokenWithError(Error* error);
  // The address of the service that takes the token (no trailing slash), or "" when the
  // framework is missing.
  static std::string serviceBaseURL();
};

// A scripted fake of the framework, installed while it lives (make and drop it on the test's
// thread). It answers every token request with the token or the error it was given.
class ScriptedAttribution {
 public:
  ScriptedAttribution(std::string token, std::string serviceBaseURL);
  ~ScriptedAttribution();
  ScriptedAttribution(const ScriptedAttribution&) = delete;
  ScriptedAttribution& operator=(const ScriptedAttribution&) = delete;

  void setToken(std::string token);
  // Token requests fail with `error` (nullopt: they give the token again).
  void setError(std::optional<Error> error);
  int tokenRequestCount() const;

  struct State {
    mutable absl::Mutex mu;
    std::string token ABSL_GUARDED_BY(mu);
    std::string serviceBaseURL ABSL_GUARDED_BY(mu);
    std::optional<Error> error ABSL_GUARDED_BY(mu);
    int requests ABSL_GUARDED_BY(mu) = 0;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::adservices

#endif  // PLATFORM_ADSERVICES_ATTRIBUTION_H_
