// Notifications: named broadcasts within the process, with an optional sender and a user-info
// value. Observers register a block for a name (or every name) and a sender (or any sender), and
// get each matching notification either on the posting thread, during the post, or on a dispatch
// queue of their choice. The real implementation.
//
// Guarantees:
// - Observers are called in the order they were added. One added during a post does not get that
//   notification; one removed during a post (even by an earlier observer) is not called for it.
// - A removed observer never fires: once removeObserver() returns, its block is not called again,
//   not even for deliveries already queued. If the block is running on another thread right then,
//   removeObserver() waits for it to finish, so the block's captures may be released afterwards.
//   (Do not remove an observer while holding something its block waits for.) An observer may
//   remove itself, or others, from inside its block.
// - The center's lock is never held while a block runs, so blocks may post, add and remove.
#ifndef PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_
#define PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"

namespace platform {

struct Notification {
  std::string name;
  // Who posted it, or null. Observers filter on its address; holding it here keeps it alive
  // until queued deliveries have run.
  std::shared_ptr<const void> sender;
  // A dictionary, or null.
  Value userInfo;

  template <typename T>
  std::shared_ptr<const T> senderAs() const {
    return std::static_pointer_cast<const T>(sender);
  }
};

// Identifies one observer for removeObserver(). A default token identifies none.
class ObserverToken {
 public:
  ObserverToken() = default;
  bool isValid() const { return id_ != 0; }
  friend bool operator==(const ObserverToken& a, const ObserverToken& b) { return a.id_ == b.id_; }
  friend bool operator!=(const ObserverToken& a, const ObserverToken& b) { return a.id_ != b.id_; }

 private:
  friend class NotificationCenter;
  explicit ObserverToken(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  // The process-wide center.
  static std::shared_ptr<NotificationCenter> defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Calls `block` for notifications named `name` ("" for every name) posted by `sender` (null for
  // any sender): on `queue` when one is given, else on the posting thread during the post.
  ObserverToken addObserverForName(std::string_view name, const void* sender,
                                   dispatch::QueuePtr queue, Block block);
  // The same, on the posting thread.
  ObserverToken addObserverForName(std::string_view name, const void* sender, Block block);

  // Unknown, default or already removed tokens are ignored.
  void removeObserver(const ObserverToken& token);

  void postNotification(Notification notification);
  void postNotificationName(std::string_view name, std::shared_ptr<const void> sender = nullptr,
                            Value userInfo = {});

 private:
  struct Observer;
  static void deliver(const std::shared_ptr<Observer>& observer, const Notification& notification);

  absl::Mutex mu_;
  std::vector<std::shared_ptr<Observer>> observers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_
