// A scripted fake of the device's biometric check, for tests (this machine has no biometrics).
//
// While a ScriptedBiometrics lives it is LAContext's factory: every LAContext::make() gives a
// context that answers canEvaluatePolicy from the script and records each evaluatePolicy request.
// The test then answers a request with succeed() or fail(); the reply runs on a serial dispatch
// queue of its own, so under the threaded runtime it arrives on another thread, and under the
// manual runtime when the test drains the queues. A request may be answered more than once, to
// check that callers ignore a second reply. With setAutomaticReply() every new request is answered
// at once.
//
// Make and drop it on the test's thread, with the test's runtime installed.
#ifndef PLATFORM_AUTH_SCRIPTED_BIOMETRICS_H_
#define PLATFORM_AUTH_SCRIPTED_BIOMETRICS_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/auth/local_authentication.h"

namespace platform::auth {

class ScriptedBiometrics {
 public:
  struct Request {
    LAPolicy policy;
    std::string reason;
  };
  struct Outcome {
    bool success = true;
    LAErrorCode error = LAErrorCode::kAuthenticationFailed;  // when !success
  };

  ScriptedBiometrics();
  ~ScriptedBiometrics();
  ScriptedBiometrics(const ScriptedBiometrics&) = delete;
  ScriptedBiometrics& operator=(const ScriptedBiometrics&) = delete;

  // What canEvaluatePolicy answers: biometrics for the biometric policy; biometrics or a passcode
  // for the device-owner policy. Both false at first, like a device without either.
  void setBiometricsAvailable(bool available);
  void setPasscodeSet(bool set);
  // The kind of biometric hardware the device has (kNone at first). Contexts report it once
  // canEvaluatePolicy was called on them, whether or not biometrics are available, as a device with
  // a sensor but nothing enrolled does.
  void setBiometryType(LABiometryType type);

  size_t contextsMade() const;
  size_t requestCount() const;
  Request request(size_t index) const;
  // Requests not answered yet.
  size_t pendingCount() const;

  // Answers request `index` (must exist).
  void succeed(size_t index);
  void fail(size_t index, LAErrorCode code);
  // Answers the latest request.
  void succeedLatest() { succeed(requestCount() - 1); }
  void failLatest(LAErrorCode code) { fail(requestCount() - 1, code); }

  // Answers every later request with `outcome` as soon as it is made (nullopt: wait for the test).
  void setAutomaticReply(std::optional<Outcome> outcome);

 private:
  void answer(size_t index, Outcome outcome);

  struct State;
  class Context;
  std::shared_ptr<State> state_;
  LAContext::Factory previous_;
};

}  // namespace platform::auth

#endif  // PLATFORM_AUTH_SCRIPTED_BIOMETRICS_H_
