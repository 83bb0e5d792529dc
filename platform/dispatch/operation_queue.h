// A queue of operations that starts them in the order added, at most `maxConcurrentOperationCount`
// at a time (one unless raised), and can be suspended: a suspended queue starts nothing new and
// keeps what was added, in order, for when it is resumed. Operations run on a concurrent dispatch
// queue labelled with the queue's name, so currentQueueLabel() inside one is that name.
//
// The measurement library's entry object gates early work with one: made suspended, one wide,
// resumed when the library starts.
#ifndef PLATFORM_DISPATCH_OPERATION_QUEUE_H_
#define PLATFORM_DISPATCH_OPERATION_QUEUE_H_

#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class OperationQueue {
 public:
  // Uses the current runtime.
  explicit OperationQueue(std::string name, QoS qos = QoS::kDefault);
  // Operations not yet started are discarded; running ones finish.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  void addOperation(Work operation);
  // Adds an operation that only hands work on (posts it to a queue) and returns. When the queue
  // would start it at once (not suspended, nothing waiting, room to run), it runs on the calling
  // thread, as one of the queue's operations, before this returns; otherwise it waits its turn as
  // addOperation's do. Either way it runs after every operation added before it: an open gate
  // costs the caller no thread of the queue's to wake.
  void addHandOff(Work operation);
  // Discards the operations not yet started; running ones finish.
  void cancelAllOperations();

  // At least 1; values below are taken as 1.
  void setMaxConcurrentOperationCount(int count);
  int maxConcurrentOperationCount() const;

  void setSuspended(bool suspended);
  bool isSuspended() const;

  // Operations added and not yet finished (waiting or running).
  size_t operationCount() const;
  // Waits until every operation added so far, and any they add, has finished. A queue that stays
  // suspended with operations waiting never gets there. Calling it from one of the queue's own
  // operations would wait for itself: that aborts with a message.
  void waitUntilAllOperationsAreFinished();

  const std::string& name() const;
  const QueuePtr& underlyingQueue() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_OPERATION_QUEUE_H_
