/*
 * Keeps process-wide slots for the event logger, user-property setter, session reporter and screen
 * observer in one lazily made Hooks record guarded by a single mutex. Each setter replaces its
 * slot under the lock. logInternalEvent and setInternalUserProperty copy the installed
 * std::function under the lock and call the copy after releasing it, so the callback runs without
 * mu held. The session reporter and observer are stored weakly and promoted with lock() on each
 * read, so one that has been destroyed reads as nullptr. reset() empties all four slots.
 */
#include "measurement/data/reporter_hooks.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace {

// Every field is read and written only while mu is held.
struct Hooks {
  absl::Mutex mu;
  APMReporterHooks::EventLogger logger ABSL_GUARDED_BY(mu);
  APMReporterHooks::UserPropertySetter setter ABSL_GUARDED_BY(mu);
  std::weak_ptr<APMSessionReporter> sessionReporter ABSL_GUARDED_BY(mu);
  std::weak_ptr<APMReporterHooks::ScreenObserver> screenObserver ABSL_GUARDED_BY(mu);
};

Hooks& hooks() {
  // Allocated once and never deleted, so the record and its mutex outlive static destruction and
  // stay usable from calls made during shutdown.
  static auto* instance = new Hooks;
  return *instance;
}

}  // namespace

void APMReporterHooks::setEventLogger(EventLogger logger) {
  absl::MutexLock lock(&hooks().mu);
  hooks().logger = std::move(logger);
}

void APMReporterHooks::setUserPropertySetter(UserPropertySetter setter) {
  absl::MutexLock lock(&hooks().mu);
  hooks().setter = std::move(setter);
}

void APMReporterHooks::setSessionReporter(const std::shared_ptr<APMSessionReporter>& reporter) {
  absl::MutexLock lock(&hooks().mu);
  hooks().sessionReporter = reporter;
}

void APMReporterHooks::logInternalEvent(const std::string& origin, const std::string& name,
                                        const APMParameters& parameters,
                                        std::optional<double> timestamp) {
  EventLogger logger;
  {
    absl::MutexLock lock(&hooks().mu);
    logger = hooks().logger;
  }
  // Nothing installed, or a reset, leaves an empty function, and the call then does nothing.
  if (logger) logger(origin, name, parameters, timestamp);
}

void APMReporterHooks::setInternalUserProperty(const std::string& name,
                                               std::optional<APMValue> value,
                                               const std::string& origin) {
  UserPropertySetter setter;
  {
    absl::MutexLock lock(&hooks().mu);
    setter = hooks().setter;
  }
  if (setter) setter(name, std::move(value), origin);
}

std::shared_ptr<APMSessionReporter> APMReporterHooks::sessionReporter() {
  absl::MutexLock lock(&hooks().mu);
  return hooks().sessionReporter.lock();
}

void APMReporterHooks::setScreenObserver(const std::shared_ptr<ScreenObserver>& observer) {
  absl::MutexLock lock(&hooks().mu);
  hooks().screenObserver = observer;
}

std::shared_ptr<APMReporterHooks::ScreenObserver> APMReporterHooks::screenObserver() {
  absl::MutexLock lock(&hooks().mu);
  return hooks().screenObserver.lock();
}

void APMReporterHooks::reset() {
  absl::MutexLock lock(&hooks().mu);
  hooks().logger = nullptr;
  hooks().setter = nullptr;
  hooks().sessionReporter.reset();
  hooks().screenObserver.reset();
}
