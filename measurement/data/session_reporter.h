// APMSessionReporter: when a user session starts and expires, and the session's number. A session
// lives from its start until the app has been inactive for longer than the timeout; activity pushes
// the last activity time forward. The session number only grows and is kept across launches (both
// in the persisted configuration). The controller owns one and asks it at start-up and for events.
//
// This is the session part. Engagement time, the engagement timer and the reporter's own lifecycle
// handling come with the session and screen-view reporter work of the data layer and extend this
// class. Called on the controller's worker queue (and, later, the main thread); it has no lock of
// its own beyond atomics, its persisted values go through the persisted configuration.
#ifndef MEASUREMENT_DATA_SESSION_REPORTER_H_
#define MEASUREMENT_DATA_SESSION_REPORTER_H_

#include <atomic>
#include <memory>

#include "measurement/foundation/event.h"
#include "measurement/foundation/user_attribute.h"

class APMPersistedConfig;  // measurement/storage/persisted_config.h

class APMSessionReporter {
 public:
  // Takes a pending persisted session timeout once (and clears it), else the remote
  // configuration's default (1800 s).
  explicit APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig);

  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  void setReportingEnabled(bool enabled) { reportingEnabled_.store(enabled); }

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

  // "_sid" (origin "auto"): the timestamp in whole seconds, set at the timestamp.
  static std::optional<APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp);
  // "_sno" (origin "auto"): the persisted session number, set now.
  std::optional<APMUserAttribute> sessionNumberProperty() const;

  double currentClockTime() const;

 private:
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::atomic<bool> reportingEnabled_{false};
  std::atomic<double> timeoutSessionInterval_{1800};
};

// The controller's own session-start event: "_s" (origin "auto", not public) at `timestamp` with
// "_sid" = the timestamp in whole seconds, "_sno" = `sessionNumber`, and "_aib" = 1 in the
// background or else the current screen's parameters.
std::shared_ptr<APMEvent> APMSessionStartParameters(int64_t sessionNumber, bool appInBackground,
                                                    double timestamp);

#endif  // MEASUREMENT_DATA_SESSION_REPORTER_H_
