// The utilities' console facility: one line per call, with a level, a subsystem, a category and a
// message code, written to a sink that tests (and the app's own log view) can replace.
//
// This is the real implementation; its default sink writes to stderr. Messages are printed
// verbatim: nothing here treats a message as a format string, so a "%" in a logged name or value
// reaches the console unchanged. Callers build their text before they call.
//
// The facility has one process-wide level (notice by default). A line whose level is above it is
// dropped unless the caller forces it; debug mode of the measurement library raises the level to
// debug.
#ifndef PLATFORM_UTILITIES_LOGGING_H_
#define PLATFORM_UTILITIES_LOGGING_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Levels in the system log's numbering: a lower number is more severe.
enum class DOZLoggerLevel : int {
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

// One console line as the sink receives it.
struct DOZLogLine {
  DOZLoggerLevel level = DOZLoggerLevel::kNotice;
  std::string subsystem;
  std::string category;
  std::string messageCode;
  std::string message;
};

using DOZLogSink = std::function<void(const DOZLogLine& line)>;

// The facility's level: lines up to and including it are printed.
void DOZSetLoggerLevel(DOZLoggerLevel level);
DOZLoggerLevel DOZLoggerLevelCurrent();
// Whether a line of `level` would be printed now (without forcing).
bool DOZIsLoggableLevel(DOZLoggerLevel level);

// Prints one line when `level` is loggable or `forceLog` is set.
void DOZOSLogBasic(DOZLoggerLevel level, std::string_view subsystem, std::string_view category,
                   bool forceLog, std::string_view messageCode, std::string_view message);
void DOZOSLogError(std::string_view subsystem, std::string_view category, bool forceLog,
                   std::string_view messageCode, std::string_view message);
void DOZOSLogWarning(std::string_view subsystem, std::string_view category, bool forceLog,
                     std::string_view messageCode, std::string_view message);
void DOZOSLogNotice(std::string_view subsystem, std::string_view category, bool forceLog,
                    std::string_view messageCode, std::string_view message);
void DOZOSLogDebug(std::string_view subsystem, std::string_view category, bool forceLog,
                   std::string_view messageCode, std::string_view message);

// Replaces the sink (nullptr restores the stderr sink); returns the previous one (nullptr when it
// was the default). The sink may be called from any thread, one line at a time.
DOZLogSink DOZSetLogSink(DOZLogSink sink);

// The text the default sink prints for a line (control characters escaped so that a logged value
// cannot forge further lines).
std::string DOZFormatLogLine(const DOZLogLine& line);

// Appends `text` with control characters written out (\n, \r, \t, \xHH), so that nothing from
// outside can break or forge a log line.
void DOZAppendEscapedLogText(std::string& out, std::string_view text);

// Collects the lines printed while it lives and restores the previous sink and level after. For
// tests.
class DOZScopedLogCapture {
 public:
  DOZScopedLogCapture();
  ~DOZScopedLogCapture();
  DOZScopedLogCapture(const DOZScopedLogCapture&) = delete;
  DOZScopedLogCapture& operator=(const DOZScopedLogCapture&) = delete;

  std::vector<DOZLogLine> lines() const;
  // Only the message texts, in order.
  std::vector<std::string> messages() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  DOZLogSink previous_;
  DOZLoggerLevel previousLevel_;
};

#endif  // PLATFORM_UTILITIES_LOGGING_H_
