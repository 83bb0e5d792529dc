/*
 * Forwards monitor messages to the utilities' console call, converting the level and the message
 * code on the way.
 */
#include "measurement/foundation/asl_logger.h"

#include "absl/strings/str_format.h"

void APMASLLogger::logMessage(std::string_view message, std::string_view logTag,
                              int64_t messageCode, int64_t logLevel) {
  // The facility prints messages verbatim, so a "%" in the text needs no escaping here.
  DOZOSLogBasic(DOZLoggerLevelFromLogLevel(logLevel), kAPMLoggingSubsystem, logTag,
                /*forceLog=*/logLevel == 7, APMMessageCodeText(messageCode), message);
}

DOZLoggerLevel APMASLLogger::DOZLoggerLevelFromLogLevel(int64_t logLevel) {
  if (logLevel <= 2) return DOZLoggerLevel::kError;
  if (logLevel <= 5) return DOZLoggerLevel::kWarning;
  if (logLevel == 6) return DOZLoggerLevel::kNotice;
  if (logLevel <= 8) return DOZLoggerLevel::kDebug;
  return DOZLoggerLevel::kWarning;
}

std::string APMMessageCodeText(int64_t messageCode) {
  // Codes longer than six digits print in full, since the width is only a minimum.
  return absl::StrFormat("I-MSR%06d", messageCode);
}
