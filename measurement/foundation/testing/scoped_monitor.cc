#include "measurement/foundation/testing/scoped_monitor.h"

#include <utility>

#include "measurement/foundation/library_version.h"
#include "testing/temp_container.h"

namespace {

// In test programs that run inside one temp container, the process-wide monitor keeps its defaults
// there and saves sampled errors on its queue after the log call returns: the last saves land
// before the container goes, and the monitor is dropped so that none comes after.
const bool kMonitorEndsBeforeTheContainer = [] {
  testing_support::addContainerEndStep([] {
    if (std::shared_ptr<APMMonitor> monitor = APMMonitor::setShared(nullptr)) {
      monitor->syncOnMonitorQueue([] {});
    }
  });
  return true;
}();

}  // namespace

APMScopedMonitor::APMScopedMonitor(APMMonitor::Environment environment)
    : log_(std::make_shared<Log>()) {
  if (!environment.isProductionStoreBuild) {
    environment.isProductionStoreBuild = [] { return false; };
  }
  if (!environment.launchArguments) {
    environment.launchArguments = [] { return std::vector<std::string>(); };
  }
  if (!environment.sharedUserDefaults) {
    environment.sharedUserDefaults =
        std::make_shared<APMUserDefaults>(std::nullopt, defaultsFolder_.path());
  }
  if (!environment.monitorUserDefaults) {
    environment.monitorUserDefaults =
        std::make_shared<APMUserDefaults>(APMMonitor::kMonitorSuiteName, defaultsFolder_.path());
  }
  monitor_ =
      APMMonitor::initWithLogLevel(6, std::make_shared<APMASLLogger>(),
                                   APMRudAvidereruziLibraryVersion(), std::move(environment));
  std::shared_ptr<Log> log = log_;
  monitor_->setListener([log](int64_t level, int64_t code, std::string_view message,
                              const std::vector<APMLogContext>& contexts) {
    absl::MutexLock lock(&log->mu);
    log->records.push_back(Record{level, code, std::string(message), contexts});
  });
  previous_ = APMMonitor::setShared(monitor_);
}

APMScopedMonitor::~APMScopedMonitor() {
  monitor_->setListener(nullptr);
  APMMonitor::setShared(std::move(previous_));
  // Sampled errors are saved on the monitor queue after the log call returns: let them land
  // before the folder goes, or a late save makes it again and it is never removed.
  monitor_->syncOnMonitorQueue([] {});
}

std::vector<APMScopedMonitor::Record> APMScopedMonitor::records() const {
  absl::MutexLock lock(&log_->mu);
  return log_->records;
}

std::vector<int64_t> APMScopedMonitor::codes() const {
  std::vector<int64_t> out;
  for (const Record& r : records()) out.push_back(r.messageCode);
  return out;
}

size_t APMScopedMonitor::count(int64_t messageCode) const {
  size_t n = 0;
  for (const Record& r : records()) n += r.messageCode == messageCode ? 1 : 0;
  return n;
}

std::unique_ptr<APMScopedMonitor::Record> APMScopedMonitor::find(int64_t messageCode) const {
  for (Record& r : records()) {
    if (r.messageCode == messageCode) return std::make_unique<Record>(std::move(r));
  }
  return nullptr;
}

void APMScopedMonitor::clear() {
  absl::MutexLock lock(&log_->mu);
  log_->records.clear();
}
