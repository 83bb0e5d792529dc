/*
 * Implements the scripted fake. All contexts from one ScriptedBiometrics share one State, which
 * holds the script, the recorded requests and a serial reply queue. The constructor installs a
 * factory that captures the State and keeps the previous factory for the destructor to reinstate.
 * Contexts read the script under State's mutex, and evaluatePolicy appends an entry, answering at
 * once when an automatic outcome is set. succeed and fail fetch the entry's reply under the lock
 * and post it to the reply queue after releasing it.
 */
#include "platform/auth/scripted_biometrics.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue.h"

namespace platform::auth {

struct ScriptedBiometrics::State {
  // Every answer goes through this one serial queue, so replies are delivered in the order they
  // were given.
  dispatch::QueuePtr reply_queue = dispatch::makeSerialQueue("auth.scripted-reply");
  mutable absl::Mutex mu;
  bool biometrics ABSL_GUARDED_BY(mu) = false;
  bool passcode ABSL_GUARDED_BY(mu) = false;
  LABiometryType biometryType ABSL_GUARDED_BY(mu) = LABiometryType::kNone;
  size_t contexts ABSL_GUARDED_BY(mu) = 0;
  struct Entry {
    Request request;
    LAReply reply;
    // Only a flag: answering again sets it again and sends another reply.
    bool answered = false;
  };
  std::vector<Entry> requests ABSL_GUARDED_BY(mu);
  std::optional<Outcome> automatic ABSL_GUARDED_BY(mu);

  void answer(LAReply reply, Outcome outcome) {
    // The outcome is copied by value; the entry keeps its own copy of the reply, so it can be
    // answered again.
    reply_queue->async([reply = std::move(reply), outcome] {
      if (outcome.success) {
        reply(true, std::nullopt);
      } else {
        // The description is the code's name, e.g. "userCancel" for kUserCancel.
        reply(false, LAError{outcome.error, name(outcome.error)});
      }
    });
  }
};

class ScriptedBiometrics::Context : public LAContext {
 public:
  explicit Context(std::shared_ptr<ScriptedBiometrics::State> state) : state_(std::move(state)) {}

  bool canEvaluatePolicy(LAPolicy policy, LAError* error) override {
    absl::MutexLock lock(&state_->mu);
    // Set even when the policy is refused, so biometryType() reports the scripted type from then
    // on.
    checked_ = true;
    bool biometrics = state_->biometrics;
    bool can = policy == LAPolicy::kDeviceOwnerAuthenticationWithBiometrics
                   ? biometrics
                   : biometrics || state_->passcode;
    if (!can && error) {
      *error = policy == LAPolicy::kDeviceOwnerAuthenticationWithBiometrics
                   ? LAError{LAErrorCode::kBiometryNotAvailable, "biometryNotAvailable"}
                   : LAError{LAErrorCode::kPasscodeNotSet, "passcodeNotSet"};
    }
    return can;
  }

  void evaluatePolicy(LAPolicy policy, std::string reason, LAReply reply) override {
    std::optional<ScriptedBiometrics::Outcome> automatic;
    {
      absl::MutexLock lock(&state_->mu);
      automatic = state_->automatic;
      // The reply is copied into the entry because it may still be needed below. answered is true
      // exactly when an automatic answer follows.
      state_->requests.push_back({{policy, std::move(reason)}, reply, automatic.has_value()});
    }
    // Posted after the lock is released.
    if (automatic) state_->answer(std::move(reply), *automatic);
  }

  LABiometryType biometryType() const override {
    absl::MutexLock lock(&state_->mu);
    return checked_ ? state_->biometryType : LABiometryType::kNone;
  }

 private:
  std::shared_ptr<ScriptedBiometrics::State> state_;
  bool checked_ ABSL_GUARDED_BY(state_->mu) = false;
};

ScriptedBiometrics::ScriptedBiometrics() : state_(std::make_shared<State>()) {
  // The lambda holds its own shared_ptr to State, so the factory and its contexts keep State alive
  // after the ScriptedBiometrics is gone.
  previous_ = LAContext::setFactory([state = state_]() -> std::shared_ptr<LAContext> {
    {
      absl::MutexLock lock(&state->mu);
      ++state->contexts;
    }
    return std::make_shared<Context>(state);
  });
}

// Reinstates the factory that was installed before this one, so fakes dropped out of creation
// order would leave a stale factory installed.
ScriptedBiometrics::~ScriptedBiometrics() { LAContext::setFactory(std::move(previous_)); }

void ScriptedBiometrics::setBiometricsAvailable(bool available) {
  absl::MutexLock lock(&state_->mu);
  state_->biometrics = available;
}

void ScriptedBiometrics::setPasscodeSet(bool set) {
  absl::MutexLock lock(&state_->mu);
  state_->passcode = set;
}

void ScriptedBiometrics::setBiometryType(LABiometryType type) {
  absl::MutexLock lock(&state_->mu);
  state_->biometryType = type;
}

size_t ScriptedBiometrics::contextsMade() const {
  absl::MutexLock lock(&state_->mu);
  return state_->contexts;
}

size_t ScriptedBiometrics::requestCount() const {
  absl::MutexLock lock(&state_->mu);
  return state_->requests.size();
}

ScriptedBiometrics::Request ScriptedBiometrics::request(size_t index) const {
  absl::MutexLock lock(&state_->mu);
  if (index >= state_->requests.size()) {
    std::fprintf(stderr, "ScriptedBiometrics: no request %zu\n", index);
    // An out-of-range index ends the process instead of returning a default.
    std::abort();
  }
  return state_->requests[index].request;
}

size_t ScriptedBiometrics::pendingCount() const {
  absl::MutexLock lock(&state_->mu);
  size_t n = 0;
  // Each unanswered entry adds 1.
  for (const State::Entry& e : state_->requests) n += !e.answered;
  return n;
}

void ScriptedBiometrics::succeed(size_t index) { answer(index, Outcome{.success = true}); }

void ScriptedBiometrics::fail(size_t index, LAErrorCode code) {
  answer(index, Outcome{.success = false, .error = code});
}

void ScriptedBiometrics::answer(size_t index, Outcome outcome) {
  LAReply reply;
  {
    absl::MutexLock lock(&state_->mu);
    if (index >= state_->requests.size()) {
      std::fprintf(stderr, "ScriptedBiometrics: no request %zu to answer\n", index);
      std::abort();
    }
    state_->requests[index].answered = true;
    // Copied, not moved, so the entry can be answered again.
    reply = state_->requests[index].reply;
  }
  // Posted after the lock is released.
  state_->answer(std::move(reply), outcome);
}

void ScriptedBiometrics::setAutomaticReply(std::optional<Outcome> outcome) {
  absl::MutexLock lock(&state_->mu);
  // Applies only to later requests; requests already recorded keep waiting.
  state_->automatic = outcome;
}

}  // namespace platform::auth
