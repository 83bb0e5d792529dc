#include "measurement/core/registration.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/core/ad_exposure_reporter.h"
#include "measurement/core/analytics.h"
#include "measurement/core/interop_connector.h"
#include "measurement/core/measurement.h"
#include "measurement/core/zozovuzadudi.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/runtime_classes.h"
#include "measurement/rules/rules_event_editing.h"
#include "platform/host/host_app.h"
#include "platform/host/interop.h"

void APMInstallReporterEventLogger() {
  APMReporterHooks::setEventLogger([](const std::string& origin, const std::string& name,
                                      const APMParameters& parameters,
                                      std::optional<double> timestamp) {
    APMObjectParameters objects(parameters.begin(), parameters.end());
    if (timestamp.has_value()) {
      APMAnalytics::logInternalEventWithOrigin(origin, name, *timestamp, objects);
    } else {
      APMAnalytics::logInternalEventWithOrigin(origin, name, objects);
    }
  });
}

void ZOZOvuzadudiRegisterLibrary() {
  APMRegisterRuntimeClass("ZOZOvuzadudi");
  APMAnalytics::loadTimestamp();
  APMMeasurement::subscribeForAppDidFinishLaunchingNotifications();
  // The screen-view reporter tells the ad-exposure reporter of screens and the app's lifecycle.
  APMReporterHooks::setScreenObserver(APMAdExposureReporter::sharedInstance());
  // Configurations that carry event-editing programs get the interpreter.
  APMPInstallRulesRuntime();
  // The reporters below the controller log their automatic events through the facade's internal
  // road from the start (the entry object holds them until the library has started), and the
  // screen-view reporter follows view controllers from the first one that appears: it must be
  // listening before the app shows its first window, as hooks installed at load would be.
  APMInstallReporterEventLogger();
  APMScreenViewReporter::sharedInstance();
  APMSetInternalEventLogger(
      [](std::string_view origin, std::string_view name, const APMParameters& parameters) {
        APMObjectParameters objects(parameters.begin(), parameters.end());
        APMAnalytics::logInternalEventWithOrigin(std::string(origin), std::string(name), objects);
      });
  VURLibrary library;
  library.componentsToRegister = [] {
    return std::vector<VEDComponent>{
        VEDEvaderevo::componentWithProtocol(kZOZOvuzadudiInteropProtocol, [] {
          std::shared_ptr<ZOZOvuzadudiInterop> connector =
              std::make_shared<ZOZOvuzadudiConnector>();
          return std::static_pointer_cast<void>(connector);
        })};
  };
  library.startWithConfiguration = [](std::shared_ptr<VURConfiguration> configuration,
                                      const VUROptions& options) {
    ZOZOvuzadudi::startWithConfiguration(configuration, options);
  };
  VURApp::registerInternalLibrary(std::move(library), kZOZOvuzadudiLibraryName,
                                  kZOZOvuzadudiLibraryVersion);
}
