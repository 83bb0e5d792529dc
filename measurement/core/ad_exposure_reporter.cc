/*
 * Measures how long ad units stay on screen and logs internal analytics events: "_xu" for one unit
 * with its ID and milliseconds, and "_xa" for the span while at least one unit is shown. A
 * reference count and start time per ad unit ID, plus the shared start time, are changed only
 * inside tasks on the serial queue: begins are queued asynchronously, while ends and flushes run
 * synchronously. Screen changes, the engagement timer and resigning active flush every open
 * interval and restart it at the flush time, and becoming active restarts intervals without
 * logging. Instances must come from create(), and the process-wide one is made lazily under a
 * mutex.
 */
#include "measurement/core/ad_exposure_reporter.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/analytics.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/boot_time.h"
#include "measurement/foundation/monitor.h"
#include "platform/dispatch/process_mutex.h"

namespace {

ABSL_CONST_INIT platform::dispatch::ProcessMutex gSharedMuHolder;
ABSL_CONST_INIT absl::Mutex& gSharedMu = gSharedMuHolder.get();
std::shared_ptr<APMAdExposureReporter>& sharedSlot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(gSharedMu) {
  // The slot is allocated once and never deleted, so it is not destroyed at exit; it may be
  // touched only while gSharedMu is held.
  static auto* slot = new std::shared_ptr<APMAdExposureReporter>;
  return *slot;
}

// The exposure in whole milliseconds, as logged.
int64_t exposureMillis(double startTime, double endTime) {
  // Truncates toward zero: 1.9996 s gives 1999 ms.
  return static_cast<int64_t>((endTime - startTime) * 1000);
}

}  // namespace

std::shared_ptr<APMAdExposureReporter> APMAdExposureReporter::sharedInstance() {
  absl::MutexLock lock(&gSharedMu);
  // The lock makes concurrent first callers see one slot, so create() runs once per empty slot.
  if (sharedSlot() == nullptr) sharedSlot() = create();
  return sharedSlot();
}

void APMAdExposureReporter::resetSharedInstanceForTesting() {
  // Declared before the lock so it is destroyed after the lock is released, running the old
  // reporter's destructor (and observer removal) outside gSharedMu.
  std::shared_ptr<APMAdExposureReporter> old;
  absl::MutexLock lock(&gSharedMu);
  old = std::move(sharedSlot());
}

std::shared_ptr<APMAdExposureReporter> APMAdExposureReporter::create() {
  // Owning the reporter in a shared_ptr from the start is what gives weak_from_this() in
  // beginAdUnitExposure a live pointer.
  std::shared_ptr<APMAdExposureReporter> reporter(new APMAdExposureReporter);
  std::weak_ptr<APMAdExposureReporter> weak = reporter;
  reporter->engagementObserver_ = platform::NotificationCenter::defaultCenter()->addObserverForName(
      APMSessionReporter::kEngagementTimerDidFireNotification, nullptr,
      [weak](const platform::Notification& notification) {
        // The weak capture keeps the notification center from holding the reporter alive; once it
        // is gone, timer notifications are dropped.
        if (auto self = weak.lock()) self->handleEngagementTimer(notification);
      });
  return reporter;
}

APMAdExposureReporter::APMAdExposureReporter()
    : queue_(platform::dispatch::makeSerialQueue(std::string(kQueueLabel))) {
  // Replaced by the time of the first begin when no unit is being tracked.
  adExposureStartTime_ = currentTime();
}

APMAdExposureReporter::~APMAdExposureReporter() {
  if (engagementObserver_) {
    platform::NotificationCenter::defaultCenter()->removeObserver(*engagementObserver_);
  }
}

double APMAdExposureReporter::currentTime() const { return APMTimeIntervalSinceBoot(); }

void APMAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    APMLog(5, 1000, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  // Taken on the caller's thread so that queue delay is not counted as exposure.
  const double now = currentTime();
  std::weak_ptr<APMAdExposureReporter> weak = weak_from_this();
  queue_->async([weak, adUnitID, now] {
    auto self = weak.lock();
    if (self == nullptr) return;
    // The limit counts distinct IDs and is checked before the ID lookup, so at the limit even a
    // repeated begin of a tracked ID is refused.
    if (self->adUnitCounts_.size() >= kMaxAdUnits) {
      APMLog(5, 1002, "Reached limit on ad units. Ignoring ad unit with ID", adUnitID);
      return;
    }
    if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = now;
    // Only the first begin of an ID sets its start, and later begins just raise the count: begin
    // A, begin A, end A drops the count from 2 to 1 and logs nothing.
    if (self->adUnitCounts_.count(adUnitID) == 0) self->adUnitStartTimes_[adUnitID] = now;
    self->adUnitCounts_[adUnitID] += 1;
  });
}

void APMAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    APMLog(5, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  const double now = currentTime();
  const APMParameters screen = APMScreenViewReporter::sharedInstance()->screenParameters();
  // Because the queue is serial, running synchronously here also lets any begin queued earlier
  // finish first, and it keeps the by-reference captures valid.
  queue_->sync([&] {
    auto count = adUnitCounts_.find(adUnitID);
    if (count == adUnitCounts_.end()) {
      APMLog(5, 1004, "Unknown ad unit. Ignoring ad unit with ID", adUnitID);
      return;
    }
    if (count->second >= 2) {
      count->second -= 1;
      return;
    }
    // The last end logs the unit before its start time is erased, and then the aggregate event if
    // no unit remains.
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, now, screen);
    adUnitCounts_.erase(count);
    adUnitStartTimes_.erase(adUnitID);
    if (adUnitCounts_.empty()) {
      logAdExposureEventOnSerialQueueWithEndTime(now, screen);
      adExposureStartTime_ = now;
    }
  });
}

void APMAdExposureReporter::logExposureEventsWithScreenParameters(
    const APMParameters& screenParameters) {
  const double now = currentTime();
  queue_->sync([&] { logExposureEventsOnSerialQueueWithEndTime(now, screenParameters); });
}

void APMAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(
    double endTime, const APMParameters& screenParameters) {
  for (const auto& [adUnitID, count] : adUnitCounts_) {
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, endTime, screenParameters);
  }
  if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueueWithEndTime(endTime, screenParameters);
  // Restarting the intervals at endTime keeps the next flush from logging the same time again.
  updateStartTimesOnSerialQueue(endTime);
}

void APMAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  // With no unit shown there is no interval to restart: the next begin starts one.
  if (adUnitCounts_.empty()) return;
  for (auto& [adUnitID, start] : adUnitStartTimes_) start = time;
  adExposureStartTime_ = time;
}

void APMAdExposureReporter::logAdUnitExposureEventOnSerialQueueWithID(
    const std::string& adUnitID, double endTime, const APMParameters& screenParameters) {
  if (!isReportingEnabled()) {
    APMLog(5, 1007, "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    APMLog(5, 1008, "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!APMScreenViewReporter::sharedInstance()->isAppActive()) {
    APMLog(8, 1011, "Ad unit exposure not logged. App is not active.");
    return;
  }
  auto start = adUnitStartTimes_.find(adUnitID);
  // An ID without a start time yields 0 ms and so is skipped.
  const int64_t exposure =
      exposureMillis(start == adUnitStartTimes_.end() ? endTime : start->second, endTime);
  // From a start of 10.2 s and an end of 11.1 s, the 900 ms exposure is dropped, while 1000 ms is
  // logged.
  if (exposure <= 999) {
    APMLog(8, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  // Screen parameters come first, so "_ai" and "_xt" overwrite any keys of the same name.
  APMObjectParameters parameters(screenParameters.begin(), screenParameters.end());
  parameters["_ai"] = APMValue(adUnitID);
  parameters["_xt"] = APMValue(exposure);
  APMAnalytics::logInternalEventWithOrigin("am", "_xu", parameters);
}

void APMAdExposureReporter::logAdExposureEventOnSerialQueueWithEndTime(
    double endTime, const APMParameters& screenParameters) {
  if (!isReportingEnabled()) {
    APMLog(5, 1005, "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!APMScreenViewReporter::sharedInstance()->isAppActive()) {
    APMLog(8, 1010, "Ad exposure not logged. App is not active.");
    return;
  }
  const int64_t exposure = exposureMillis(adExposureStartTime_, endTime);
  if (exposure <= 999) {
    APMLog(8, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  APMObjectParameters parameters(screenParameters.begin(), screenParameters.end());
  parameters["_xt"] = APMValue(exposure);
  APMAnalytics::logInternalEventWithOrigin("am", "_xa", parameters);
}

// --- Event sources ---

void APMAdExposureReporter::handleScreenDidChangeFromScreen(const APMScreen* previous,
                                                            const APMScreen& /*current*/) {
  // With no previous screen there is nothing to attribute the open exposure to.
  if (previous == nullptr) return;
  logExposureEventsWithScreenParameters(APMScreenViewParameters(*previous));
}

void APMAdExposureReporter::handleEngagementTimer(const platform::Notification& /*notification*/) {
  logExposureEventsWithScreenParameters(
      APMScreenViewReporter::sharedInstance()->screenParameters());
}

void APMAdExposureReporter::handleAppDidBecomeActive() {
  const double now = currentTime();
  // Time spent in the background is not counted.
  queue_->sync([&] { updateStartTimesOnSerialQueue(now); });
}

void APMAdExposureReporter::handleAppWillResignActiveWithScreen(const APMScreen* screen) {
  APMParameters parameters;
  if (screen != nullptr) parameters = APMScreenViewParameters(*screen);
  // Falls back to the current screen's parameters when no screen is given or it yields none.
  if (parameters.empty()) parameters = APMScreenViewReporter::sharedInstance()->screenParameters();
  logExposureEventsWithScreenParameters(parameters);
}
