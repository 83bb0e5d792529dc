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
  // Each run carries the generation it was scheduled in; a later schedule or a cancel moves the
  // generation on, so a stale run that is already on its way finds it changed and does nothing.
  uint64_t generation ABSL_GUARDED_BY(mu) = 0;
  bool timerActive ABSL_GUARDED_BY(mu) = false;
  std::optional<platform::WallTime> scheduled ABSL_GUARDED_BY(mu);
  // The pending run's block; held here, not in the queued work, so that cancelling frees it.
  std::function<void()> block ABSL_GUARDED_BY(mu);
};

APMAlarm::APMAlarm(platform::dispatch::QueuePtr queue, std::string_view name)
    : queue_(std::move(queue)),
      name_(name.empty() ? std::string("Timer") : std::string(name)),
      clock_(platform::dispatch::runtimeClock()),
      state_(std::make_shared<State>(name_)),
      timer_(queue_) {}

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
    state_->block = std::move(block);
  }
  std::weak_ptr<State> weak = state_;
  // A run due now goes straight onto the queue rather than waiting for the next timer pass.
  if (wait.count() == 0) {
    queue_->async([weak, generation] { fire(weak, generation); });
  } else {
    timer_.setHandler([weak, generation] { fire(weak, generation); });
    timer_.scheduleOnce(wait);
  }
  APMLog(7, 2002, name_ + " scheduled to fire in approx. (s)", delaySeconds);
}

void APMAlarm::fire(const std::weak_ptr<State>& weak, uint64_t generation) {
  std::shared_ptr<State> state = weak.lock();
  if (!state) return;
  std::function<void()> block;
  {
    absl::MutexLock lock(&state->mu);
    if (state->generation != generation || !state->timerActive) return;
    block = std::move(state->block);
    state->block = nullptr;
    state->timerActive = false;
    state->scheduled.reset();
    ++state->generation;
  }
  platform::dispatch::nameCurrentItem(state->name);
  APMLog(7, 2001, state->name + " fired");
  APMLog(7, 2003, state->name + " canceled");
  block();
}

void APMAlarm::cancel() {
  timer_.cancel();
  std::function<void()> released;
  bool wasActive;
  {
    absl::MutexLock lock(&state_->mu);
    if (!state_->scheduled) return;
    wasActive = state_->timerActive;
    state_->timerActive = false;
    ++state_->generation;
    state_->scheduled.reset();
    released = std::move(state_->block);
    state_->block = nullptr;
  }
  // `released` is destroyed outside the lock: what it captured may reach back into the alarm.
  APMLog(7, 2003, name_ + " canceled");
  if (!wasActive) APMLog(4, 2004, name_ + " is not active");
}

bool APMAlarm::hasActiveTimer() const {
  absl::MutexLock lock(&state_->mu);
  return state_->timerActive;
}

std::optional<platform::WallTime> APMAlarm::scheduledTimestamp() const {
  absl::MutexLock lock(&state_->mu);
  return state_->scheduled;
}
