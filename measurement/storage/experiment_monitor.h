// APMEMonitor: the experimentation component's log wrapper. Every class of the component logs
// through the one process-wide instance (APMEManager::monitor()), which forwards each message
// unchanged to the measurement monitor.
#ifndef MEASUREMENT_STORAGE_EXPERIMENT_MONITOR_H_
#define MEASUREMENT_STORAGE_EXPERIMENT_MONITOR_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "measurement/foundation/monitor.h"

class APMEMonitor {
 public:
  // Over `monitor`; null means the process-wide measurement monitor at the time of each call.
  explicit APMEMonitor(std::shared_ptr<APMMonitor> monitor = nullptr)
      : monitor_(std::move(monitor)) {}

  // The process-wide wrapper, over the process-wide measurement monitor.
  static APMEMonitor& shared() {
    static auto* monitor = new APMEMonitor();
    return *monitor;
  }

  template <typename... Contexts>
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    Contexts&&... contexts) const {
    monitor()->logWithLevel(level, messageCode, message, std::forward<Contexts>(contexts)...);
  }
  void clearMonitoringData() const { monitor()->clearMonitoringData(); }

 private:
  std::shared_ptr<APMMonitor> monitor() const { return monitor_ ? monitor_ : APMMonitor::shared(); }

  const std::shared_ptr<APMMonitor> monitor_;
};

// Logs through the component's process-wide wrapper.
template <typename... Contexts>
void APMELog(int64_t level, int64_t messageCode, std::string_view message, Contexts&&... contexts) {
  APMEMonitor::shared().logWithLevel(level, messageCode, message,
                                     std::forward<Contexts>(contexts)...);
}

#endif  // MEASUREMENT_STORAGE_EXPERIMENT_MONITOR_H_
