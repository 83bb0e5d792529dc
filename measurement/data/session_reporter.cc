/*
 * Decides when sessions start and expire from the persisted last-activity time, session number and
 * timeout, and measures foreground engagement from two uptime start points: the regular one and
 * the free-ride one used under efficient reporting. Engagement is read and restarted under
 * engagementMu_ and is reported as "_e" when the app resigns, when the screen changes or when the
 * engagement timer fires; the timer is rearmed after each report. Session starts from any reporter
 * are serialized by one process-wide lock. A start goes ahead only when no APMPendingReset is
 * outstanding and this reporter is still the one installed in the reporter hooks.
 */
#include "measurement/data/session_reporter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "measurement/data/current_remote_config.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/foundation/alarm.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification_center.h"

namespace {

// The tests' observer of session starts reaching the session-start lock (see
// setSessionStartLockObserverForTesting).
struct SessionStartLockObserver {
  absl::Mutex mu;
  std::function<void()> observer ABSL_GUARDED_BY(mu);
  // Lets a session start skip the observer mutex with a single atomic load when no test observer
  // is set.
  std::atomic<bool> installed{false};
};

SessionStartLockObserver& sessionStartLockObserver() {
  // The instance is never destroyed, so it stays usable while static objects are torn down.
  static auto* instance = new SessionStartLockObserver;
  return *instance;
}

// Resets asked for whose wipe-out has not cleared the session state yet; under the session-start
// lock.
int pendingResets = 0;

// Whole seconds of a time, truncated (NaN and out-of-range times give 0).
int64_t wholeSeconds(double seconds) {
  // Casting a double outside the int64_t range is undefined, so such values and NaN give 0; 12.9
  // gives 12 and -3.7 gives -3.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return 0;
  return static_cast<int64_t>(seconds);
}

}  // namespace

APMSessionReporter::APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {
  std::optional<double> pending;
  if (persistedConfig_) {
    if (auto value = persistedConfig_->sessionTimeoutValue()) {
      if (auto d = value->asDouble()) {
        pending = *d;
      } else if (auto i = value->asInt()) {
        pending = static_cast<double>(*i);
      }
      // A stored value that is no duration (NaN, infinite, negative) is dropped.
      if (pending && (!std::isfinite(*pending) || *pending < 0)) pending.reset();
      // The stored value is cleared whether or not it was usable, so it is taken only once.
      persistedConfig_->setSessionTimeoutValue(std::nullopt);
    }
  }
  timeoutSessionInterval_.store(
      pending ? *pending : APMCurrentRemoteConfig()->sessionDefaultTimeoutInterval());
  // Both engagement periods begin when the reporter is created.
  const double uptime = currentUptime();
  {
    absl::MutexLock lock(&engagementMu_);
    engagementStartUptime_ = uptime;
    freerideEngagementStartUptime_ = uptime;
  }
  userEngagementTimer_ =
      std::make_unique<APMAlarm>(platform::dispatch::mainQueue(), "Engagement timer");
}

APMSessionReporter::~APMSessionReporter() {
  if (userEngagementTimer_) userEngagementTimer_->cancel();
}

void APMSessionReporter::setReportingEnabled(bool enabled) {
  reportingEnabled_.store(enabled);
  if (!enabled) {
    // Turning reporting off stops the hourly report. Turning it on arms the timer only when none
    // is pending, so a countdown already running is left alone.
    userEngagementTimer_->cancel();
  } else if (APMScreenViewReporter::sharedInstance()->isAppActive() &&
             !userEngagementTimer_->hasActiveTimer()) {
    rescheduleUserEngagementTimer();
  }
}

double APMSessionReporter::currentUptime() const {
  const auto since = platform::dispatch::runtimeClock()->monotonicNow().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

bool APMSessionReporter::efficientReporting() const {
  return APMCurrentRemoteConfig()->efficientEngagementReportingEnabled();
}

double APMSessionReporter::clampedEngagementTime(double seconds) {
  // NaN fails both comparisons and the finiteness check catches it, so NaN also becomes 0.
  if (seconds < 0 || !std::isfinite(seconds)) {
    APMLog(4, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
    return 0;
  }
  return seconds;
}

// Reads the elapsed time without restarting either period; screen changes use it to test the
// one-second threshold.
double APMSessionReporter::incurredEngagementTime() {
  const double now = currentUptime();
  const bool efficient = efficientReporting();
  double start;
  {
    absl::MutexLock lock(&engagementMu_);
    start = efficient ? freerideEngagementStartUptime_ : engagementStartUptime_;
  }
  return clampedEngagementTime(now - start);
}

double APMSessionReporter::takeEngagementTime(bool efficient, bool restartEngagement,
                                              bool restartFreeride) {
  absl::MutexLock lock(&engagementMu_);
  // Read under the lock too, so the starts only move forward.
  const double now = currentUptime();
  const double start = efficient ? freerideEngagementStartUptime_ : engagementStartUptime_;
  // The two restarts are independent. Under efficient reporting a redundant report restarts only
  // the regular period, so the next non-redundant report still covers the whole free-ride span: 5
  // s to a screen change plus 3 s to a resign reports 8000.
  if (restartEngagement) engagementStartUptime_ = now;
  if (restartFreeride) freerideEngagementStartUptime_ = now;
  return now - start;
}

int64_t APMSessionReporter::cutFreerideEngagementTimeMillis() {
  if (!efficientReporting()) return 0;
  // Restarts only the free-ride period, leaving the regular one running.
  const double seconds = takeEngagementTime(true, false, true);
  // Converted to milliseconds before truncation, so 2.0005 s becomes 2000.
  return wholeSeconds(clampedEngagementTime(seconds) * 1000);
}

void APMSessionReporter::setSessionID(std::optional<APMValue> sessionID,
                                      std::optional<APMValue> number) {
  APMReporterHooks::setInternalUserProperty("_sid", std::move(sessionID), "auto");
  APMReporterHooks::setInternalUserProperty("_sno", std::move(number), "auto");
}

void APMSessionReporter::logSessionStartEvent() {
  if (!APMScreenViewReporter::sharedInstance()->isAppActive()) {
    APMLog(7, 33005, "Session start event not logged. Application is not active");
    return;
  }
  if (!isReportingEnabled()) return;
  // The session's properties and "_s" are handed on while the lock is held: a reset asked for
  // meanwhile waits for it, so it is queued behind them and they do not land in the wiped data.
  absl::MutexLock lock(&sessionStartLock());
  // Checked only after the lock is taken, so a reset or replacement that arrives while this call
  // is waiting is still seen.
  if (!mayStartSessionLocked()) return;
  updatePropertiesForNewSessionStart();
  logStartedSessionEvent();
}

void APMSessionReporter::logStartedSessionEvent() {
  const APMValue sessionID(wholeSeconds(currentClockTime()));
  // This is read after updatePropertiesForNewSessionStart has incremented the number, so the event
  // carries the new session's number.
  const APMValue number(persistedConfig_ ? persistedConfig_->sessionNumber() : int64_t{0});
  setSessionID(sessionID, number);
  APMReporterHooks::logInternalEvent("auto", "_s", {{"_sid", sessionID}, {"_sno", number}});
}

int64_t APMSessionReporter::logEngagementEventAndReturnTimeWithScreen(
    const std::optional<APMScreen>& screen, bool isRedundant) {
  if (!APMScreenViewReporter::sharedInstance()->isAppActive()) {
    APMLog(7, 33006, "User engagement event not logged. Application is not active");
    return 0;
  }
  const bool efficient = efficientReporting();
  // The period is restarted as it is read, before the event goes out.
  const double incurred = takeEngagementTime(efficient, true, efficient && !isRedundant);
  int64_t millis = 0;
  if (isReportingEnabled()) {
    // Capped at one hour, so 7200 s of engagement is reported as 3600000.
    const double seconds = std::min(clampedEngagementTime(incurred), kMaxEngagementSeconds);
    millis = wholeSeconds(seconds * 1000);
    APMParameters parameters{{"_et", APMValue(millis)}};
    if (screen.has_value()) {
      for (auto& [name, value] : APMScreenViewParameters(*screen)) parameters.emplace(name, value);
    }
    if (efficient && isRedundant) parameters.emplace("_fr", APMValue(int64_t{1}));
    APMReporterHooks::logInternalEvent("auto", "_e", parameters);
  }
  // Recorded even when reporting is off, so engagement keeps the session alive regardless.
  if (persistedConfig_) persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  rescheduleUserEngagementTimer();
  return millis;
}

// The engagement periods restart before the session check, so time spent inactive is never counted
// as engagement.
void APMSessionReporter::handleAppDidBecomeActive() {
  const double now = currentUptime();
  {
    absl::MutexLock lock(&engagementMu_);
    engagementStartUptime_ = now;
    freerideEngagementStartUptime_ = now;
  }
  rescheduleUserEngagementTimer();
  if (APMScreenViewReporter::sharedInstance()->isAppActive() && isReportingEnabled()) {
    // The hand-over first removes "_sid" and "_sno" and then sets them again, so a timed-out start
    // sets user properties four times.
    startNewSessionIfTimedOut([this] {
      setSessionID(std::nullopt, std::nullopt);
      logStartedSessionEvent();
    });
  }
}

void APMSessionReporter::handleAppWillResignActiveWithScreen(
    const std::optional<APMScreen>& screen) {
  logEngagementEventAndReturnTimeWithScreen(screen, false);
  // This must come after the report, because the report rearms the timer.
  userEngagementTimer_->cancel();
}

void APMSessionReporter::handleScreenDidChangeFromScreen(const std::optional<APMScreen>& previous,
                                                         const std::optional<APMScreen>&) {
  // A report needs a previous screen and at least one second of engagement measured by the period
  // in force.
  if (!previous.has_value() || incurredEngagementTime() < 1) return;
  const bool efficient = efficientReporting();
  if (efficient && APMCurrentRemoteConfig()->redundantEngagementRemovalEnabled()) return;
  // Under efficient reporting a screen-change report is marked redundant, which adds "_fr" and
  // keeps the free-ride period running.
  logEngagementEventAndReturnTimeWithScreen(previous, efficient);
}

void APMSessionReporter::rescheduleUserEngagementTimer() {
  // The timer holds only a weak reference, so it does not keep the reporter alive. The
  // notification is still posted after the reporter is gone.
  std::weak_ptr<APMSessionReporter> weak = weak_from_this();
  userEngagementTimer_->runAfterDelay(
      APMCurrentRemoteConfig()->sessionEventUserEngagementInterval(), [weak] {
        platform::NotificationCenter::defaultCenter()->postNotificationName(
            kEngagementTimerDidFireNotification);
        if (auto self = weak.lock()) self->logUserEngagementEvent();
      });
}

bool APMSessionReporter::isEngagementTimerScheduled() const {
  return userEngagementTimer_->hasActiveTimer();
}

double APMSessionReporter::currentClockTime() const {
  return platform::dispatch::runtimeClock()->nowSeconds();
}

void APMSessionReporter::setTimeoutSessionInterval(double seconds) {
  if (seconds < 0 || !std::isfinite(seconds)) {
    APMLog(3, 33001, "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0;
  }
  // The session is given a chance to expire under the old timeout before the new one is stored;
  // this may zero the last activity time.
  isSessionExpired();
  timeoutSessionInterval_.store(seconds);
}

bool APMSessionReporter::hasReachedSessionTimeout() const {
  const double last = persistedConfig_ ? persistedConfig_->lastSessionActivityClockTime() : 0;
  // The absolute value makes a clock that moved backwards count as well. With a timeout of 1800,
  // last = now-1800 is not timed out, while now-1801 and now+1801 both are.
  return std::fabs(currentClockTime() - last) > timeoutSessionInterval_.load();
}

bool APMSessionReporter::isSessionExpired() {
  // While the app is active the session never expires, whatever the last activity time.
  if (APMScreenViewReporter::sharedInstance()->isAppActive()) return false;
  if (!hasReachedSessionTimeout()) return false;
  if (persistedConfig_ && persistedConfig_->lastSessionActivityClockTime() > 0) {
    persistedConfig_->setLastSessionActivityClockTime(0);
  }
  return true;
}

bool APMSessionReporter::extendSession() {
  const bool alive = !isSessionExpired();
  if (alive && persistedConfig_)
    persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return alive;
}

absl::Mutex& APMSessionReporter::sessionStartLock() {
  // The lock is never destroyed, so it stays usable during static teardown; every reporter and
  // every APMPendingReset shares it.
  static absl::Mutex* lock = new absl::Mutex;
  return *lock;
}

void APMSessionReporter::setSessionStartLockObserverForTesting(std::function<void()> observer) {
  SessionStartLockObserver& shared = sessionStartLockObserver();
  absl::MutexLock lock(&shared.mu);
  shared.observer = std::move(observer);
  // The release store pairs with the acquire load in startNewSessionIfTimedOut, so a start that
  // sees the flag also sees the installed observer.
  shared.installed.store(static_cast<bool>(shared.observer), std::memory_order_release);
}

bool APMSessionReporter::startNewSessionIfTimedOut(const std::function<void()>& handOver) {
  if (sessionStartLockObserver().installed.load(std::memory_order_acquire)) {
    std::function<void()> observer;
    {
      absl::MutexLock lock(&sessionStartLockObserver().mu);
      // The observer is copied out under its own mutex and called after releasing it, before the
      // session-start lock is taken.
      observer = sessionStartLockObserver().observer;
    }
    if (observer) observer();
  }
  absl::MutexLock lock(&sessionStartLock());
  // Both the permission check and the timeout check run under the lock, so when two callers race,
  // only one of them finds the session timed out.
  if (!mayStartSessionLocked() || !hasReachedSessionTimeout()) return false;
  updatePropertiesForNewSessionStart();
  if (handOver) handOver();
  return true;
}

bool APMSessionReporter::mayStartSessionLocked() const {
  sessionStartLock().AssertHeld();
  if (pendingResets > 0) return false;
  std::shared_ptr<APMSessionReporter> current = APMReporterHooks::sessionReporter();
  // With no reporter installed any reporter may start a session. Otherwise only the installed one
  // may.
  return current == nullptr || current.get() == this;
}

APMPendingReset::APMPendingReset() {
  absl::MutexLock lock(&APMSessionReporter::sessionStartLock());
  // From here until the matching end, mayStartSessionLocked refuses every start.
  ++pendingResets;
}

void APMPendingReset::end() {
  absl::MutexLock lock(&APMSessionReporter::sessionStartLock());
  endLocked();
}

void APMPendingReset::endLocked() {
  APMSessionReporter::sessionStartLock().AssertHeld();
  // The flag makes ending idempotent, so the destructor running after an explicit end does not
  // decrement a second time.
  if (ended_) return;
  ended_ = true;
  --pendingResets;
}

void APMSessionReporter::updatePropertiesForNewSessionStart() {
  if (persistedConfig_ == nullptr) return;
  // The number wraps rather than overflowing at the top of its range.
  persistedConfig_->setSessionNumber(
      static_cast<int64_t>(static_cast<uint64_t>(persistedConfig_->sessionNumber()) + 1));
  // A new session also counts as activity, so an immediate second check does not find it timed
  // out.
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

std::optional<APMUserAttribute> APMSessionReporter::sessionIDPropertyWithTimestamp(
    double timestamp) {
  // The ID is the timestamp in whole seconds, and the attribute is dated at that same timestamp
  // rather than now.
  return APMUserAttribute::initWithOrigin("auto", "_sid", APMValue(wholeSeconds(timestamp)),
                                          timestamp);
}

std::optional<APMUserAttribute> APMSessionReporter::sessionNumberProperty() const {
  const int64_t number = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
  return APMUserAttribute::initWithOrigin("auto", "_sno", APMValue(number), currentClockTime());
}

std::shared_ptr<APMEvent> APMSessionStartParameters(int64_t sessionNumber, bool appInBackground,
                                                    double timestamp) {
  APMObjectParameters parameters;
  parameters.emplace("_sid", APMValue(wholeSeconds(timestamp)));
  parameters.emplace("_sno", APMValue(sessionNumber));
  // A background start carries "_aib" instead of the current screen's parameters.
  if (appInBackground) {
    parameters.emplace("_aib", APMValue(int64_t{1}));
  } else {
    for (const auto& [name, value] : APMScreenViewReporter::sharedInstance()->screenParameters()) {
      parameters.emplace(name, value);
    }
  }
  return APMEvent::initWithOrigin("auto", false, "_s", timestamp, 0, parameters);
}
