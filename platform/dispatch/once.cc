#include "platform/dispatch/once.h"

#include <algorithm>
#include <vector>

#include "platform/dispatch/queue_internal.h"

namespace platform::dispatch {
namespace {
// The flags whose work runs on this thread right now.
thread_local std::vector<const OnceFlag*> t_running;
}  // namespace

void OnceFlag::call(const Work& work) {
  if (std::find(t_running.begin(), t_running.end(), this) != t_running.end()) {
    internal::fatal("a run-once block called its own OnceFlag again");
  }
  // std::call_once rather than absl::call_once: its waiters are ordered in the sanitizer build too.
  std::call_once(flag_, [this, &work] {
    t_running.push_back(this);
    if (work) work();
    t_running.pop_back();
  });
}

}  // namespace platform::dispatch
