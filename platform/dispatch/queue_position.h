// Where the calling code stands on a serial queue.
#ifndef PLATFORM_DISPATCH_QUEUE_POSITION_H_
#define PLATFORM_DISPATCH_QUEUE_POSITION_H_

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

// True when the calling code runs an item posted to the serial queue `queue` (not a sync onto it,
// nor the work of another queue inside one) and nothing waits on the queue behind that item, no
// item and no sync: work posted now would be the queue's next. False whenever the runtime cannot
// tell. Work posted by another thread may follow at once: the answer is that of the moment asked.
bool nothingQueuedBehindCurrentItem(const Queue& queue);

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_QUEUE_POSITION_H_
