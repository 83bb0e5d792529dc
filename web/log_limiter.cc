#include "web/log_limiter.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/runtime.h"

namespace web {

struct LogLimiter::State {
  size_t perWindow;
  platform::Duration window;
  Sink sink;
  std::shared_ptr<platform::Clock> clock;
  absl::Mutex mu;
  std::optional<platform::MonotonicTime> windowStart ABSL_GUARDED_BY(mu);
  size_t shown ABSL_GUARDED_BY(mu) = 0;
  uint64_t suppressed ABSL_GUARDED_BY(mu) = 0;

  // Closes the window: the line that says how many were not shown, if any.
  std::optional<std::string> close() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::optional<std::string> line;
    if (suppressed > 0 && windowStart) {
      // Whole seconds: the window's length when its timer closes it, less at a flush.
      const auto seconds =
          std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(
                                   std::min(window, clock->monotonicNow() - *windowStart))
                                   .count());
      line = absl::StrCat(suppressed, " more such ", suppressed == 1 ? "line" : "lines",
                          " in the last ", seconds, " s not shown.");
    }
    windowStart.reset();
    shown = 0;
    suppressed = 0;
    return line;
  }
};

LogLimiter::LogLimiter(size_t perWindow, platform::Duration window, Sink sink,
                       platform::dispatch::QueuePtr queue)
    : state_(std::make_shared<State>()), timer_(std::move(queue)) {
  state_->perWindow = perWindow;
  state_->window = window;
  state_->sink = std::move(sink);
  state_->clock = platform::dispatch::runtimeClock();
  std::weak_ptr<State> weak = state_;
  timer_.setHandler([weak] {
    auto state = weak.lock();
    if (!state) return;
    std::optional<std::string> line;
    {
      absl::MutexLock lock(&state->mu);
      line = state->close();
    }
    if (line) state->sink(*line);
  });
}

void LogLimiter::admit(std::string line) {
  std::optional<std::string> count;
  bool show = false;
  {
    absl::MutexLock lock(&state_->mu);
    const platform::MonotonicTime now = state_->clock->monotonicNow();
    // A window that ended without its timer (its queue busy) is closed here, count first.
    if (state_->windowStart && now - *state_->windowStart >= state_->window) {
      count = state_->close();
    }
    if (!state_->windowStart) {
      state_->windowStart = now;
      // The window's end says the count, whether or not another line comes.
      timer_.scheduleOnce(state_->window);
    }
    if (state_->shown < state_->perWindow) {
      ++state_->shown;
      show = true;
    } else {
      ++state_->suppressed;
    }
  }
  if (count) state_->sink(*count);
  if (show) state_->sink(line);
}

void LogLimiter::flush() {
  timer_.cancel();
  std::optional<std::string> line;
  {
    absl::MutexLock lock(&state_->mu);
    line = state_->close();
  }
  if (line) state_->sink(*line);
}

}  // namespace web
