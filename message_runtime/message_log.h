// Where the message layer's texts go. The runtime writes two kinds of lines, as the message code
// has always done: texts for the system log (misuse of the by-id accessors) and one-line texts for
// standard output (the low-level helpers and the generated functions). The flag helpers also log
// monitor messages with a level and a code for the experimentation component.
//
// This layer sits below the measurement foundation, so it cannot reach the monitor itself: the
// foundation installs a sink at start-up and routes each line where it belongs. Without a sink the
// system-log and monitor lines go to stderr and the standard-output lines to stdout.
#ifndef MESSAGE_RUNTIME_MESSAGE_LOG_H_
#define MESSAGE_RUNTIME_MESSAGE_LOG_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"

enum class APMPBLogChannel {
  kSystemLog,          // accessor misuse texts
  kStandardOutput,     // helper and coder failure lines (the trailing "\n" is stripped)
  kExperimentMonitor,  // monitor messages of the flag helpers, with level and code
  kAssertion,          // failed kind assertions of the NANO accessors (see nano_accessors.h)
};

struct APMPBLogLine {
  APMPBLogChannel channel = APMPBLogChannel::kSystemLog;
  int level = 0;  // monitor level; 0 for the other channels
  int code = 0;   // monitor message code; 0 for the other channels
  std::string text;
  std::string context;  // monitor context (for example a class name); may be empty
};

using APMPBLogSink = std::function<void(const APMPBLogLine& line)>;

// Replaces the sink (an empty function restores the default) and returns the previous one.
// Thread-safe; the sink itself may be called from any thread.
APMPBLogSink APMPBSetLogSink(APMPBLogSink sink);

void APMPBLog(APMPBLogLine line);

// Shorthands for the two plain channels; the format strings are the system's fixed texts.
template <typename... Args>
void APMPBLogSystem(const absl::FormatSpec<Args...>& format, const Args&... args) {
  APMPBLog({APMPBLogChannel::kSystemLog, 0, 0, absl::StrFormat(format, args...), {}});
}
template <typename... Args>
void APMPBPrint(const absl::FormatSpec<Args...>& format, const Args&... args) {
  std::string text = absl::StrFormat(format, args...);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  APMPBLog({APMPBLogChannel::kStandardOutput, 0, 0, std::move(text), {}});
}

// Collects every line while it lives, instead of the installed sink (for tests).
class APMPBScopedLogCapture {
 public:
  APMPBScopedLogCapture();
  ~APMPBScopedLogCapture();
  APMPBScopedLogCapture(const APMPBScopedLogCapture&) = delete;
  APMPBScopedLogCapture& operator=(const APMPBScopedLogCapture&) = delete;

  std::vector<APMPBLogLine> lines() const;
  // Only the texts, in order.
  std::vector<std::string> texts() const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  APMPBLogSink previous_;
};

#endif  // MESSAGE_RUNTIME_MESSAGE_LOG_H_
