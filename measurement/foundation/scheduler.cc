#include "measurement/foundation/scheduler.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "measurement/foundation/monitor.h"

namespace {

std::string withBlockID(std::string_view before, std::string_view blockID, std::string_view after) {
  std::string text(before);
  text.append(blockID);
  text.append(after);
  return text;
}

}  // namespace

APMScheduler::APMScheduler(std::string_view workerQueueLabel)
    : workerQueue_(platform::dispatch::makeSerialQueue(std::string(workerQueueLabel),
                                                       platform::dispatch::QoS::kUtility)) {}

void APMScheduler::scheduleOnWorkerQueueBlockID(std::string_view blockID,
                                                std::function<void()> block) {
  if (!block) {
    APMLog(1, 30005,
           withBlockID("Nil block dispatched asynchronously on worker queue. Block ID=", blockID,
                       "."));
    return;
  }
  workerQueue_->async([id = std::string(blockID), block = std::move(block)] {
    try {
      block();
    } catch (...) {
      APMLog(1, 30000, withBlockID("Exception on worker queue. Block ID=", id, ". Exception"),
             APMException::fromCurrentException());
    }
  });
}

void APMScheduler::dispatchSyncOnWorkerQueueBlockID(std::string_view blockID,
                                                    std::function<void()> block) {
  if (!block) {
    APMLog(
        1, 30002,
        withBlockID("Nil block dispatched synchronously on worker queue. Block ID=", blockID, "."));
    return;
  }
  bool completed = false;
  auto wrapper = [&] {
    try {
      block();
      completed = true;
    } catch (...) {
      APMLog(1, 30003,
             withBlockID("Exception on worker queue when processing sync block. Block ID=", blockID,
                         ". Exception"),
             APMException::fromCurrentException());
    }
  };
  if (workerQueue_->isCurrent()) {
    wrapper();
  } else {
    workerQueue_->sync(wrapper);
  }
  if (!completed) {
    APMLog(4, 30004, withBlockID("Synchronous task failed. Block ID=", blockID, ""));
  }
}

bool APMScheduler::checkOnBackgroundThreadWithMethodName(std::string_view methodName) {
  if (!platform::dispatch::isMainThread()) return true;
  std::string_view name = methodName.empty() ? "<empty method name>" : methodName;
  APMLog(1, 30001, withBlockID("Method ", name, " should execute on background thread"));
  return false;
}
