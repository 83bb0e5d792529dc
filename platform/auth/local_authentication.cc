/*
 * Provides the LAContext factory hook, the name() strings for the enums, and SystemLAContext,
 * which reports every policy unavailable. make() copies the installed factory under a process
 * mutex and calls it outside the lock. It falls back to a new SystemLAContext when the factory is
 * empty or returns null. setFactory swaps in a new factory and returns the old one so a fake can
 * restore it. SystemLAContext answers an evaluation on a global queue, never inline.
 */
#include "platform/auth/local_authentication.h"

#include <utility>

#include "absl/synchronization/mutex.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/dispatch/queue.h"

namespace platform::auth {
namespace {

ABSL_CONST_INIT platform::dispatch::ProcessMutex g_factory_mu_holder;
// Constant-initialized, so the lock is usable before dynamic static initialization runs.
ABSL_CONST_INIT absl::Mutex& g_factory_mu = g_factory_mu_holder.get();
LAContext::Factory& factory() {
  static auto* f = new LAContext::Factory();
  return *f;
}

// The biometric policy gives kBiometryNotAvailable; any other policy gives kPasscodeNotSet.
LAError unavailable(LAPolicy policy) {
  if (policy == LAPolicy::kDeviceOwnerAuthenticationWithBiometrics) {
    return {LAErrorCode::kBiometryNotAvailable, "Biometry is not available on this device."};
  }
  return {LAErrorCode::kPasscodeNotSet, "Passcode not set."};
}

}  // namespace

const char* name(LAPolicy policy) {
  switch (policy) {
    case LAPolicy::kDeviceOwnerAuthenticationWithBiometrics:
      return "deviceOwnerAuthenticationWithBiometrics";
    case LAPolicy::kDeviceOwnerAuthentication:
      return "deviceOwnerAuthentication";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to the enum.
  return "unknown";
}

const char* name(LAErrorCode code) {
  switch (code) {
    case LAErrorCode::kAuthenticationFailed:
      return "authenticationFailed";
    case LAErrorCode::kUserCancel:
      return "userCancel";
    case LAErrorCode::kUserFallback:
      return "userFallback";
    case LAErrorCode::kSystemCancel:
      return "systemCancel";
    case LAErrorCode::kPasscodeNotSet:
      return "passcodeNotSet";
    case LAErrorCode::kBiometryNotAvailable:
      return "biometryNotAvailable";
    case LAErrorCode::kBiometryNotEnrolled:
      return "biometryNotEnrolled";
    case LAErrorCode::kBiometryLockout:
      return "biometryLockout";
    case LAErrorCode::kAppCancel:
      return "appCancel";
    case LAErrorCode::kInvalidContext:
      return "invalidContext";
  }
  return "unknown";
}

const char* name(LABiometryType type) {
  switch (type) {
    case LABiometryType::kNone:
      return "none";
    case LABiometryType::kTouchID:
      return "touchID";
    case LABiometryType::kFaceID:
      return "faceID";
    case LABiometryType::kOpticID:
      return "opticID";
  }
  return "unknown";
}

std::shared_ptr<LAContext> LAContext::make() {
  Factory f;
  {
    absl::MutexLock lock(&g_factory_mu);
    // The copy is taken under the lock and called after release, so a factory that takes its own
    // lock never runs under g_factory_mu, and a concurrent setFactory cannot replace the function
    // mid-call.
    f = factory();
  }
  if (f) {
    // A factory that returns null also falls back to the system context.
    if (std::shared_ptr<LAContext> context = f()) return context;
  }
  return std::make_shared<SystemLAContext>();
}

LAContext::Factory LAContext::setFactory(Factory f) {
  absl::MutexLock lock(&g_factory_mu);
  // exchange hands back the old factory so the caller can reinstate it, as ScriptedBiometrics'
  // destructor does.
  return std::exchange(factory(), std::move(f));
}

bool SystemLAContext::canEvaluatePolicy(LAPolicy policy, LAError* error) {
  if (error) *error = unavailable(policy);
  return false;
}

void SystemLAContext::evaluatePolicy(LAPolicy policy, std::string, LAReply reply) {
  // An empty reply is dropped without scheduling anything.
  if (!reply) return;
  // The error is built when the task is queued and captured by value, so the reply later carries
  // the same code canEvaluatePolicy reports for that policy.
  dispatch::globalQueue(dispatch::QoS::kUserInitiated)
      ->async([reply = std::move(reply), error = unavailable(policy)] { reply(false, error); });
}

}  // namespace platform::auth
