/*
 * Keeps observers in a list guarded by the center's mutex. A post copies the matching observers
 * under that mutex, then calls each block outside it, either directly or through the observer's
 * queue. Each Observer carries its own mutex, a removed flag and a count of running calls;
 * deliver() checks and updates them so that removeObserver() can stop pending deliveries and wait
 * for calls on other threads. The thread-local t_running stack tells removal which calls enclose
 * the removing thread, so removal from inside a block does not wait on itself.
 */
#include "platform/foundation/notification_center.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace platform {
namespace {

// Ids are unique across centers, so a token never removes another center's observer.
std::atomic<uint64_t> g_next_id{1};

}  // namespace

struct NotificationCenter::Observer {
  uint64_t id = 0;
  std::string name;
  // Compared by address only; the shown code never dereferences it.
  const void* sender = nullptr;
  dispatch::QueuePtr queue;
  Block block;

  absl::Mutex mu;
  bool removed ABSL_GUARDED_BY(mu) = false;
  // Calls of `block` in progress, on any thread.
  int running ABSL_GUARDED_BY(mu) = 0;
  // Signalled when a call ends.
  absl::CondVar idle;

  bool matches(const Notification& n) const {
    return (name.empty() || name == n.name) && (sender == nullptr || sender == n.sender.get());
  }
};

namespace {

// The observers whose blocks the calling thread is inside of (nested when a block posts).
thread_local std::vector<const void*> t_running;

}  // namespace

std::shared_ptr<NotificationCenter> NotificationCenter::defaultCenter() {
  static auto* center =
      new std::shared_ptr<NotificationCenter>(std::make_shared<NotificationCenter>());
  return *center;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserverForName(std::string_view name, const void* sender,
                                                     dispatch::QueuePtr queue, Block block) {
  auto observer = std::make_shared<Observer>();
  // Starting at 1 keeps 0 for the default token; relaxed order is enough because only uniqueness
  // is needed.
  observer->id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  observer->name = std::string(name);
  observer->sender = sender;
  observer->queue = std::move(queue);
  observer->block = std::move(block);
  absl::MutexLock lock(&mu_);
  // Appending keeps the add order that posts deliver in.
  observers_.push_back(observer);
  return ObserverToken(observer->id);
}

ObserverToken NotificationCenter::addObserverForName(std::string_view name, const void* sender,
                                                     Block block) {
  return addObserverForName(name, sender, nullptr, std::move(block));
}

void NotificationCenter::removeObserver(const ObserverToken& token) {
  if (!token.isValid()) return;
  std::shared_ptr<Observer> observer;
  {
    absl::MutexLock lock(&mu_);
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [&](const auto& o) { return o->id == token.id_; });
    if (it == observers_.end()) return;
    // Erased under mu_, so later posts skip it; posts that already copied it are stopped by
    // `removed`.
    observer = std::move(*it);
    observers_.erase(it);
  }
  // Calls of this block that enclose us on this thread cannot finish before we return; wait for
  // the others.
  const int own = static_cast<int>(std::count(t_running.begin(), t_running.end(), observer.get()));
  absl::MutexLock lock(&observer->mu);
  // An observer removing itself from its own block has running 1 and own 1, so it does not wait;
  // without `own` it would wait forever.
  observer->removed = true;
  while (observer->running > own) observer->idle.Wait(&observer->mu);
}

void NotificationCenter::postNotification(Notification notification) {
  std::vector<std::shared_ptr<Observer>> targets;
  {
    absl::MutexLock lock(&mu_);
    for (const auto& observer : observers_) {
      if (observer->matches(notification)) targets.push_back(observer);
    }
  }
  if (targets.empty()) return;
  // One shared copy serves every queued task and keeps the sender alive until the last of them has
  // run.
  auto shared = std::make_shared<const Notification>(std::move(notification));
  for (const auto& observer : targets) {
    if (observer->queue) {
      observer->queue->async([observer, shared] { deliver(observer, *shared); });
    } else {
      deliver(observer, *shared);
    }
  }
}

void NotificationCenter::postNotificationName(std::string_view name,
                                              std::shared_ptr<const void> sender, Value userInfo) {
  postNotification(Notification{std::string(name), std::move(sender), std::move(userInfo)});
}

void NotificationCenter::deliver(const std::shared_ptr<Observer>& observer,
                                 const Notification& notification) {
  {
    absl::MutexLock lock(&observer->mu);
    // The flag check and the increment share one critical section. removeObserver therefore either
    // sees this call counted and waits for it, or sets `removed` first, in which case this call
    // returns.
    if (observer->removed) return;
    ++observer->running;
  }
  struct Finish {
    Observer* observer;
    // As a destructor, this drops the count, pops t_running and wakes waiters even when the block
    // throws.
    ~Finish() {
      t_running.pop_back();
      absl::MutexLock lock(&observer->mu);
      --observer->running;
      observer->idle.SignalAll();
    }
  };
  t_running.push_back(observer.get());
  Finish finish{observer.get()};
  observer->block(notification);
}

}  // namespace platform
