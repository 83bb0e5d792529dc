// Invariants of the app's runtime (each names the row that fails without it):
// - A serial queue runs one item or sync at a time, and each sender's items and syncs in the order
//   that sender made them; a sync finds every item its sender queued before it done
//   (ThreadedRuntimeTest.SerialQueueRunsItemsAndSyncsOneAtATimeInEachSendersOrder,
//   ThreadedRuntimeTest.SyncWaitsForEarlierItemsAndRunsAsTheQueue).
// - A sync onto a serial queue already on the caller's chain, directly or through nested syncs,
//   aborts naming the queue instead of deadlocking
//   (ThreadedRuntimeTest.NestedSyncKnowsEveryQueueOnTheChain,
//   ThreadedRuntimeTest.SyncOntoACurrentQueueIsReported).
// - Delayed work never runs before its time on the runtime's clock, and runs in due order
//   (ThreadedRuntimeTest.DelayedWorkNeverRunsEarlyOnTheRealClock,
//   ThreadedRuntimeClockTest.DelayedWorkRunsInDueOrder).
// - An item knows that nothing waits behind it only as its queue's last, with no item or sync
//   queued since, and not inside a sync onto another queue
//   (ThreadedRuntimeTest.AnItemKnowsWhetherAnythingWaitsBehindIt).
// - Destroying the runtime discards work not started, waits for running work and joins every
//   thread, even when its last owner is one of its own threads
//   (ThreadedRuntimeLifetimeTest.DestructionDiscardsWaitingWorkAndWaitsForRunningWork,
//   ThreadedRuntimeLifetimeTest.TheLastOwnerMayBeOneOfItsOwnThreads).

// The app's runtime. Serial queues take turns on the shared pool: a queue with work has exactly one
// "drain" task in the pool (or, for the main queue, a drain request to the main loop) that runs its
// items in order. A sync onto a serial queue waits for its turn in the queue's FIFO and then runs
// the work on the calling thread, as the queue's owner for that moment.
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "platform/dispatch/queue_internal.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/thread_pool.h"

namespace platform::dispatch {
namespace {

using internal::CurrentQueueScope;
using internal::DueKey;
using internal::fatal;
using internal::QueueBase;
using internal::runWork;

constexpr size_t kMaxPoolThreads = 64;
// Items a serial queue runs before it lets other tasks of the pool have a turn.
constexpr size_t kDrainBatch = 256;
// With a clock other than the system's, time is not tied to the condition variable's own, so the
// timer thread looks again this often.
constexpr Duration kForeignClockPoll = std::chrono::milliseconds(2);

class ThreadedSerialQueue;

class ThreadedCore final : public internal::DueScheduler {
 public:
  explicit ThreadedCore(std::shared_ptr<Clock> clock)
      : clock_(std::move(clock)),
        system_clock_(clock_ == Clock::system()),
        pool_(kMaxPoolThreads),
        timer_thread_([this] { timerLoop(); }) {}

  ~ThreadedCore() override { shutdown(); }

  std::shared_ptr<Clock> dueClock() const override { return clock_; }
  internal::ThreadPool& pool() { return pool_; }

  DueKey scheduleDue(MonotonicTime due, Work fire) override {
    Work dropped;
    absl::MutexLock lock(&timer_mu_);
    if (timers_stopped_) {
      dropped = std::move(fire);
      return DueKey{due, 0};
    }
    DueKey key{due, next_timer_seq_++};
    bool earliest = delayed_.empty() || key < delayed_.begin()->first;
    delayed_.emplace(key, std::move(fire));
    if (earliest) timer_cv_.Signal();
    return key;
  }

  bool cancelDue(const DueKey& key) override {
    std::map<DueKey, Work>::node_type node;
    absl::MutexLock lock(&timer_mu_);
    node = delayed_.extract(key);
    return !node.empty();
  }

  bool onOwnThread() const {
    return pool_.isPoolThread() || std::this_thread::get_id() == timer_thread_.get_id();
  }

  // Adds a serial queue to those shut down with the runtime. False once the runtime is going.
  bool registerQueue(const std::shared_ptr<ThreadedSerialQueue>& queue);

  void requestMainDrain() {
    absl::MutexLock lock(&main_mu_);
    main_drain_requested_ = true;
    main_cv_.Signal();
  }
  void runMainLoop(ThreadedSerialQueue& main);
  void stopMainLoop() {
    absl::MutexLock lock(&main_mu_);
    stop_requested_ = true;
    main_cv_.Signal();
  }

  void shutdown();

 private:
  void timerLoop();

  const std::shared_ptr<Clock> clock_;
  const bool system_clock_;
  internal::ThreadPool pool_;

  absl::Mutex timer_mu_;
  absl::CondVar timer_cv_;
  std::map<DueKey, Work> delayed_ ABSL_GUARDED_BY(timer_mu_);
  uint64_t next_timer_seq_ ABSL_GUARDED_BY(timer_mu_) = 1;
  bool timers_stopped_ ABSL_GUARDED_BY(timer_mu_) = false;

  absl::Mutex main_mu_;
  absl::CondVar main_cv_;
  bool main_drain_requested_ ABSL_GUARDED_BY(main_mu_) = false;
  bool stop_requested_ ABSL_GUARDED_BY(main_mu_) = false;
  bool main_loop_running_ ABSL_GUARDED_BY(main_mu_) = false;

  absl::Mutex registry_mu_;
  std::vector<std::weak_ptr<ThreadedSerialQueue>> queues_ ABSL_GUARDED_BY(registry_mu_);
  size_t prune_at_ ABSL_GUARDED_BY(registry_mu_) = 16;
  bool shutting_down_ ABSL_GUARDED_BY(registry_mu_) = false;

  // Last: it starts running timerLoop() as soon as it is made.
  std::thread timer_thread_;
};

class ThreadedSerialQueue final : public QueueBase {
 public:
  ThreadedSerialQueue(std::shared_ptr<ThreadedCore> core, std::string label, QoS qos, bool main)
      : QueueBase(std::move(label), true, main), core_(std::move(core)), qos_(qos) {}

  void post(Work work, ItemLabel label) override {
    Work dropped;
    {
      absl::MutexLock lock(&mu_);
      if (dead_) {
        dropped = std::move(work);
        return;
      }
      items_.push_back(Item{std::move(work), nullptr, label});
      if (busy_) return;  // the holder of the queue (a drain, a sync) runs it
      busy_ = true;
    }
    // Outside the lock: the woken thread's first step is to take it, and it would otherwise
    // find it still held. Only the one who set busy_ schedules, so nothing else can.
    scheduleDrain();
  }

  void runSync(Work work, ItemLabel label) override {
    internal::checkNotSyncOntoCurrent(*this);
    std::shared_ptr<SyncTurn> turn;
    {
      absl::MutexLock lock(&mu_);
      if (dead_) return;
      if (!busy_) {
        busy_ = true;  // idle: the caller owns the queue at once
      } else {
        turn = std::make_shared<SyncTurn>();
        items_.push_back(Item{nullptr, turn, label});
      }
    }
    if (turn) {
      internal::ThreadPool::wakeForHandOffs();
      absl::MutexLock lock(&turn->mu);
      while (!turn->decided) turn->changed.Wait(&turn->mu);
      if (turn->cancelled) return;
    }
    {
      CurrentQueueScope scope(this);
      internal::runItem(*this, work, label);
    }
    absl::MutexLock lock(&mu_);
    handOnLocked();
  }

  std::shared_ptr<internal::DueScheduler> dueScheduler() const override { return core_; }

  // The last item of the batch its drain took when the batch was all the queue held, run by the
  // drain itself (a sync onto another queue inside it is not), with nothing queued since: no item
  // and no sync waiting (a sync waits as an item).
  bool nothingQueuedBehindCurrentItem() const override {
    if (internal::innermostQueue() != this || !internal::ThreadPool::runsLastItemOf(this)) {
      return false;
    }
    absl::MutexLock lock(&mu_);
    return items_.empty();
  }

  // Runs up to `max_items` items, then hands the queue on. Called by the pool or the main loop
  // while this queue is busy on their behalf. Items are taken in batches, so that senders and the
  // drain meet at the lock once per batch rather than once per item.
  void drain(size_t max_items) {
    std::deque<Item> batch;
    size_t ran = 0;
    // The item observer's last reading: every item this drain runs follows the one before on this
    // thread with only the drain's own steps between.
    internal::ItemReading reading;
    while (true) {
      bool again = false;
      // Whether the batch is all the queue holds as it is taken: its last item then hands work
      // on as the queue's last (ThreadPool::submitHandOff). Items queued later do not change it:
      // they are the next batch, and the hand-offs are woken before it runs.
      bool whole = false;
      {
        absl::MutexLock lock(&mu_);
        if (dead_ || items_.empty()) {
          busy_ = false;
          return;
        }
        again = ran >= max_items;
        if (!again) {
          size_t take = std::min(max_items - ran, items_.size());
          whole = take == items_.size();
          if (whole) {
            batch.swap(items_);
          } else {
            std::move(items_.begin(), items_.begin() + take, std::back_inserter(batch));
            items_.erase(items_.begin(), items_.begin() + take);
          }
        }
      }
      if (again) {
        // Still busy: another turn of the pool, asked for outside the lock.
        scheduleDrain();
        return;
      }
      // More items came after the batch whose last item handed work on: this thread is not done
      // yet, and what it handed on gets a thread of its own before any of them runs.
      internal::ThreadPool::wakeForHandOffs();
      for (; !batch.empty(); batch.pop_front(), ++ran) {
        Item& item = batch.front();
        if (item.turn) {
          grantTurn(batch);
          return;
        }
        // Work not started when the runtime went away is discarded (with the rest of the batch).
        if (dead_flag_.load(std::memory_order_acquire)) {
          batch.clear();
          break;
        }
        CurrentQueueScope scope(this);
        internal::ThreadPool::LastItemScope last(whole && batch.size() == 1 ? this : nullptr);
        internal::runItem(*this, item.work, item.label, &reading);
        item.work = nullptr;
      }
    }
  }

  void shutdown() {
    std::deque<Item> items;
    {
      absl::MutexLock lock(&mu_);
      dead_ = true;
      dead_flag_.store(true, std::memory_order_release);
      items.swap(items_);
    }
    for (Item& item : items) {
      if (!item.turn) continue;
      absl::MutexLock lock(&item.turn->mu);
      item.turn->cancelled = true;
      item.turn->decided = true;
      item.turn->changed.Signal();
    }
  }

 private:
  // A sync waiting in the FIFO for the queue to reach it.
  struct SyncTurn {
    absl::Mutex mu;
    absl::CondVar changed;
    bool decided ABSL_GUARDED_BY(mu) = false;
    bool cancelled ABSL_GUARDED_BY(mu) = false;
  };
  struct Item {
    Work work;
    std::shared_ptr<SyncTurn> turn;  // a sync's place in the FIFO (then no work)
    ItemLabel label;
  };

  // Called by whoever set busy_ (and so holds the queue) with items waiting, lock held or not.
  void scheduleDrain() {
    if (isMain()) {
      core_->requestMainDrain();
    } else {
      auto self = std::static_pointer_cast<ThreadedSerialQueue>(shared_from_this());
      core_->pool().submitHandOff(qos_, [self] { self->drain(kDrainBatch); });
    }
  }

  // `batch` starts with a sync's turn: the rest of the batch goes back ahead of anything posted
  // since, and the queue passes, still busy, to the waiting sync, which hands it on when done.
  void grantTurn(std::deque<Item>& batch) {
    std::shared_ptr<SyncTurn> turn = std::move(batch.front().turn);
    batch.pop_front();
    {
      absl::MutexLock lock(&mu_);
      while (!batch.empty()) {
        items_.push_front(std::move(batch.back()));
        batch.pop_back();
      }
    }
    absl::MutexLock lock(&turn->mu);
    turn->decided = true;
    turn->changed.Signal();
  }

  void handOnLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!dead_ && !items_.empty()) {
      scheduleDrain();
    } else {
      busy_ = false;
    }
  }

  const std::shared_ptr<ThreadedCore> core_;
  const QoS qos_;
  mutable absl::Mutex mu_;
  std::deque<Item> items_ ABSL_GUARDED_BY(mu_);
  // Someone (a drain, the main loop or a sync) holds the queue; while items wait it is always set.
  bool busy_ ABSL_GUARDED_BY(mu_) = false;
  bool dead_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<bool> dead_flag_{false};  // dead_, for a drain between two items of a batch
};

class ThreadedConcurrentQueue final : public QueueBase {
 public:
  ThreadedConcurrentQueue(std::shared_ptr<ThreadedCore> core, std::string label, QoS qos)
      : QueueBase(std::move(label), false, false), core_(std::move(core)), qos_(qos) {}

  void post(Work work, ItemLabel label) override {
    core_->pool().submit(qos_, [self = shared_from_this(), work = std::move(work), label] {
      CurrentQueueScope scope(self.get());
      internal::runItem(*self, work, label);
    });
  }

  void runSync(Work work, ItemLabel label) override {
    CurrentQueueScope scope(this);
    internal::runItem(*this, work, label);
  }

  std::shared_ptr<internal::DueScheduler> dueScheduler() const override { return core_; }

 private:
  const std::shared_ptr<ThreadedCore> core_;
  const QoS qos_;
};

bool ThreadedCore::registerQueue(const std::shared_ptr<ThreadedSerialQueue>& queue) {
  absl::MutexLock lock(&registry_mu_);
  if (shutting_down_) return false;
  if (queues_.size() >= prune_at_) {
    std::erase_if(queues_, [](const auto& weak) { return weak.expired(); });
    prune_at_ = std::max<size_t>(16, queues_.size() * 2);
  }
  queues_.push_back(queue);
  return true;
}

void ThreadedCore::timerLoop() {
  absl::MutexLock lock(&timer_mu_);
  while (!timers_stopped_) {
    if (delayed_.empty()) {
      timer_cv_.Wait(&timer_mu_);
      continue;
    }
    MonotonicTime now = clock_->monotonicNow();
    MonotonicTime due = delayed_.begin()->first.due;
    if (due > now) {
      Duration wait = due - now;
      if (!system_clock_) wait = std::min(wait, kForeignClockPoll);
      timer_cv_.WaitWithTimeout(&timer_mu_, absl::FromChrono(wait));
      continue;
    }
    std::map<DueKey, Work>::node_type node = delayed_.extract(delayed_.begin());
    timer_mu_.Unlock();
    runWork(node.mapped());
    node = {};
    timer_mu_.Lock();
  }
}

void ThreadedCore::runMainLoop(ThreadedSerialQueue& main) {
  {
    absl::MutexLock lock(&main_mu_);
    if (main_loop_running_) fatal("runMainLoop() called while the main loop is already running");
    main_loop_running_ = true;
  }
  internal::MainLoopScope scope;
  while (true) {
    {
      absl::MutexLock lock(&main_mu_);
      while (!stop_requested_ && !main_drain_requested_) main_cv_.Wait(&main_mu_);
      if (stop_requested_) {
        stop_requested_ = false;
        main_loop_running_ = false;
        return;
      }
      main_drain_requested_ = false;
    }
    main.drain(1);
  }
}

void ThreadedCore::shutdown() {
  std::vector<std::weak_ptr<ThreadedSerialQueue>> queues;
  {
    absl::MutexLock lock(&registry_mu_);
    if (shutting_down_) return;
    shutting_down_ = true;
    queues.swap(queues_);
  }
  // Queues first: from here on no item that has not started will start, whatever the work
  // destroyed below does.
  for (const auto& weak : queues) {
    if (auto queue = weak.lock()) queue->shutdown();
  }
  std::map<DueKey, Work> delayed;
  {
    absl::MutexLock lock(&timer_mu_);
    timers_stopped_ = true;
    delayed.swap(delayed_);
    timer_cv_.SignalAll();
  }
  timer_thread_.join();
  delayed.clear();
  pool_.stop();
  stopMainLoop();
}

}  // namespace

struct ThreadedRuntime::Impl {
  std::shared_ptr<ThreadedCore> core;
  std::shared_ptr<ThreadedSerialQueue> main;
  std::array<QueuePtr, internal::kQoSCount> globals;

  std::shared_ptr<ThreadedSerialQueue> makeSerial(std::string label, QoS qos, bool is_main) {
    auto queue = std::make_shared<ThreadedSerialQueue>(core, std::move(label), qos, is_main);
    if (!core->registerQueue(queue)) queue->shutdown();
    return queue;
  }
};

ThreadedRuntime::ThreadedRuntime(std::shared_ptr<Clock> clock) : impl_(std::make_unique<Impl>()) {
  impl_->core = std::make_shared<ThreadedCore>(std::move(clock));
  impl_->main = impl_->makeSerial(internal::kMainQueueLabel, QoS::kUserInteractive, true);
  for (int i = 0; i < internal::kQoSCount; ++i) {
    auto qos = static_cast<QoS>(i);
    impl_->globals[i] = std::make_shared<ThreadedConcurrentQueue>(
        impl_->core, internal::globalQueueLabel(qos), qos);
  }
}

ThreadedRuntime::~ThreadedRuntime() {
  if (impl_->core->onOwnThread()) {
    // The last owner let go inside work this runtime runs (work that looked up the current
    // runtime held it for a moment while everyone else dropped it). Joining here would wait for
    // this very thread: another one stops the runtime once this work has returned.
    std::thread([core = impl_->core] { core->shutdown(); }).detach();
    return;
  }
  impl_->core->shutdown();
}

QueuePtr ThreadedRuntime::mainQueue() { return impl_->main; }
QueuePtr ThreadedRuntime::globalQueue(QoS qos) { return impl_->globals[internal::qosIndex(qos)]; }
QueuePtr ThreadedRuntime::makeSerialQueue(std::string label, QoS qos) {
  return impl_->makeSerial(std::move(label), qos, false);
}
QueuePtr ThreadedRuntime::makeConcurrentQueue(std::string label, QoS qos) {
  return std::make_shared<ThreadedConcurrentQueue>(impl_->core, std::move(label), qos);
}
std::shared_ptr<Clock> ThreadedRuntime::clock() { return impl_->core->dueClock(); }

void ThreadedRuntime::runMainLoop() { impl_->core->runMainLoop(*impl_->main); }
void ThreadedRuntime::stopMainLoop() { impl_->core->stopMainLoop(); }

}  // namespace platform::dispatch
