// How the reporters of the data layer (sessions, screen views, search ads, purchases) reach the
// measurement controller above them: they log their automatic events and set their user
// properties through the public facade, and the screen-view reporter tells the controller's
// session reporter about lifecycle and screen changes once the controller has made it. The
// controller installs these at start-up; until then the calls do nothing (tests install their own).
// Every member may be used from any thread; the installed functions are called outside the lock.
#ifndef MEASUREMENT_DATA_REPORTER_HOOKS_H_
#define MEASUREMENT_DATA_REPORTER_HOOKS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/foundation/value.h"

class APMSessionReporter;  // measurement/data/session_reporter.h
struct APMScreen;          // measurement/data/screen_view_reporter.h

class APMReporterHooks {
 public:
  // Logs an internal event (origin, name, parameters) at `timestamp`, or now when nullopt.
  using EventLogger =
      std::function<void(const std::string& origin, const std::string& name,
                         const APMParameters& parameters, std::optional<double> timestamp)>;
  // Sets (a value) or removes (nullopt) an internal user property with an origin.
  using UserPropertySetter = std::function<void(
      const std::string& name, std::optional<APMValue> value, const std::string& origin)>;

  // Hears from the screen-view reporter of screen changes (the screen left, when known) and of the
  // app becoming active and resigning active (with its current screen, or null). The core's
  // ad-exposure reporter installs itself here when the library is registered.
  class ScreenObserver {
   public:
    virtual ~ScreenObserver() = default;
    virtual void handleScreenDidChangeFromScreen(const APMScreen* previous,
                                                 const APMScreen& current) = 0;
    virtual void handleAppDidBecomeActive() = 0;
    virtual void handleAppWillResignActiveWithScreen(const APMScreen* screen) = 0;
  };

  static void setEventLogger(EventLogger logger);
  static void setUserPropertySetter(UserPropertySetter setter);
  // The controller's session reporter once its components are initialised (held weakly).
  static void setSessionReporter(const std::shared_ptr<APMSessionReporter>& reporter);

  static void logInternalEvent(const std::string& origin, const std::string& name,
                               const APMParameters& parameters,
                               std::optional<double> timestamp = std::nullopt);
  static void setInternalUserProperty(const std::string& name, std::optional<APMValue> value,
                                      const std::string& origin);
  static std::shared_ptr<APMSessionReporter> sessionReporter();
  // Held weakly; nullptr removes it.
  static void setScreenObserver(const std::shared_ptr<ScreenObserver>& observer);
  static std::shared_ptr<ScreenObserver> screenObserver();

  // Removes everything installed.
  static void reset();
};

#endif  // MEASUREMENT_DATA_REPORTER_HOOKS_H_
