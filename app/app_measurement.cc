#include "app/app_measurement.h"

#include "app/app_analytics.h"
#include "app/app_delegate.h"
#include "measurement/core/analytics.h"
#include "measurement/core/registration.h"
#include "measurement/core/zozovuzadudi.h"
#include "platform/host/host_app.h"

void AppMeasurement::install() {
  ZOZOvuzadudiRegisterLibrary();
  AppDelegate::setHostConfiguration([] { VURApp::configure(); });
  AppAnalytics::setSink(
      [](const std::string& name, const std::optional<AppAnalytics::Parameters>& parameters) {
        APMObjectParameters objects;
        if (parameters) objects.insert(parameters->begin(), parameters->end());
        ZOZOvuzadudi::logEventWithName(name, objects);
      });
}

bool AppMeasurement::finishQueuedWork(std::chrono::milliseconds bound) {
  return APMAnalytics::finishQueuedWork(absl::FromChrono(bound));
}
