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

// `text` as it may go to a terminal: every byte a terminal would act on is written as a visible
// escape, the rest as it is. The C0 controls and DEL as \xHH (line breaks and tabs too, so that a
// line stays one line), the C1 controls (U+0080 to U+009F) as \u0080 to \u009f, and a byte that
// is not part of well-formed UTF-8 (a lone 0x9b is CSI to some terminals) as \xHH. Printable
// ASCII and well-formed UTF-8 past the C1 controls are kept; a backslash stays as it is.
std::string terminalText(std::string_view text);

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
