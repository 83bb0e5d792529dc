#include "app/app_measurement.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "app/app_analytics.h"
#include "app/app_delegate.h"
#include "measurement/core/analytics.h"
#include "measurement/core/registration.h"
#include "measurement/core/zozovuzadudi.h"
#include "platform/host/host_app.h"

namespace {

// The database's count of failed writes when the library was installed: the stop's line counts
// what failed in the whole run, not only while the stop waited.
std::atomic<uint64_t> failedWritesAtInstall{0};

}  // namespace

void AppMeasurement::install() {
  failedWritesAtInstall.store(APMAnalytics::failedDatabaseWriteCount());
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
  // The wait's failures are among the run's; an item lost before the stop was named as it was
  // lost, and is counted here too.
  finish.failedWrites = std::max(
      report.failedWrites, APMAnalytics::failedDatabaseWriteCount() - failedWritesAtInstall.load());
  finish.eventsLostToFailedStart = report.eventsLostToFailedStart;
  finish.userPropertiesLostToFailedStart = report.userPropertiesLostToFailedStart;
  return finish;
}

std::string AppMeasurement::Finish::describe(std::chrono::seconds bound) const {
  if (allSaved()) return "";
  std::vector<std::string> causes;
  if (eventsLostToFailedStart > 0 || userPropertiesLostToFailedStart > 0) {
    std::vector<std::string> lost;
    if (eventsLostToFailedStart > 0) {
      lost.push_back(absl::StrCat(eventsLostToFailedStart,
                                  eventsLostToFailedStart == 1 ? " event" : " events"));
    }
    if (userPropertiesLostToFailedStart > 0) {
      lost.push_back(absl::StrCat(userPropertiesLostToFailedStart,
                                  userPropertiesLostToFailedStart == 1 ? " user property change"
                                                                       : " user property changes"));
    }
    const bool one = eventsLostToFailedStart + userPropertiesLostToFailedStart == 1;
    causes.push_back(absl::StrCat("the analytics library could not start, and ",
                                  absl::StrJoin(lost, " and "), one ? " was" : " were",
                                  " not stored"));
  }
  if (failedWrites > 0) {
    causes.push_back(absl::StrCat(failedWrites, failedWrites == 1 ? " write" : " writes",
                                  " to the analytics database failed"));
  }
  if (!ranInTime) {
    causes.push_back(absl::StrCat("saving them did not end within ", bound.count(), " s"));
  }
  return absl::StrCat("Analytics events logged in the last moments were not all saved: ",
                      absl::StrJoin(causes, "; "), ".");
}
