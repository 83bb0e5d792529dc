#include "web/log_limiter.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace web {

std::vector<std::string> LogLimiter::admit(absl::Time now, std::string line) {
  std::vector<std::string> out;
  absl::MutexLock lock(&mu_);
  if (windowStart_ == absl::InfinitePast() || now - windowStart_ >= window_ || now < windowStart_) {
    if (suppressed_ > 0) {
      out.push_back(absl::StrCat(suppressed_, " more such ", suppressed_ == 1 ? "line" : "lines",
                                 " in the last ", absl::FormatDuration(now - windowStart_),
                                 " not shown."));
    }
    windowStart_ = now;
    shown_ = 0;
    suppressed_ = 0;
  }
  if (shown_ < perWindow_) {
    ++shown_;
    out.push_back(std::move(line));
  } else {
    ++suppressed_;
  }
  return out;
}

}  // namespace web
