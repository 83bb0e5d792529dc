#include "measurement/foundation/alarm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "measurement/foundation/monitor.h"

struct APMAlarm::State {
  explicit State(std::string n) : name(std::move(n)) {}
  const std::string name;
  mutable absl::Mutex mu;
  // Each scheduled run carries the generation it was made in; a later schedule or a cancel moves
  // the generation on, so the stale run finds it changed and does nothing.
  uint64_t generation ABSL_GUARDED_BY(mu) = 0;
  bool timerActive ABSL_GUARDED_BY(mu) = false;
  std::optional<platform::WallTime> scheduled ABSL_GUARDED_BY(mu);
};

APMAlarm::APMAlarm(platform::dispatch::QueuePtr queue, std::string_view name)
    : queue_(std::move(queue)),
      name_(name.empty() ? std::string("Timer") : std::string(name)),
      clock_(platform::dispatch::runtimeClock()),
      state_(std::make_shared<State>(name_)) {}

APMAlarm::~APMAlarm() { cancel(); }

void APMAlarm::runAfterDelay(double delaySeconds, std::function<void()> block) {
  if (!block) {
    APMLog(1, 2000, name_ + " tried to schedule an empty block");
    return;
  }
  cancel();
  double delay = std::isnan(delaySeconds) ? 0.0 : std::clamp(delaySeconds, 0.0, kMaxDelaySeconds);
  auto wait = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(delay));
  uint64_t generation;
  {
    absl::MutexLock lock(&state_->mu);
    generation = ++state_->generation;
    state_->timerActive = true;
    state_->scheduled = clock_->now() + wait;
  }
  std::weak_ptr<State> weak = state_;
  auto fire = [weak, generation, block = std::move(block)] {
    std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    {
      absl::MutexLock lock(&state->mu);
      if (state->generation != generation || !state->timerActive) return;
    }
    APMLog(7, 2001, state->name + " fired");
    cancelState(state);
    block();
  };
  // A run due now goes straight onto the queue rather than waiting for the next timer pass.
  if (wait.count() == 0) {
    queue_->async(std::move(fire));
  } else {
    queue_->asyncAfter(wait, std::move(fire));
  }
  APMLog(7, 2002, name_ + " scheduled to fire in approx. (s)", delaySeconds);
}

void APMAlarm::cancel() { cancelState(state_); }

void APMAlarm::cancelState(const std::shared_ptr<State>& state) {
  bool wasActive;
  {
    absl::MutexLock lock(&state->mu);
    if (!state->scheduled) return;
    wasActive = state->timerActive;
    state->timerActive = false;
    ++state->generation;
    state->scheduled.reset();
  }
  APMLog(7, 2003, state->name + " canceled");
  if (!wasActive) APMLog(4, 2004, state->name + " is not active");
}

bool APMAlarm::hasActiveTimer() const {
  absl::MutexLock lock(&state_->mu);
  return state_->timerActive;
}

std::optional<platform::WallTime> APMAlarm::scheduledTimestamp() const {
  absl::MutexLock lock(&state_->mu);
  return state_->scheduled;
}
