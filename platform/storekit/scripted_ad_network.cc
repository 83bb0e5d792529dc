/*
 * Scripted ad-network backend that installs itself into SKAdNetwork on construction and uninstalls
 * itself on destruction. Each update is recorded first. It is then either parked in a FIFO until
 * answer(), or answered at once with the next one-shot outcome, falling back to the standing
 * setError() outcome. Completions always run on the object's own serial queue, never under the
 * mutex.
 */
#include "platform/storekit/scripted_ad_network.h"

#include <utility>

namespace platform::storekit {

ScriptedAdNetwork::ScriptedAdNetwork()
    : queue_(platform::dispatch::makeSerialQueue("ScriptedAdNetwork")) {
  SKAdNetwork::setBackend(this);
}

ScriptedAdNetwork::~ScriptedAdNetwork() { SKAdNetwork::setBackend(nullptr); }

void ScriptedAdNetwork::setAvailable(bool available) {
  absl::MutexLock lock(&mu_);
  available_ = available;
}

void ScriptedAdNetwork::setError(std::optional<platform::Error> error) {
  absl::MutexLock lock(&mu_);
  error_ = std::move(error);
}

void ScriptedAdNetwork::setNextErrors(std::vector<std::optional<platform::Error>> errors) {
  absl::MutexLock lock(&mu_);
  // This replaces any outcomes that are still unused; it does not append to them.
  nextErrors_.assign(errors.begin(), errors.end());
}

void ScriptedAdNetwork::setAutomaticReply(bool automatic) {
  absl::MutexLock lock(&mu_);
  automatic_ = automatic;
}

size_t ScriptedAdNetwork::registrationCount() const {
  absl::MutexLock lock(&mu_);
  return registrations_;
}

std::vector<ScriptedAdNetwork::Update> ScriptedAdNetwork::updates() const {
  absl::MutexLock lock(&mu_);
  return updates_;
}

size_t ScriptedAdNetwork::pendingCount() const {
  absl::MutexLock lock(&mu_);
  return waiting_.size();
}

void ScriptedAdNetwork::answer(std::optional<platform::Error> error) {
  SKAdNetwork::Completion completion;
  {
    absl::MutexLock lock(&mu_);
    // With nothing waiting, the call does nothing and the given outcome is discarded.
    if (waiting_.empty()) return;
    completion = std::move(waiting_.front());
    waiting_.pop_front();
  }
  reply(std::move(completion), std::move(error));
}

bool ScriptedAdNetwork::isPostbackConversionValueUpdateAvailable() {
  absl::MutexLock lock(&mu_);
  return available_;
}

void ScriptedAdNetwork::registerAppForAdNetworkAttribution() {
  absl::MutexLock lock(&mu_);
  ++registrations_;
}

void ScriptedAdNetwork::updatePostbackConversionValue(int64_t fineValue,
                                                      std::string_view coarseValue, bool lockWindow,
                                                      SKAdNetwork::Completion completion) {
  std::optional<platform::Error> error;
  {
    absl::MutexLock lock(&mu_);
    updates_.push_back(Update{fineValue, std::string(coarseValue), lockWindow});
    // A parked update consumes no scripted outcome; answer() supplies one later.
    if (!automatic_) {
      waiting_.push_back(std::move(completion));
      return;
    }
    if (!nextErrors_.empty()) {
      error = std::move(nextErrors_.front());
      nextErrors_.pop_front();
    } else {
      error = error_;
    }
  }
  reply(std::move(completion), std::move(error));
}

void ScriptedAdNetwork::reply(SKAdNetwork::Completion completion,
                              std::optional<platform::Error> error) {
  // An update with a null completion is still recorded but gets no reply.
  if (!completion) return;
  queue_->async(
      [completion = std::move(completion), error = std::move(error)] { completion(error); });
}

}  // namespace platform::storekit
