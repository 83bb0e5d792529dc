#ifndef PLATFORM_DISPATCH_PROCESS_MUTEX_H_
#define PLATFORM_DISPATCH_PROCESS_MUTEX_H_

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"

namespace platform::dispatch {

// The mutex of process-wide state: constant-initialized and never destroyed. Queue threads (and
// any other thread the program leaves running) may still take it while static destructors run at
// exit, so a plain global absl::Mutex would be destroyed under them.
//
//   ABSL_CONST_INIT platform::dispatch::ProcessMutex g_state_mu_holder;
//   ABSL_CONST_INIT absl::Mutex& g_state_mu = g_state_mu_holder.get();
class ProcessMutex {
 public:
  constexpr ProcessMutex() : mu_(absl::kConstInit) {}
  ~ProcessMutex() {}  // leaves mu_ alone on purpose
  ProcessMutex(const ProcessMutex&) = delete;
  ProcessMutex& operator=(const ProcessMutex&) = delete;

  constexpr absl::Mutex& get() { return mu_; }

 private:
  union {
    absl::Mutex mu_;
  };
};

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_PROCESS_MUTEX_H_
