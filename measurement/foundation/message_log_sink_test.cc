/*
 * Checks that the routing sink sends each message-layer channel to its destination. It uses a
 * monitor fixture that records what reaches the monitor, and a capture of console lines.
 */
#include "measurement/foundation/message_log_sink.h"

#include <memory>

#include "gtest/gtest.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "platform/utilities/logging.h"

namespace {

class MessageLogSinkTest : public APMMonitorFixture {};

TEST_F(MessageLogSinkTest, RoutesEachChannel) {
  DOZScopedLogCapture console;
  // Debug level is needed so that the standard-output line, which the sink logs at debug, reaches
  // the capture at all.
  DOZSetLoggerLevel(DOZLoggerLevel::kDebug);
  APMPBSetLogSink(&APMRouteMessageLogLine);

  APMPBLog(
      {APMPBLogChannel::kExperimentMonitor, 1, 850001, "Flag name must be a string", "NSNumber"});
  APMPBLog({APMPBLogChannel::kExperimentMonitor, 1, 850000, "Flag name must not be nil", ""});
  APMPBLog({APMPBLogChannel::kSystemLog, 0, 0, "Field 9 is out of range", ""});
  APMPBLog({APMPBLogChannel::kStandardOutput, 0, 0, "pb_encode failed", ""});
  // Removing the sink here means log lines produced later in the process are not routed through
  // this test's setup.
  APMPBSetLogSink(nullptr);

  std::vector<APMScopedMonitor::Record> records = monitor_.records();
  // Only the two experiment-monitor lines become records. The first carries an object context
  // built from "NSNumber"; the second has none because its context was empty.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].messageCode, 850001);
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].contexts[0].kind(), APMLogContext::Kind::kObject);
  EXPECT_TRUE(records[1].contexts.empty());
  std::vector<DOZLogLine> lines = console.lines();
  // Checked with at-least rather than equality. The first two captured lines must be the
  // system-log line at error and the standard-output line at debug, in logging order.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Field 9 is out of range");
  EXPECT_EQ(lines[0].level, DOZLoggerLevel::kError);
  EXPECT_EQ(lines[1].message, "pb_encode failed");
  EXPECT_EQ(lines[1].level, DOZLoggerLevel::kDebug);
}

}  // namespace
