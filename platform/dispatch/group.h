// A group of pieces of work, for "run this when all of those are done" (notify) or for waiting on
// them (wait). Entered once per piece and left when the piece ends.
//
// A Group is a handle: copies share one count. Work given to async() leaves the group when it has
// run, or when it is discarded unrun (its runtime went away), so a wait never hangs on work that
// will not come. Waits behave as Semaphore's do (blocking on the threaded runtime, running the
// manual runtime's work on its owner thread).
#ifndef PLATFORM_DISPATCH_GROUP_H_
#define PLATFORM_DISPATCH_GROUP_H_

#include <memory>
#include <optional>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class Group {
 public:
  Group();

  void enter();
  // Leaving more often than entering is a programming error and aborts.
  void leave();
  // Enters, and runs `work` on `queue`, leaving after it. `label` names the item (queue.h).
  void async(const QueuePtr& queue, Work work, ItemLabel label = ItemLabel::here());
  // Runs `work` on `queue` once the group is empty: now if it is, else when the last piece leaves.
  // Each notify runs once.
  void notify(const QueuePtr& queue, Work work, ItemLabel label = ItemLabel::here());
  // Waits until the group is empty.
  void wait();
  // As wait(), giving up after `timeout`; false when it gave up.
  bool waitFor(Duration timeout);
  // Pieces entered and not yet left.
  long pending() const;

  struct State;

 private:
  bool waitUntilEmpty(std::optional<Duration> timeout);

  std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_GROUP_H_
