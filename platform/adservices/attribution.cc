/*
 * Implements the AAAttribution statics on top of whichever ScriptedAttribution state is currently
 * installed. The constructor publishes its shared State in a process-wide slot guarded by a
 * separate mutex. Each static call copies that pointer out under that lock, then locks the State's
 * own mutex. The copied shared_ptr keeps the State alive even if the fake is destroyed while a
 * call is running.
 */
#include "platform/adservices/attribution.h"

#include <utility>

namespace platform::adservices {

namespace {

absl::Mutex& installedMutex() {
  // Heap-allocated and never deleted, so the mutex is never destroyed and stays usable during
  // static destruction.
  static auto* mu = new absl::Mutex;
  return *mu;
}

std::shared_ptr<ScriptedAttribution::State>& installed()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(installedMutex()) {
  static auto* state = new std::shared_ptr<ScriptedAttribution::State>;
  return *state;
}

std::shared_ptr<ScriptedAttribution::State> current() {
  absl::MutexLock lock(&installedMutex());
  return installed();
}

}  // namespace

bool AAAttribution::isAvailable() { return current() != nullptr; }

std::string AAAttribution::attributionTokenWithError(Error* error) {
  std::shared_ptr<ScriptedAttribution::State> state = current();
  if (!state) return "";
  absl::MutexLock lock(&state->mu);
  // Counted before the error check, so failed requests are counted too.
  ++state->requests;
  if (state->error) {
    if (error) *error = *state->error;
    return "";
  }
  return state->token;
}

std::string AAAttribution::serviceBaseURL() {
  std::shared_ptr<ScriptedAttribution::State> state = current();
  if (!state) return "";
  absl::MutexLock lock(&state->mu);
  return state->serviceBaseURL;
}

ScriptedAttribution::ScriptedAttribution(std::string token, std::string serviceBaseURL)
    : state_(std::make_shared<State>()) {
  {
    absl::MutexLock lock(&state_->mu);
    state_->token = std::move(token);
    state_->serviceBaseURL = std::move(serviceBaseURL);
  }
  absl::MutexLock lock(&installedMutex());
  installed() = state_;
}

ScriptedAttribution::~ScriptedAttribution() {
  absl::MutexLock lock(&installedMutex());
  // Clears the slot only if it still holds this fake's state, so a ScriptedAttribution installed
  // later stays installed.
  if (installed() == state_) installed().reset();
}

void ScriptedAttribution::setToken(std::string token) {
  absl::MutexLock lock(&state_->mu);
  state_->token = std::move(token);
}

void ScriptedAttribution::setError(std::optional<Error> error) {
  absl::MutexLock lock(&state_->mu);
  state_->error = std::move(error);
}

int ScriptedAttribution::tokenRequestCount() const {
  absl::MutexLock lock(&state_->mu);
  return state_->requests;
}

}  // namespace platform::adservices
