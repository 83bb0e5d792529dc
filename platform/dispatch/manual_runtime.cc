// Invariants of the tests' runtime (each names the row that fails without it):
// - Nothing runs until the owner drains; then every ready item runs in submission order across
//   all queues, a serial queue's item waiting while its queue is busy
//   (ManualRuntimeTest.RunsNothingUntilDrainedThenEverythingInSubmissionOrder,
//   ManualRuntimeTest.WaitInsideWorkRunsOtherQueuesButNotItsOwn).
// - A sync onto a serial queue runs that queue's earlier items, then the work, inline; other
//   queues' items stay where they are
//   (ManualRuntimeTest.SyncRunsThatQueuesEarlierItemsFirstAndLeavesOthers).
// - Delayed work fires when the manual clock reaches it, in due order with ties in submission
//   order, and ready work runs before the clock moves
//   (Cases/ManualDelayTest.DelayedWorkFiresOnAdvanceInDueOrderAtItsDueTime/*,
//   ManualRuntimeTest.AdvanceRunsReadyWorkFirstAndWorkPostedAtADueTime).
// - A wait that nothing can end aborts with a message after the foreign-wait limit instead of
//   hanging (ManualRuntimeTest.AWaitThatCanNeverEndIsReported); other threads may submit and
//   sync, only the owner runs work
//   (ManualRuntimeTest.OtherThreadsMaySubmitAndSyncButOnlyTheOwnerRunsWork).

// The tests' runtime: one ordered list of ready items across all queues, one ordered map of due
// times, and nothing runs unless the owner thread asks. See runtime.h for the order it keeps.
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <thread>
#include <unordered_set>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "platform/dispatch/queue_internal.h"
#include "platform/dispatch/runtime.h"

namespace platform::dispatch {
namespace {

// The queue whose posted item the owner thread runs, innermost (a sync's work is not one).
thread_local const void* t_posted_item_queue = nullptr;

using internal::CurrentQueueScope;
using internal::DueKey;
using internal::fatal;
using internal::QueueBase;
using internal::runWork;

// A runaway guard: work that keeps posting work would otherwise keep runUntilIdle() going forever.
constexpr size_t kMaxItemsPerRun = 1'000'000;

class ManualQueue;

class ManualCore final : public internal::DueScheduler {
 public:
  explicit ManualCore(std::shared_ptr<ManualClock> clock)
      : clock_(std::move(clock)), owner_(std::this_thread::get_id()) {}

  std::shared_ptr<Clock> dueClock() const override { return clock_; }
  const std::shared_ptr<ManualClock>& manualClock() const { return clock_; }
  bool isOwnerThread() const { return std::this_thread::get_id() == owner_; }

  void checkOwner(const char* what) const {
    if (!isOwnerThread()) {
      fatal(std::string("ManualRuntime::") + what +
            " called from a thread other than the one that created the runtime");
    }
  }

  void submit(std::shared_ptr<ManualQueue> queue, Work work, ItemLabel label) {
    Work dropped;
    {
      absl::MutexLock lock(&mu_);
      if (shut_down_) {
        dropped = std::move(work);
      } else {
        ready_.push_back(Entry{next_seq_++, std::move(queue), std::move(work), label});
        ++activity_;
        activity_cv_.SignalAll();
      }
    }
  }

  internal::DueKey scheduleDue(MonotonicTime due, Work fire) override {
    Work dropped;
    absl::MutexLock lock(&mu_);
    if (shut_down_) {
      dropped = std::move(fire);
      return DueKey{due, 0};
    }
    DueKey key{due, next_seq_++};
    delayed_.emplace(key, std::move(fire));
    ++activity_;
    activity_cv_.SignalAll();
    return key;
  }

  bool cancelDue(const DueKey& key) override {
    std::map<DueKey, Work>::node_type node;
    absl::MutexLock lock(&mu_);
    node = delayed_.extract(key);
    return !node.empty();
  }

  bool runOne();
  size_t runUntilIdle();
  void advance(Duration d);
  bool runUntil(const std::function<bool()>& done, std::optional<Duration> timeout,
                bool moveClock = true);
  // Runs, in order, the items of `queue` submitted before this call, then `work`, all as `queue`.
  void syncSerial(ManualQueue* queue, const Work& work, ItemLabel label);
  // Whether the owner thread runs an item posted to `queue` (innermost, not a sync's work) with
  // no other item of `queue` ready and no sync onto it waiting.
  bool nothingQueuedBehind(const ManualQueue* queue) const;

  size_t pendingCount() const {
    absl::MutexLock lock(&mu_);
    return ready_.size();
  }
  size_t delayedCount() const {
    absl::MutexLock lock(&mu_);
    return delayed_.size();
  }
  void setForeignWaitLimit(Duration limit) {
    absl::MutexLock lock(&mu_);
    foreign_wait_limit_ = limit;
  }
  void wake() {
    absl::MutexLock lock(&mu_);
    ++activity_;
    activity_cv_.SignalAll();
  }
  void shutdown();

 private:
  struct Entry {
    uint64_t seq;
    std::shared_ptr<ManualQueue> queue;
    Work work;
    ItemLabel label;
  };

  // Takes the first ready item that `accept` allows and whose queue is free, and marks its queue
  // busy. `accept` sees the entry under the lock.
  template <typename Accept>
  std::optional<Entry> take(Accept accept);
  void runEntry(Entry& entry);
  // Moves the clock to the earliest due time if it is no later than `limit` and fires everything
  // due then. False when nothing is due by `limit`.
  bool fireNextDue(MonotonicTime limit);
  void moveClockTo(MonotonicTime t);
  std::string describeStuck();

  const std::shared_ptr<ManualClock> clock_;
  const std::thread::id owner_;
  mutable absl::Mutex mu_;
  std::deque<Entry> ready_ ABSL_GUARDED_BY(mu_);
  std::map<DueKey, Work> delayed_ ABSL_GUARDED_BY(mu_);
  uint64_t next_seq_ ABSL_GUARDED_BY(mu_) = 1;
  // Counts submissions and wake-ups, for a wait that waits on other threads.
  uint64_t activity_ ABSL_GUARDED_BY(mu_) = 0;
  absl::CondVar activity_cv_;
  // Serial queues with an item, or a sync onto them, on the owner thread's stack.
  std::unordered_set<const ManualQueue*> busy_ ABSL_GUARDED_BY(mu_);
  // Serial queues a sync on the owner thread waits to run its work on (their earlier items run).
  std::unordered_multiset<const ManualQueue*> sync_waiting_ ABSL_GUARDED_BY(mu_);
  bool shut_down_ ABSL_GUARDED_BY(mu_) = false;
  Duration foreign_wait_limit_ ABSL_GUARDED_BY(mu_) = std::chrono::seconds(10);
};

class ManualQueue final : public QueueBase {
 public:
  ManualQueue(std::shared_ptr<ManualCore> core, std::string label, bool serial, bool main)
      : QueueBase(std::move(label), serial, main), core_(std::move(core)) {}

  void post(Work work, ItemLabel label) override {
    core_->submit(std::static_pointer_cast<ManualQueue>(shared_from_this()), std::move(work),
                  label);
  }

  void runSync(Work work, ItemLabel label) override {
    if (isSerial()) internal::checkNotSyncOntoCurrent(*this);
    if (!core_->isOwnerThread()) {
      syncFromOtherThread(work, label);
    } else if (isSerial()) {
      core_->syncSerial(this, work, label);
    } else {
      CurrentQueueScope scope(this);
      internal::runItem(*this, work, label);
    }
  }

  std::shared_ptr<internal::DueScheduler> dueScheduler() const override { return core_; }

  bool nothingQueuedBehindCurrentItem() const override {
    return isSerial() && core_->nothingQueuedBehind(this);
  }

 private:
  // The owner thread runs the work in its turn; this thread waits for it. The notification fires
  // when the submitted item is destroyed, so a runtime that goes away first does not strand us.
  void syncFromOtherThread(const Work& work, ItemLabel label) {
    struct Notifier {
      explicit Notifier(absl::Notification* n) : done(n) {}
      ~Notifier() { done->Notify(); }
      absl::Notification* done;
    };
    absl::Notification done;
    auto notifier = std::make_shared<Notifier>(&done);
    async([&work, notifier] { work(); }, label);
    notifier.reset();
    done.WaitForNotification();
  }

  const std::shared_ptr<ManualCore> core_;
};

template <typename Accept>
std::optional<ManualCore::Entry> ManualCore::take(Accept accept) {
  absl::MutexLock lock(&mu_);
  for (auto it = ready_.begin(); it != ready_.end(); ++it) {
    ManualQueue* queue = it->queue.get();
    if (!accept(*it)) continue;
    if (queue->isSerial()) {
      if (busy_.contains(queue)) continue;
      busy_.insert(queue);
    }
    Entry entry = std::move(*it);
    ready_.erase(it);
    return entry;
  }
  return std::nullopt;
}

void ManualCore::runEntry(Entry& entry) {
  {
    CurrentQueueScope scope(entry.queue.get());
    const void* outer = t_posted_item_queue;
    t_posted_item_queue = entry.queue.get();
    internal::runItem(*entry.queue, entry.work, entry.label);
    t_posted_item_queue = outer;
    entry.work = nullptr;
  }
  if (entry.queue->isSerial()) {
    absl::MutexLock lock(&mu_);
    busy_.erase(entry.queue.get());
  }
}

bool ManualCore::runOne() {
  checkOwner("runOne");
  std::optional<Entry> entry = take([](const Entry&) { return true; });
  if (!entry) return false;
  runEntry(*entry);
  return true;
}

size_t ManualCore::runUntilIdle() {
  checkOwner("runUntilIdle");
  size_t ran = 0;
  while (runOne()) {
    if (++ran > kMaxItemsPerRun) {
      fatal("ManualRuntime::runUntilIdle ran " + std::to_string(kMaxItemsPerRun) +
            " items and work is still being posted; does some work re-post itself forever?");
    }
  }
  return ran;
}

void ManualCore::moveClockTo(MonotonicTime t) {
  MonotonicTime now = clock_->monotonicNow();
  if (t > now) clock_->advance(t - now);
}

bool ManualCore::fireNextDue(MonotonicTime limit) {
  MonotonicTime due;
  {
    absl::MutexLock lock(&mu_);
    if (delayed_.empty() || delayed_.begin()->first.due > limit) return false;
    due = delayed_.begin()->first.due;
  }
  moveClockTo(due);
  // Everything due by now goes to its queue before any of it runs, in (time, submission) order.
  while (true) {
    std::map<DueKey, Work>::node_type node;
    {
      absl::MutexLock lock(&mu_);
      if (delayed_.empty() || delayed_.begin()->first.due > due) break;
      node = delayed_.extract(delayed_.begin());
    }
    runWork(node.mapped());
  }
  return true;
}

void ManualCore::advance(Duration d) {
  checkOwner("advance");
  runUntilIdle();
  MonotonicTime target = clock_->monotonicNow() + std::max(d, Duration::zero());
  while (fireNextDue(target)) runUntilIdle();
  moveClockTo(target);
}

std::string ManualCore::describeStuck() {
  absl::MutexLock lock(&mu_);
  std::string text = std::to_string(ready_.size()) + " ready item(s)";
  if (!ready_.empty()) {
    text += " waiting for busy queue(s):";
    std::vector<std::string> labels;
    for (const Entry& entry : ready_) {
      if (std::find(labels.begin(), labels.end(), entry.queue->label()) == labels.end()) {
        labels.push_back(entry.queue->label());
      }
    }
    for (const std::string& label : labels) text += " \"" + label + "\"";
  }
  return text;
}

bool ManualCore::runUntil(const std::function<bool()>& done, std::optional<Duration> timeout,
                          bool moveClock) {
  checkOwner("runUntil");
  std::optional<MonotonicTime> deadline;
  if (timeout) deadline = clock_->monotonicNow() + std::max(*timeout, Duration::zero());
  size_t steps = 0;
  while (true) {
    // Taken before anything is looked at, so that work submitted (or a wake-up) from now on ends
    // the wait for other threads below at once.
    uint64_t seen;
    {
      absl::MutexLock lock(&mu_);
      seen = activity_;
    }
    if (done()) return true;
    if (++steps > kMaxItemsPerRun) {
      fatal("a wait on the manual runtime ran " + std::to_string(kMaxItemsPerRun) +
            " steps and its condition is still false");
    }
    if (runOne()) continue;
    if (moveClock && fireNextDue(deadline.value_or(MonotonicTime::max()))) continue;
    if (moveClock && deadline) {
      moveClockTo(*deadline);
      return done();
    }
    // Nothing here can make the condition true; only another thread can.
    bool woke;
    {
      absl::MutexLock lock(&mu_);
      absl::Time give_up = absl::Now() + absl::FromChrono(foreign_wait_limit_);
      while (activity_ == seen) {
        if (activity_cv_.WaitWithDeadline(&mu_, give_up)) break;
      }
      woke = activity_ != seen;
    }
    if (!woke) {
      fatal("a wait on the manual runtime can never end: nothing is due, " + describeStuck() +
            ", and no other thread submitted work or signalled");
    }
  }
}

void ManualCore::syncSerial(ManualQueue* queue, const Work& work, ItemLabel label) {
  uint64_t mark;
  {
    absl::MutexLock lock(&mu_);
    if (shut_down_) return;
    if (busy_.contains(queue))
      fatal("queue \"" + queue->label() + "\" is busy off the current stack");
    mark = next_seq_;
    sync_waiting_.insert(queue);
  }
  while (std::optional<Entry> entry = take(
             [queue, mark](const Entry& e) { return e.queue.get() == queue && e.seq < mark; })) {
    runEntry(*entry);
  }
  {
    absl::MutexLock lock(&mu_);
    sync_waiting_.erase(sync_waiting_.find(queue));
    busy_.insert(queue);
  }
  {
    CurrentQueueScope scope(queue);
    internal::runItem(*queue, work, label);
  }
  absl::MutexLock lock(&mu_);
  busy_.erase(queue);
}

bool ManualCore::nothingQueuedBehind(const ManualQueue* queue) const {
  if (!isOwnerThread() || t_posted_item_queue != queue || internal::innermostQueue() != queue) {
    return false;
  }
  absl::MutexLock lock(&mu_);
  if (sync_waiting_.contains(queue)) return false;
  return std::none_of(ready_.begin(), ready_.end(),
                      [queue](const Entry& e) { return e.queue.get() == queue; });
}

void ManualCore::shutdown() {
  std::deque<Entry> ready;
  std::map<DueKey, Work> delayed;
  {
    absl::MutexLock lock(&mu_);
    shut_down_ = true;
    ready.swap(ready_);
    delayed.swap(delayed_);
  }
  // Destroyed here, outside the lock: their captures may post more work, which is now dropped.
}

}  // namespace

struct ManualRuntime::Impl {
  std::shared_ptr<ManualCore> core;
  QueuePtr main;
  std::array<QueuePtr, internal::kQoSCount> globals;
};

ManualRuntime::ManualRuntime(std::shared_ptr<ManualClock> clock) : impl_(std::make_unique<Impl>()) {
  impl_->core = std::make_shared<ManualCore>(std::move(clock));
  impl_->main = std::make_shared<ManualQueue>(impl_->core, internal::kMainQueueLabel, true, true);
  for (int i = 0; i < internal::kQoSCount; ++i) {
    impl_->globals[i] = std::make_shared<ManualQueue>(
        impl_->core, internal::globalQueueLabel(static_cast<QoS>(i)), false, false);
  }
}

ManualRuntime::~ManualRuntime() { impl_->core->shutdown(); }

QueuePtr ManualRuntime::mainQueue() { return impl_->main; }
QueuePtr ManualRuntime::globalQueue(QoS qos) { return impl_->globals[internal::qosIndex(qos)]; }
QueuePtr ManualRuntime::makeSerialQueue(std::string label, QoS) {
  return std::make_shared<ManualQueue>(impl_->core, std::move(label), true, false);
}
QueuePtr ManualRuntime::makeConcurrentQueue(std::string label, QoS) {
  return std::make_shared<ManualQueue>(impl_->core, std::move(label), false, false);
}
std::shared_ptr<Clock> ManualRuntime::clock() { return impl_->core->manualClock(); }
const std::shared_ptr<ManualClock>& ManualRuntime::manualClock() const {
  return impl_->core->manualClock();
}

bool ManualRuntime::runOne() { return impl_->core->runOne(); }
size_t ManualRuntime::runUntilIdle() { return impl_->core->runUntilIdle(); }
void ManualRuntime::advance(Duration d) { impl_->core->advance(d); }
size_t ManualRuntime::pendingCount() const { return impl_->core->pendingCount(); }
size_t ManualRuntime::delayedCount() const { return impl_->core->delayedCount(); }
bool ManualRuntime::runUntil(const std::function<bool()>& done, std::optional<Duration> timeout) {
  return impl_->core->runUntil(done, timeout);
}
bool ManualRuntime::runUntilOtherThreads(const std::function<bool()>& done) {
  return impl_->core->runUntil(done, std::nullopt, /*moveClock=*/false);
}
void ManualRuntime::setForeignWaitLimit(Duration limit) { impl_->core->setForeignWaitLimit(limit); }
void ManualRuntime::wakeWaiters() { impl_->core->wake(); }
bool ManualRuntime::isOwnerThread() const { return impl_->core->isOwnerThread(); }

}  // namespace platform::dispatch
