// A bound on how much one noisy source may log: the web server's error lines, which a flood of
// connections (each dropped, each reported) would otherwise turn into thousands of lines a minute.
// Up to `perWindow` lines are logged in each window of `window` (a window starts with the first
// line after a quiet spell); past that they are counted, and the count is logged when the window
// closes ("N more such lines in the last 60 s not shown."), or at flush() when the source stops,
// so the count of a flood's last window is never lost.
//
// Windows are measured on the runtime's monotonic clock; the count's line is said from a timer on
// `queue`. Thread-safe (libmicrohttpd reports from its connection threads).
#ifndef WEB_LOG_LIMITER_H_
#define WEB_LOG_LIMITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"

namespace web {

class LogLimiter {
 public:
  using Sink = std::function<void(const std::string& line)>;

  LogLimiter(size_t perWindow, platform::Duration window, Sink sink,
             platform::dispatch::QueuePtr queue);
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Logs `line` now, or counts it while this window is full.
  void admit(std::string line);
  // Logs the count of the window still open, if any: the source has stopped.
  void flush();

  struct State;

 private:
  std::shared_ptr<State> state_;
  platform::dispatch::Timer timer_;
};

}  // namespace web

#endif  // WEB_LOG_LIMITER_H_
