// The platform layer's own console log: one line per call, to a sink that tests can replace.
// Messages are printed verbatim (never used as a format string). Never pass secrets.
#ifndef PLATFORM_FOUNDATION_LOG_H_
#define PLATFORM_FOUNDATION_LOG_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

using LogSink = std::function<void(LogLevel level, std::string_view message)>;

// Writes one line. The default sink prints "[level] message" to stderr.
void log(LogLevel level, std::string_view message);

// Replaces the sink (nullptr restores the default); returns the previous one.
LogSink setLogSink(LogSink sink);

// Collects lines while it lives (for tests); restores the previous sink after.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  std::vector<std::string> lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  LogSink previous_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_LOG_H_
