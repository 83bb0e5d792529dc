// Invariants of items, their labels and the item observer (each names the row that fails without
// it):
// - Every road onto a queue (async, sync, asyncAfter, a timer, a group's work and notification) is
//   told to the observer once, after the item returned, on the thread that ran it, labelled by the
//   line that queued it (its path from the tree's root) unless the caller named it, and timed by
//   that thread's own processor clock
//   (ItemObserverTest.EveryRoadOntoAQueueIsToldOnceWithWhereItWasQueued,
//   ItemObserverTest.EveryRoadIsToldOnTheThreadedRuntimeWithItsThreadsProcessorTime).
// - A name given from inside an item (nameCurrentItem) replaces its label and stays with the
//   innermost item; an item run inside another (a sync) is told first and on its own, its time
//   also part of the outer one's
//   (ItemObserverTest.AnItemNamedByItsWorkAndAnItemInsideAnotherAreToldApart).
// - An observer of one queue's label is told of that queue's items alone, and the others' pay no
//   clock read (ItemObserverTest.AnObserverOfOneQueueIsToldOfItsItemsAlone); a removed observer is
//   told nothing, and naming without one is harmless
//   (ItemObserverTest.ARemovedObserverIsToldNothing).
#include "platform/dispatch/queue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/dispatch/queue_internal.h"
#include "platform/dispatch/queue_position.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/thread_pool.h"

namespace platform::dispatch {
namespace internal {
namespace {

thread_local const CurrentQueueScope* t_innermost = nullptr;
thread_local bool t_in_main_loop = false;

#ifdef NDEBUG
// Debian builds Abseil without NDEBUG, which leaves its debug-only lock-order graph on in every
// program: each lock and unlock then looks the mutex up in one process-wide graph behind a spin
// lock, a sixth of the processor time of one logged event. An optimised build runs Abseil's locks
// as Abseil's own optimised build does; debug builds (every test) keep the lock-order checks.
[[gnu::constructor(101)]] void LockOrderGraphOffWhenOptimised() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}
#endif

}  // namespace

std::atomic<bool> g_items_observed{false};

namespace {

ABSL_CONST_INIT ProcessMutex g_item_observer_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_item_observer_mu = g_item_observer_mu_holder.get();
struct Observing {
  ItemObserver observer;
  std::string queue;  // empty: every queue
};
// The observer now, read without a lock: items run on many threads at once, and a lock here
// would make them meet. Every observer set is kept for the life of the process (a few, set by
// tests and benchmarks), so an item that read one may still call it after it was replaced.
std::atomic<const Observing*> g_observing{nullptr};
std::vector<std::unique_ptr<const Observing>>& observersSet()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_item_observer_mu) {
  static auto* set = new std::vector<std::unique_ptr<const Observing>>();
  return *set;
}

// The observed items running on this thread, innermost first.
struct RunningItem {
  RunningItem* outer = nullptr;
  bool named = false;
  std::string name;
};
thread_local RunningItem* t_running_item = nullptr;

// The path of the source tree's root as this build spells it: what precedes this file's own path.
std::string_view sourceRoot() {
  static const std::string_view root = [] {
    constexpr std::string_view kThisFile = "platform/dispatch/queue.cc";
    std::string_view here = __builtin_FILE();
    return here.ends_with(kThisFile) ? here.substr(0, here.size() - kThisFile.size())
                                     : std::string_view();
  }();
  return root;
}

}  // namespace

void nameRunningItem(std::string_view name) {
  if (t_running_item == nullptr) return;
  t_running_item->named = true;
  t_running_item->name.assign(name);
}

void runObservedItem(const QueueBase& queue, const Work& work, ItemLabel label,
                     ItemReading* chain) noexcept {
  const Observing* observing = g_observing.load(std::memory_order_acquire);
  if (!observing || (!observing->queue.empty() && observing->queue != queue.label())) {
    if (chain != nullptr) chain->taken = false;
    runWork(work);
    return;
  }
  const std::shared_ptr<Clock> clock = queue.dueScheduler()->dueClock();
  RunningItem item;
  item.outer = t_running_item;
  t_running_item = &item;
  // The processor clock is a system call: the end reading of the item before in the same batch
  // serves as this one's start.
  const Duration start = chain != nullptr && chain->taken ? chain->cpu : clock->threadCpuTime();
  runWork(work);
  const Duration end = clock->threadCpuTime();
  if (chain != nullptr) *chain = ItemReading{true, end};
  const Duration cpu = end - start;
  t_running_item = item.outer;
  const std::string text = item.named ? std::move(item.name) : label.text();
  observing->observer(ItemRun{queue.label(), text, cpu});
}

QueueBase::QueueBase(std::string label, bool serial, bool main)
    : label_(std::move(label)), serial_(serial), main_(main) {}

bool QueueBase::isCurrent() const { return onQueue(this); }

void QueueBase::postAfter(Duration delay, Work work, ItemLabel label) {
  std::shared_ptr<DueScheduler> scheduler = dueScheduler();
  if (delay < Duration::zero()) delay = Duration::zero();
  MonotonicTime due = scheduler->dueClock()->monotonicNow() + delay;
  scheduler->scheduleDue(due, [self = shared_from_this(), work = std::move(work), label]() {
    self->async(work, label);
  });
}

CurrentQueueScope::CurrentQueueScope(const QueueBase* queue) : queue_(queue), outer_(t_innermost) {
  t_innermost = this;
}

CurrentQueueScope::~CurrentQueueScope() { t_innermost = outer_; }

const QueueBase* innermostQueue() { return t_innermost ? t_innermost->queue_ : nullptr; }

bool onQueue(const QueueBase* queue) {
  for (const CurrentQueueScope* s = t_innermost; s != nullptr; s = s->outer_) {
    if (s->queue_ == queue) return true;
  }
  return false;
}

bool onMainQueue() {
  for (const CurrentQueueScope* s = t_innermost; s != nullptr; s = s->outer_) {
    if (s->queue_->isMain()) return true;
  }
  return false;
}

MainLoopScope::MainLoopScope() : outer_(t_in_main_loop) { t_in_main_loop = true; }
MainLoopScope::~MainLoopScope() { t_in_main_loop = outer_; }
bool inMainLoop() { return t_in_main_loop; }

std::string globalQueueLabel(QoS qos) {
  switch (qos) {
    case QoS::kUserInteractive:
      return "global.userInteractive";
    case QoS::kUserInitiated:
      return "global.userInitiated";
    case QoS::kDefault:
      return "global.default";
    case QoS::kUtility:
      return "global.utility";
    case QoS::kBackground:
      return "global.background";
  }
  return "global.default";
}

int qosIndex(QoS qos) {
  int index = static_cast<int>(qos);
  return index >= 0 && index < kQoSCount ? index : static_cast<int>(QoS::kDefault);
}

void runWork(const Work& work) noexcept {
  if (work) work();
}

void fatal(const std::string& message) {
  std::fprintf(stderr, "dispatch: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void checkNotSyncOntoCurrent(const QueueBase& queue) {
  if (onQueue(&queue)) {
    fatal("sync onto queue \"" + queue.label() +
          "\" from work already running on it would deadlock");
  }
}

QueueBase& queueBase(const QueuePtr& queue, const char* user) {
  auto* base = dynamic_cast<QueueBase*>(queue.get());
  if (base == nullptr) fatal(std::string(user) + " needs a queue made by a dispatch runtime");
  return *base;
}

namespace {

// A runtime's threads may still signal a semaphore (which looks the runtime up) while static
// destructors run at exit.
ABSL_CONST_INIT ProcessMutex g_runtime_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_runtime_mu = g_runtime_mu_holder.get();
// Whether the installed runtime is a manual one, so that wakeWaiters costs the threaded runtime
// (whose waits need no waking beyond their own condition variables) one load.
std::atomic<bool> g_manual_installed{false};

// Never destroyed: the default runtime lives as long as the process, and its threads may still be
// running while static destructors run.
std::shared_ptr<Runtime>& runtimeSlot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_runtime_mu) {
  static auto* slot = new std::shared_ptr<Runtime>();
  return *slot;
}

ManualRuntime* asOwnedManual(const std::shared_ptr<Runtime>& runtime) {
  auto* manual = dynamic_cast<ManualRuntime*>(runtime.get());
  return manual != nullptr && manual->isOwnerThread() ? manual : nullptr;
}

}  // namespace

std::shared_ptr<Runtime> installedRuntime() {
  absl::MutexLock lock(&g_runtime_mu);
  return runtimeSlot();
}

bool waitUntil(absl::Mutex& mu, absl::CondVar& changed, const std::function<bool()>& condition,
               std::optional<Duration> timeout) {
  std::shared_ptr<Runtime> runtime = installedRuntime();
  ManualRuntime* manual = asOwnedManual(runtime);
  if (manual == nullptr) {
    runtime.reset();
    // Work this thread handed on without waking a thread may be what the wait is for.
    ThreadPool::wakeForHandOffs();
    if (!timeout) {
      while (!condition()) changed.Wait(&mu);
      return true;
    }
    absl::Time deadline = absl::Now() + absl::FromChrono(*timeout);
    while (!condition()) {
      if (changed.WaitWithDeadline(&mu, deadline)) return condition();
    }
    return true;
  }
  const std::shared_ptr<Clock> clock = manual->clock();
  std::optional<MonotonicTime> deadline;
  if (timeout) deadline = clock->monotonicNow() + std::max(*timeout, Duration::zero());
  // Loops because another thread may take what the condition saw before this one relocks.
  while (!condition()) {
    std::optional<Duration> left;
    if (deadline) {
      left = *deadline - clock->monotonicNow();
      if (*left < Duration::zero()) return false;
    }
    mu.Unlock();
    bool done = manual->runUntil(
        [&] {
          absl::MutexLock lock(&mu);
          return condition();
        },
        left);
    mu.Lock();
    if (!done) return condition();
  }
  return true;
}

void wakeWaiters() {
  if (!g_manual_installed.load(std::memory_order_acquire)) return;
  std::shared_ptr<Runtime> runtime = installedRuntime();
  if (auto* manual = dynamic_cast<ManualRuntime*>(runtime.get())) manual->wakeWaiters();
}

}  // namespace internal

std::string ItemLabel::text() const {
  if (line_ == 0) return text_;
  std::string_view file = text_;
  const std::string_view root = internal::sourceRoot();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  std::string text(file);
  text += ':';
  text += std::to_string(line_);
  return text;
}

void setItemObserverForTesting(ItemObserver observer, std::string queue) {
  absl::MutexLock lock(&internal::g_item_observer_mu);
  const internal::Observing* observing = nullptr;
  if (observer) {
    internal::observersSet().push_back(std::make_unique<const internal::Observing>(
        internal::Observing{std::move(observer), std::move(queue)}));
    observing = internal::observersSet().back().get();
  }
  internal::g_observing.store(observing, std::memory_order_release);
  internal::g_items_observed.store(observing != nullptr, std::memory_order_relaxed);
}

std::shared_ptr<Runtime> Runtime::current() {
  absl::MutexLock lock(&internal::g_runtime_mu);
  std::shared_ptr<Runtime>& slot = internal::runtimeSlot();
  if (!slot) slot = std::make_shared<ThreadedRuntime>();
  return slot;
}

void Runtime::setCurrent(std::shared_ptr<Runtime> runtime) {
  {
    absl::MutexLock lock(&internal::g_runtime_mu);
    std::swap(internal::runtimeSlot(), runtime);
    internal::g_manual_installed.store(
        dynamic_cast<ManualRuntime*>(internal::runtimeSlot().get()) != nullptr,
        std::memory_order_release);
  }
  // The old runtime, if this was its last owner, goes away here, outside the lock: its threads may
  // be finishing work that asks for the current runtime.
}

ScopedRuntime::ScopedRuntime(std::shared_ptr<Runtime> runtime)
    : previous_(internal::installedRuntime()) {
  Runtime::setCurrent(std::move(runtime));
}

ScopedRuntime::~ScopedRuntime() { Runtime::setCurrent(std::move(previous_)); }

QueuePtr mainQueue() { return Runtime::current()->mainQueue(); }
QueuePtr globalQueue(QoS qos) { return Runtime::current()->globalQueue(qos); }
QueuePtr makeSerialQueue(std::string label, QoS qos) {
  return Runtime::current()->makeSerialQueue(std::move(label), qos);
}
QueuePtr makeConcurrentQueue(std::string label, QoS qos) {
  return Runtime::current()->makeConcurrentQueue(std::move(label), qos);
}
std::shared_ptr<Clock> runtimeClock() { return Runtime::current()->clock(); }

bool nothingQueuedBehindCurrentItem(const Queue& queue) {
  const auto* base = dynamic_cast<const internal::QueueBase*>(&queue);
  return base != nullptr && base->nothingQueuedBehindCurrentItem();
}

std::string currentQueueLabel() {
  const internal::QueueBase* queue = internal::innermostQueue();
  return queue != nullptr ? queue->label() : std::string();
}

bool isMainThread() { return internal::onMainQueue() || internal::inMainLoop(); }

}  // namespace platform::dispatch
