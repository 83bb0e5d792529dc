// Run-once guards: the first call runs the work, every other call (on any thread) waits until it
// has finished and then returns. For lazily made shared objects and queues.
//
//   static OnceFlag flag;
//   flag.call([] { ... });
//
// Work that calls its own flag again would wait for itself forever; that aborts with a message.
#ifndef PLATFORM_DISPATCH_ONCE_H_
#define PLATFORM_DISPATCH_ONCE_H_

#include <mutex>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class OnceFlag {
 public:
  constexpr OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

  void call(const Work& work);

 private:
  std::once_flag flag_;
};

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_ONCE_H_
