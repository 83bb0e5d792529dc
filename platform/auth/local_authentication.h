// The biometric context: asks the device owner to prove who they are, by biometrics or by the
// device passcode, before the app lets them in.
//
// LAContext is the interface the screens use; LAContext::make() gives a new context for each
// attempt. There are two implementations:
// - SystemLAContext, the real one here: this machine has neither biometric hardware nor a device
//   passcode the app could ask for, so it reports every policy unavailable, no biometry type, and
//   answers every evaluation with a failure. It fails closed: nothing is ever let in through it.
// - ScriptedBiometrics (scripted_biometrics.h), a scripted fake for tests, which records each
//   request and answers when the test says so.
//
// A reply always arrives later, on a dispatch queue that is not the caller's (never inline):
// callers hop to the main queue themselves before they touch state.
#ifndef PLATFORM_AUTH_LOCAL_AUTHENTICATION_H_
#define PLATFORM_AUTH_LOCAL_AUTHENTICATION_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::auth {

enum class LAPolicy {
  kDeviceOwnerAuthenticationWithBiometrics = 1,
  // Biometrics, or the device passcode when biometrics are unavailable.
  kDeviceOwnerAuthentication = 2,
};

enum class LAErrorCode {
  kAuthenticationFailed = -1,
  kUserCancel = -2,
  kUserFallback = -3,
  kSystemCancel = -4,
  kPasscodeNotSet = -5,
  kBiometryNotAvailable = -6,
  kBiometryNotEnrolled = -7,
  kBiometryLockout = -8,
  kAppCancel = -9,
  kInvalidContext = -10,
};

// The kind of biometrics the device has (raw values as on the platform).
enum class LABiometryType { kNone = 0, kTouchID = 1, kFaceID = 2, kOpticID = 4 };

struct LAError {
  LAErrorCode code;
  std::string description;
};

const char* name(LAPolicy policy);
const char* name(LAErrorCode code);
const char* name(LABiometryType type);

// The evaluation's answer: success, or failure with the reason.
using LAReply = std::function<void(bool success, std::optional<LAError> error)>;

class LAContext {
 public:
  virtual ~LAContext() = default;

  // Whether `policy` can be evaluated now; when not, `error` (if given) says why.
  virtual bool canEvaluatePolicy(LAPolicy policy, LAError* error) = 0;
  // Asks the owner; `reply` runs exactly once, later, on another queue.
  virtual void evaluatePolicy(LAPolicy policy, std::string localizedReason, LAReply reply) = 0;
  // The device's kind of biometrics, whether or not any are enrolled. A context knows it only once
  // canEvaluatePolicy has been called on it; before that it reports kNone.
  virtual LABiometryType biometryType() const { return LABiometryType::kNone; }

  // A new context from the installed factory (the system context unless a test installed another).
  static std::shared_ptr<LAContext> make();
  // Installs the factory that make() uses; nullptr returns to the system context. Returns the
  // previous one. Set it while no other thread calls make().
  using Factory = std::function<std::shared_ptr<LAContext>()>;
  static Factory setFactory(Factory factory);
};

class SystemLAContext : public LAContext {
 public:
  bool canEvaluatePolicy(LAPolicy policy, LAError* error) override;
  void evaluatePolicy(LAPolicy policy, std::string localizedReason, LAReply reply) override;
};

}  // namespace platform::auth

#endif  // PLATFORM_AUTH_LOCAL_AUTHENTICATION_H_
