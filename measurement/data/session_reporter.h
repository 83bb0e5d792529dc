// APMSessionReporter: when a user session starts and expires, and the session's number. A session
// lives from its start until the app has been inactive for longer than the timeout; activity pushes
// the last activity time forward. The session number only grows and is kept across launches (both
// in the persisted configuration). The controller owns one and asks it at start-up and for events.
//
// It also measures engagement: how long the app was in the foreground between two reports, on the
// runtime's monotonic clock (the uptime), reported as "_e" with "_et" milliseconds when the app
// resigns, when the screen changes and when the hourly "Engagement timer" fires on the main queue.
// It logs "_s" and "_e" and sets "_sid" and "_sno" through the reporter hooks.
//
// Called on the main thread (lifecycle, screen changes, the timer) and on the controller's worker
// queue (session checks and properties): the engagement starts are guarded by a lock, the settings
// are atomics, and the persisted values go through the persisted configuration.
#ifndef MEASUREMENT_DATA_SESSION_REPORTER_H_
#define MEASUREMENT_DATA_SESSION_REPORTER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/foundation/event.h"
#include "measurement/foundation/user_attribute.h"

class APMPersistedConfig;  // measurement/storage/persisted_config.h

class APMAlarm;  // measurement/foundation/alarm.h

class APMSessionReporter : public std::enable_shared_from_this<APMSessionReporter> {
 public:
  static constexpr std::string_view kEngagementTimerDidFireNotification =
      "kAPMSessionReporterEngagementTimerDidFire";
  static constexpr double kMaxEngagementSeconds = 3600;

  // Takes a pending persisted session timeout once (and clears it), else the remote
  // configuration's default (1800 s).
  explicit APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig);

  ~APMSessionReporter();

  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  // Off cancels the engagement timer; on, while the app is active, arms it when it is idle.
  void setReportingEnabled(bool enabled);

  double timeoutSessionInterval() const { return timeoutSessionInterval_.load(); }
  // A negative value becomes 0 (33001). The old rule first gets its chance to expire the session.
  void setTimeoutSessionInterval(double seconds);

  // |now - last activity| is greater than the timeout (equal is not enough).
  bool hasReachedSessionTimeout() const;
  bool shouldStartNewSession() const { return hasReachedSessionTimeout(); }
  // Never while the app is active; else when the timeout is reached, which also zeroes a positive
  // last activity time.
  bool isSessionExpired();
  // Stores now as the last activity when the session has not expired; answers whether it had not.
  bool extendSession();
  // Session number + 1; last activity = now.
  void updatePropertiesForNewSessionStart();
  // The timeout check and the new session's properties as one step: when the controller (worker
  // queue) and becoming active (main thread) both want a session at once, one of them gets it.
  // A reporter that a wipe-out has replaced starts none (the main thread may still hold it), and
  // none starts while a reset waits (APMPendingReset).
  // `handOver` (may be null) hands the started session on (its properties, its "_s") while the
  // lock is still held: a reset asked for on another thread meanwhile is queued behind it, not
  // before it. True when this call started the session.
  bool startNewSessionIfTimedOut(const std::function<void()>& handOver = nullptr);
  // The process-wide lock of session starts: every reporter's starts take it, and a wipe-out holds
  // it while it clears the session state and puts a new reporter in place, so a start either runs
  // on the state before the clearing or, after it, finds its reporter replaced and starts none:
  // the cleared state's first session is the new reporter's.
  static absl::Mutex& sessionStartLock();
  // Tests: told on the starting thread just before a start takes the session-start lock, so that a
  // test can line a start up against a wipe-out's hold of the lock. Unset, a start pays one load.
  static void setSessionStartLockObserverForTesting(std::function<void()> observer);

  // "_sid" (origin "auto"): the timestamp in whole seconds, set at the timestamp.
  static std::optional<APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp);
  // "_sno" (origin "auto"): the persisted session number, set now.
  std::optional<APMUserAttribute> sessionNumberProperty() const;

  // Sets or (nullopt) removes the "_sid" and "_sno" user properties.
  static void setSessionID(std::optional<APMValue> sessionID, std::optional<APMValue> number);

  // While the app is active and reporting is on: a new session number, "_sid"/"_sno", and "_s".
  void logSessionStartEvent();
  void logUserEngagementEvent() { logEngagementEventAndReturnTimeWithScreen(std::nullopt, false); }
  // While the app is active: "_e" with the engagement time ("_et", capped at an hour), the
  // screen's parameters and "_fr" for a redundant report under efficient reporting; restarts the
  // period and the timer. Answers the milliseconds reported (0 when nothing was logged).
  int64_t logEngagementEventAndReturnTimeWithScreen(const std::optional<APMScreen>& screen,
                                                    bool isRedundant);

  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const std::optional<APMScreen>& screen);
  void handleScreenDidChangeFromScreen(const std::optional<APMScreen>& previous,
                                       const std::optional<APMScreen>& current);

  void rescheduleUserEngagementTimer();
  bool isEngagementTimerScheduled() const;
  // Seconds on the runtime's monotonic clock.
  double currentUptime() const;
  double currentClockTime() const;
  // Seconds since the engagement period began (the free-ride period under efficient reporting);
  // never negative (33004).
  double incurredEngagementTime();
  // Under efficient reporting: the free-ride time in whole milliseconds, restarting that period.
  int64_t cutFreerideEngagementTimeMillis();

 private:
  // The time from the start of the period in force (the free-ride one under efficient reporting)
  // to now, read and restarted under one lock, so reports on two threads (a screen view's cut on
  // the screen-view reporter's queue, a report on the main thread) never count the same time
  // twice. Unclamped.
  double takeEngagementTime(bool efficient, bool restartEngagement, bool restartFreeride);
  // `seconds`, or 0 with 33004 when negative.
  static double clampedEngagementTime(double seconds);
  // Under the session-start lock: no reset waits and this reporter has not been replaced.
  bool mayStartSessionLocked() const;
  // "_sid", "_sno" and "_s" for the session just started.
  void logStartedSessionEvent();
  bool efficientReporting() const;

  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::unique_ptr<APMAlarm> userEngagementTimer_;
  mutable absl::Mutex engagementMu_;
  double engagementStartUptime_ ABSL_GUARDED_BY(engagementMu_) = 0;
  double freerideEngagementStartUptime_ ABSL_GUARDED_BY(engagementMu_) = 0;
  std::atomic<bool> reportingEnabled_{false};
  std::atomic<double> timeoutSessionInterval_{1800};
};

// A reset the app asked for and that has not cleared the session state yet. While one waits in
// the queues no reporter starts a session: a start then (becoming active after the session
// expired) would send its "_s", "_sid" and "_sno" behind the reset, into the wiped data, with
// the old number. The mark is made under the session-start lock when the reset is asked for;
// the reset's wipe-out ends it under the lock once the new reporter is in place (endLocked), and
// a reset that never gets there ends it when it is done or dropped (end, or going away).
class APMPendingReset {
 public:
  APMPendingReset();
  ~APMPendingReset() { end(); }
  APMPendingReset(const APMPendingReset&) = delete;
  APMPendingReset& operator=(const APMPendingReset&) = delete;
  void end();
  // The caller holds the session-start lock.
  void endLocked();

 private:
  bool ended_ = false;  // under the session-start lock
};

// The controller's own session-start event: "_s" (origin "auto", not public) at `timestamp` with
// "_sid" = the timestamp in whole seconds, "_sno" = `sessionNumber`, and "_aib" = 1 in the
// background or else the current screen's parameters.
std::shared_ptr<APMEvent> APMSessionStartParameters(int64_t sessionNumber, bool appInBackground,
                                                    double timestamp);

#endif  // MEASUREMENT_DATA_SESSION_REPORTER_H_
