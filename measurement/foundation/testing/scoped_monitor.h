// APMScopedMonitor installs a fresh process-wide monitor for the life of a scope and records every
// message logged through it. Tests of every layer of the measurement library use it to check which
// message codes a step logged; the monitor runs on the dispatch runtime current at construction and
// keeps its user defaults in a temp folder of its own. Part of the test-only library
// measurement_foundation_testing.
#ifndef MEASUREMENT_FOUNDATION_TESTING_SCOPED_MONITOR_H_
#define MEASUREMENT_FOUNDATION_TESTING_SCOPED_MONITOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/monitor.h"
#include "testing/temp_dir.h"

class APMScopedMonitor {
 public:
  struct Record {
    int64_t level;
    int64_t messageCode;
    std::string message;
    std::vector<APMLogContext> contexts;
  };

  // Launch arguments default to none, the build to a development build, and both user-defaults
  // suites to files in the scope's own temp folder.
  explicit APMScopedMonitor(APMMonitor::Environment environment = {});
  ~APMScopedMonitor();
  APMScopedMonitor(const APMScopedMonitor&) = delete;
  APMScopedMonitor& operator=(const APMScopedMonitor&) = delete;

  APMMonitor& monitor() const { return *monitor_; }
  const std::shared_ptr<APMMonitor>& monitorPtr() const { return monitor_; }

  std::vector<Record> records() const;
  // The codes logged, in order.
  std::vector<int64_t> codes() const;
  // How often `messageCode` was logged.
  size_t count(int64_t messageCode) const;
  bool logged(int64_t messageCode) const { return count(messageCode) > 0; }
  // The first record with `messageCode`, or nullptr.
  std::unique_ptr<Record> find(int64_t messageCode) const;
  void clear();

 private:
  struct Log {
    mutable absl::Mutex mu;
    std::vector<Record> records ABSL_GUARDED_BY(mu);
  };
  testing_support::TempDir defaultsFolder_{"apm-monitor"};
  std::shared_ptr<Log> log_;
  std::shared_ptr<APMMonitor> monitor_;
  std::shared_ptr<APMMonitor> previous_;
};

#endif  // MEASUREMENT_FOUNDATION_TESTING_SCOPED_MONITOR_H_
