/*
 * Sends each message-layer log line to a destination chosen by its channel. Experiment-monitor
 * lines go to the process-wide monitor with their level and code. The other channels bypass the
 * monitor and go straight to the console facility.
 */
#include "measurement/foundation/message_log_sink.h"

#include "measurement/foundation/asl_logger.h"
#include "measurement/foundation/monitor.h"
#include "platform/utilities/logging.h"

void APMRouteMessageLogLine(const APMPBLogLine& line) {
  switch (line.channel) {
    case APMPBLogChannel::kExperimentMonitor:
      // An empty context means no context object is attached, so the monitor records the line
      // without any contexts.
      if (line.context.empty()) {
        APMLog(line.level, line.code, line.text);
      } else {
        // The context names a class, which monitoring data encodes as an object.
        APMLog(line.level, line.code, line.text, APMLogContext::object("Class", line.context));
      }
      return;
    case APMPBLogChannel::kSystemLog:
    case APMPBLogChannel::kAssertion:
      DOZOSLogError(kAPMLoggingSubsystem, kAPMDefaultLogTag, false, "", line.text);
      return;
    case APMPBLogChannel::kStandardOutput:
      DOZOSLogDebug(kAPMLoggingSubsystem, kAPMDefaultLogTag, false, "", line.text);
      return;
  }
}

void APMInstallMessageLogSink() { APMPBSetLogSink(&APMRouteMessageLogLine); }
