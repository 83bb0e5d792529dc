// The usual fixture of the measurement library's tests: a fresh manual runtime installed for the
// test (from platform::dispatch::ManualRuntimeFixture: `runtime_`, `elapsed()`) and a scoped
// monitor on it (`monitor_`) that records every message code the test's steps log.
//
//   class NamesTest : public APMMonitorFixture {};
//   TEST_F(NamesTest, ...) { ...; EXPECT_TRUE(monitor_.logged(18003)); }
#ifndef MEASUREMENT_FOUNDATION_TESTING_MONITOR_FIXTURE_H_
#define MEASUREMENT_FOUNDATION_TESTING_MONITOR_FIXTURE_H_

#include "measurement/foundation/testing/scoped_monitor.h"
#include "platform/dispatch/test_support.h"

class APMMonitorFixture : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Made after the runtime (a base), so the monitor runs on it.
  APMScopedMonitor monitor_;
};

#endif  // MEASUREMENT_FOUNDATION_TESTING_MONITOR_FIXTURE_H_
