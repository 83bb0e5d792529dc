// The distinct message codes a started library logs while a row runs: its monitor's listener adds
// each (within the range asked for), a row takes them after its work.
#ifndef BENCH_LOGGED_CODES_H_
#define BENCH_LOGGED_CODES_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "measurement/foundation/monitor.h"

namespace bench_support {

class LoggedCodes {
 public:
  // Codes outside [from, to) are not kept.
  explicit LoggedCodes(int64_t from = 0, int64_t to = INT64_MAX) : from_(from), to_(to) {}

  // Listens to the library's monitor (the one installed now) for as long as the process runs.
  void listenTo(const std::shared_ptr<APMMonitor>& monitor) {
    if (monitor == nullptr) return;
    monitor->setListener([this](int64_t, int64_t code, std::string_view,
                                const std::vector<APMLogContext>&) { add(code); });
  }
  void add(int64_t code) {
    if (code < from_ || code >= to_) return;
    absl::MutexLock lock(&mu_);
    codes_.insert(code);
  }
  std::set<int64_t> take() {
    absl::MutexLock lock(&mu_);
    return std::exchange(codes_, {});
  }

 private:
  const int64_t from_;
  const int64_t to_;
  absl::Mutex mu_;
  std::set<int64_t> codes_ ABSL_GUARDED_BY(mu_);
};

}  // namespace bench_support

#endif  // BENCH_LOGGED_CODES_H_
