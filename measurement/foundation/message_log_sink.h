// Routes the message layer's log lines (message_runtime/message_log.h) where they belong: the
// experimentation monitor messages of the flag helpers to the monitor with their level and code,
// accessor misuse and failed assertions to the console as errors, and the helpers' standard-output
// lines to the console at debug level.
//
// The process-wide monitor installs it when it is first made; tests install it themselves.
#ifndef MEASUREMENT_FOUNDATION_MESSAGE_LOG_SINK_H_
#define MEASUREMENT_FOUNDATION_MESSAGE_LOG_SINK_H_

#include "message_runtime/message_log.h"

// Installs the routing sink (always through the current process-wide monitor).
void APMInstallMessageLogSink();
// Handles one line as the installed sink does.
void APMRouteMessageLogLine(const APMPBLogLine& line);

#endif  // MEASUREMENT_FOUNDATION_MESSAGE_LOG_SINK_H_
