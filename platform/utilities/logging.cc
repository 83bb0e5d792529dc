/*
 * Filters log lines by a process-wide level, formats each as one escaped line, and hands it to the
 * installed sink or, when there is none, to stderr. The level is a relaxed atomic. The sink sits
 * behind a mutex in a slot that is never destroyed. DOZScopedLogCapture swaps in a collecting sink
 * for its lifetime, then restores the previous sink and level.
 */
#include "platform/utilities/logging.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "platform/foundation/log.h"

namespace {

// Starts at kNotice; a line is logged when its level's value is at most this one.
std::atomic<int> gLoggerLevel{static_cast<int>(DOZLoggerLevel::kNotice)};

struct SinkSlot {
  absl::Mutex mu;
  std::shared_ptr<DOZLogSink> sink ABSL_GUARDED_BY(mu);
};

SinkSlot& sinkSlot() {
  static SinkSlot* slot = new SinkSlot;  // never destroyed: logging may run during exit
  return *slot;
}

// Lets one writer at a time through, so a line from one thread is written whole before another's.
absl::Mutex& stderrMutex() {
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

std::string_view levelName(DOZLoggerLevel level) {
  switch (level) {
    case DOZLoggerLevel::kError:
      return "error";
    case DOZLoggerLevel::kWarning:
      return "warning";
    case DOZLoggerLevel::kNotice:
      return "notice";
    case DOZLoggerLevel::kInfo:
      return "info";
    case DOZLoggerLevel::kDebug:
      return "debug";
  }
  return "?";
}

void writeToStderr(const DOZLogLine& line) {
  // A line may carry what the library was given or sent (names, parameters, a server's reply).
  std::string text = platform::terminalText(DOZFormatLogLine(line));
  text += '\n';
  absl::MutexLock lock(&stderrMutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void deliver(DOZLogLine line) {
  std::shared_ptr<DOZLogSink> sink;
  {
    SinkSlot& slot = sinkSlot();
    absl::MutexLock lock(&slot.mu);
    // The sink is copied out and called after the lock is released. A sink may therefore log, or
    // install another sink, without deadlocking on the non-reentrant mutex, and a sink replaced
    // meanwhile stays alive until this call returns.
    sink = slot.sink;
  }
  if (sink) {
    (*sink)(line);
  } else {
    writeToStderr(line);
  }
}

}  // namespace

// Keeps a line on one line and free of raw control bytes. Newline, carriage return and tab become
// backslash escapes; other bytes below 0x20, and 0x7f, become \x with two lowercase hex digits
// (0x1b gives \x1b); bytes from 0x80 up pass unchanged.
void DOZAppendEscapedLogText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
}

void DOZSetLoggerLevel(DOZLoggerLevel level) {
  gLoggerLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

DOZLoggerLevel DOZLoggerLevelCurrent() {
  return static_cast<DOZLoggerLevel>(gLoggerLevel.load(std::memory_order_relaxed));
}

bool DOZIsLoggableLevel(DOZLoggerLevel level) {
  return static_cast<int>(level) <= gLoggerLevel.load(std::memory_order_relaxed);
}

void DOZOSLogBasic(DOZLoggerLevel level, std::string_view subsystem, std::string_view category,
                   bool forceLog, std::string_view messageCode, std::string_view message) {
  // forceLog bypasses the level filter, so such lines are delivered at any setting.
  if (!forceLog && !DOZIsLoggableLevel(level)) return;
  deliver(DOZLogLine{level, std::string(subsystem), std::string(category), std::string(messageCode),
                     std::string(message)});
}

void DOZOSLogError(std::string_view subsystem, std::string_view category, bool forceLog,
                   std::string_view messageCode, std::string_view message) {
  DOZOSLogBasic(DOZLoggerLevel::kError, subsystem, category, forceLog, messageCode, message);
}

void DOZOSLogWarning(std::string_view subsystem, std::string_view category, bool forceLog,
                     std::string_view messageCode, std::string_view message) {
  DOZOSLogBasic(DOZLoggerLevel::kWarning, subsystem, category, forceLog, messageCode, message);
}

void DOZOSLogNotice(std::string_view subsystem, std::string_view category, bool forceLog,
                    std::string_view messageCode, std::string_view message) {
  DOZOSLogBasic(DOZLoggerLevel::kNotice, subsystem, category, forceLog, messageCode, message);
}

void DOZOSLogDebug(std::string_view subsystem, std::string_view category, bool forceLog,
                   std::string_view messageCode, std::string_view message) {
  DOZOSLogBasic(DOZLoggerLevel::kDebug, subsystem, category, forceLog, messageCode, message);
}

DOZLogSink DOZSetLogSink(DOZLogSink sink) {
  std::shared_ptr<DOZLogSink> next;
  // An empty sink leaves the slot null, which sends later lines back to stderr. The result is the
  // previous sink, or an empty one.
  if (sink) next = std::make_shared<DOZLogSink>(std::move(sink));
  SinkSlot& slot = sinkSlot();
  absl::MutexLock lock(&slot.mu);
  std::shared_ptr<DOZLogSink> previous = std::exchange(slot.sink, std::move(next));
  return previous ? *previous : DOZLogSink();
}

// Produces "level subsystem category[code] message": notice with "net", "http", "N1", "sent" gives
// "notice net http[N1] sent", with every text field escaped.
std::string DOZFormatLogLine(const DOZLogLine& line) {
  std::string out;
  out += levelName(line.level);
  out += ' ';
  DOZAppendEscapedLogText(out, line.subsystem);
  out += ' ';
  DOZAppendEscapedLogText(out, line.category);
  out += '[';
  DOZAppendEscapedLogText(out, line.messageCode);
  out += "] ";
  DOZAppendEscapedLogText(out, line.message);
  return out;
}

struct DOZScopedLogCapture::State {
  mutable absl::Mutex mu;
  std::vector<DOZLogLine> lines ABSL_GUARDED_BY(mu);
};

DOZScopedLogCapture::DOZScopedLogCapture()
    : state_(std::make_shared<State>()), previousLevel_(DOZLoggerLevelCurrent()) {
  // The sink holds its own reference to the state, so a line delivered on another thread after the
  // capture ends still has somewhere to go.
  std::shared_ptr<State> state = state_;
  previous_ = DOZSetLogSink([state](const DOZLogLine& line) {
    absl::MutexLock lock(&state->mu);
    state->lines.push_back(line);
  });
}

// Restores the sink and the level in force at construction; nested captures must end in reverse
// order for each to restore the right ones.
DOZScopedLogCapture::~DOZScopedLogCapture() {
  DOZSetLogSink(std::move(previous_));
  DOZSetLoggerLevel(previousLevel_);
}

std::vector<DOZLogLine> DOZScopedLogCapture::lines() const {
  absl::MutexLock lock(&state_->mu);
  return state_->lines;
}

// Only the message text of each captured line, in arrival order.
std::vector<std::string> DOZScopedLogCapture::messages() const {
  std::vector<std::string> out;
  for (const DOZLogLine& line : lines()) out.push_back(line.message);
  return out;
}
