// The monitor's console sink: maps a monitor level onto the utilities' console facility and prints
// one line with the message code in its "I-MSR" form.
#ifndef MEASUREMENT_FOUNDATION_ASL_LOGGER_H_
#define MEASUREMENT_FOUNDATION_ASL_LOGGER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utilities/logging.h"

// The console subsystem of every line the measurement library prints.
inline constexpr std::string_view kAPMLoggingSubsystem = "com.duruzi.measurement";
// The console category used when no log tag applies (the monitor's default log tag).
inline constexpr std::string_view kAPMDefaultLogTag = "<RudAvidereruzi>";

class APMASLLogger {
 public:
  virtual ~APMASLLogger() = default;

  // Prints `message` verbatim with the tag as category. Debug-level (7) lines are forced out, since
  // the monitor has already decided to print them.
  virtual void logMessage(std::string_view message, std::string_view logTag, int64_t messageCode,
                          int64_t logLevel);

  // The facility level of a monitor level: 0-2 error, 3-5 warning, 6 notice, 7-8 debug, 9 and above
  // warning, anything below 0 error.
  static DOZLoggerLevel DOZLoggerLevelFromLogLevel(int64_t logLevel);
};

// A message code as printed: "I-MSR" and at least six digits, zero-padded (24006 -> "I-MSR024006").
std::string APMMessageCodeText(int64_t messageCode);

#endif  // MEASUREMENT_FOUNDATION_ASL_LOGGER_H_
