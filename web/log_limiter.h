// A bound on how much one noisy source may log: the web server's error lines, which a flood of
// connections (each dropped, each reported) would otherwise turn into thousands of lines a minute.
// Up to `perWindow` lines are logged in each window of `window`; past that they are counted, and
// the first line after the window ends is preceded by one saying how many were not shown.
// Thread-safe (libmicrohttpd reports from its connection threads).
#ifndef WEB_LOG_LIMITER_H_
#define WEB_LOG_LIMITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace web {

class LogLimiter {
 public:
  LogLimiter(size_t perWindow, absl::Duration window) : perWindow_(perWindow), window_(window) {}

  // The lines to log now for `line`, said at `now`: none while this window is full.
  std::vector<std::string> admit(absl::Time now, std::string line);

 private:
  const size_t perWindow_;
  const absl::Duration window_;
  absl::Mutex mu_;
  absl::Time windowStart_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  size_t shown_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t suppressed_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace web

#endif  // WEB_LOG_LIMITER_H_
