#include "app/app_measurement.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "app/app_analytics.h"
#include "app/app_delegate.h"
#include "measurement/core/analytics.h"
#include "measurement/core/registration.h"
#include "measurement/core/zozovuzadudi.h"
#include "platform/host/host_app.h"

namespace {

// The database's count of items lost when the library was installed: the stop's line counts what
// was lost in the whole run, not only while the stop waited.
absl::Mutex installMu;
APMLostItems lostAtInstall ABSL_GUARDED_BY(installMu);

}  // namespace

void AppMeasurement::install() {
  {
    absl::MutexLock lock(&installMu);
    lostAtInstall = APMAnalytics::lostDatabaseItems();
  }
  ZOZOvuzadudiRegisterLibrary();
  AppDelegate::setHostConfiguration([] { VURApp::configure(); });
  AppAnalytics::setSink(
      [](const std::string& name, const std::optional<AppAnalytics::Parameters>& parameters) {
        APMObjectParameters objects;
        if (parameters) objects.insert(parameters->begin(), parameters->end());
        ZOZOvuzadudi::logEventWithName(name, objects);
      });
}

AppMeasurement::Finish AppMeasurement::finishQueuedWork(std::chrono::milliseconds bound) {
  const APMAnalytics::FinishReport report = APMAnalytics::finishQueuedWork(absl::FromChrono(bound));
  Finish finish;
  finish.ranInTime = report.ranInTime;
  // The wait's losses are among the run's; an item lost before the stop was named as it was
  // lost, and is counted here too.
  APMLostItems sinceInstall;
  {
    absl::MutexLock lock(&installMu);
    sinceInstall = APMAnalytics::lostDatabaseItems() - lostAtInstall;
  }
  finish.startFailed = report.lostToFailedStart.total() > 0;
  finish.lost = APMLostItems::larger(report.lostInWrites, sinceInstall) + report.lostToFailedStart;
  return finish;
}

std::string AppMeasurement::Finish::describe(std::chrono::seconds bound) const {
  if (allSaved()) return "";
  std::vector<std::string> causes;
  if (lost.total() > 0) {
    causes.push_back(absl::StrCat(startFailed ? "the analytics library could not start, and " : "",
                                  lost.describe(), lost.total() == 1 ? " was" : " were",
                                  " not stored"));
  }
  if (!ranInTime) {
    causes.push_back(absl::StrCat("saving them did not end within ", bound.count(), " s"));
  }
  return absl::StrCat("Analytics events logged in the last moments were not all saved: ",
                      absl::StrJoin(causes, "; "), ".");
}
