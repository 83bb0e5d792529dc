// ThreadSanitizer annotations for Debian's Abseil, linked only into ThreadSanitizer builds.
//
// Debian builds libabsl_synchronization without -fsanitize=thread, so the annotations Abseil has
// inside absl::Mutex are compiled out and the sanitizer sees no ordering from a Mutex at all: every
// guarded field looks like a data race. This file defines the public Mutex, CondVar, Notification
// and BlockingCounter entry points in the program itself. The dynamic linker binds every call to
// them, ours and the library's own internal ones (which go through its PLT), to these definitions;
// each tells the sanitizer what happens and calls the library's definition, found with
// dlsym(RTLD_NEXT).
//
// Await and waits on a CondVar let the mutex go and take it again inside the library, so they are
// told as an unlock followed by a lock. Conditions are wrapped so that their evaluation, which
// Abseil may do on whichever thread releases the mutex, is ordered after the waiter set them up and
// after the last release of the mutex. Not covered: Notification::HasBeenNotified() (inline in the
// header), and Await while holding the mutex in reader mode (told as a writer unlock).
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace {

template <typename Fn>
Fn real(const char* mangled) {
  void* symbol = dlsym(RTLD_NEXT, mangled);
  if (symbol == nullptr) {
    std::fprintf(stderr, "tsan absl annotations: %s not found (Abseil version changed?)\n",
                 mangled);
    std::abort();
  }
  return reinterpret_cast<Fn>(symbol);
}

// Mangled names of the library's definitions (inline namespace "debian3").
#define ABSL_SYM(name) "_ZN4absl7debian3" name
#define ABSL_CONST_SYM(name) "_ZNK4absl7debian3" name

// The library's entry points call each other (AwaitWithTimeout calls AwaitWithDeadline,
// Notification uses its Mutex); only the outermost call on a thread is told.
thread_local int t_depth = 0;
struct Outermost {
  Outermost() : yes(t_depth++ == 0) {}
  ~Outermost() { --t_depth; }
  Outermost(const Outermost&) = delete;
  Outermost& operator=(const Outermost&) = delete;
  const bool yes;
};

// A condition that first takes in what the waiter did before waiting and what the last holder of
// the mutex did, then evaluates the original. The waiter, once back, takes in every evaluation
// (made on other threads too) before its stack frame, which holds this object, is reused.
struct TracedCondition {
  TracedCondition(const absl::Condition& original, absl::Mutex* mu)
      : original(&original), mu(mu), wrapped(&TracedCondition::eval, this) {
    __tsan_release(this);
  }
  ~TracedCondition() { __tsan_acquire(this); }
  TracedCondition(const TracedCondition&) = delete;
  TracedCondition& operator=(const TracedCondition&) = delete;

  static bool eval(void* self) {
    auto* traced = static_cast<TracedCondition*>(self);
    __tsan_acquire(traced);
    __tsan_acquire(traced->mu);
    bool result = traced->original->Eval();
    // The condition read guarded state; whoever takes the mutex next must be ordered after it.
    __tsan_release(traced->mu);
    __tsan_release(traced);
    return result;
  }
  const absl::Condition* original;
  absl::Mutex* mu;
  absl::Condition wrapped;
};

// Runs `call` between `before` and `after` when this is the outermost call on the thread, and
// returns what `call` returns.
template <typename Call, typename Before, typename After>
auto told(Call call, Before before, After after) {
  Outermost outermost;
  if (!outermost.yes) return call();
  before();
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    after(true);
  } else {
    auto result = call();
    after(result);
    return result;
  }
}

template <typename Call>
auto lockCall(absl::Mutex* mu, unsigned flags, Call call) {
  return told(
      call, [&] { __tsan_mutex_pre_lock(mu, flags); },
      [&](bool locked) {
        // A LockWhen that timed out still holds the lock; only TryLock can fail.
        bool failed = (flags & __tsan_mutex_try_lock) != 0 && !locked;
        __tsan_mutex_post_lock(mu, flags | (failed ? __tsan_mutex_try_lock_failed : 0), 0);
      });
}

template <typename Call>
auto unlockCall(absl::Mutex* mu, unsigned flags, Call call) {
  return told(
      call, [&] { __tsan_mutex_pre_unlock(mu, flags); },
      [&](bool) { __tsan_mutex_post_unlock(mu, flags); });
}

// Await and CondVar waits: the mutex is let go and taken again inside the library.
template <typename Call>
auto waitCall(absl::Mutex* mu, Call call) {
  return told(
      call,
      [&] {
        __tsan_mutex_pre_unlock(mu, 0);
        __tsan_mutex_post_unlock(mu, 0);
      },
      [&](bool) {
        __tsan_mutex_pre_lock(mu, 0);
        __tsan_mutex_post_lock(mu, 0, 0);
      });
}

// The condition to hand to the library: traced only on the outermost call.
const absl::Condition& traced(const absl::Condition& cond, TracedCondition& storage) {
  return t_depth == 0 ? storage.wrapped : cond;
}

// Abseil's deadlock detector keeps one process-wide graph of mutexes behind a spin lock inside the
// uninstrumented library, so the sanitizer cannot see that lock and reports the graph's own updates
// (a mutex destroyed on one thread while another locks) as races. Lock-order problems are what this
// build looks for anyway; the detector is turned off before any test code runs.
[[gnu::constructor(101)]] void IgnoreAbseilDeadlockGraph() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace

namespace absl {
ABSL_NAMESPACE_BEGIN

Mutex::~Mutex() {
  static const auto fn = real<void (*)(Mutex*)>(ABSL_SYM("5MutexD2Ev"));
  if (t_depth == 0) __tsan_mutex_destroy(this, 0);
  fn(this);
}

void Mutex::Lock() {
  static const auto fn = real<void (*)(Mutex*)>(ABSL_SYM("5Mutex4LockEv"));
  lockCall(this, 0, [&] { fn(this); });
}

void Mutex::ReaderLock() {
  static const auto fn = real<void (*)(Mutex*)>(ABSL_SYM("5Mutex10ReaderLockEv"));
  lockCall(this, __tsan_mutex_read_lock, [&] { fn(this); });
}

bool Mutex::TryLock() {
  static const auto fn = real<bool (*)(Mutex*)>(ABSL_SYM("5Mutex7TryLockEv"));
  return lockCall(this, __tsan_mutex_try_lock, [&] { return fn(this); });
}

bool Mutex::ReaderTryLock() {
  static const auto fn = real<bool (*)(Mutex*)>(ABSL_SYM("5Mutex13ReaderTryLockEv"));
  return lockCall(this, __tsan_mutex_read_lock | __tsan_mutex_try_lock, [&] { return fn(this); });
}

void Mutex::Unlock() {
  static const auto fn = real<void (*)(Mutex*)>(ABSL_SYM("5Mutex6UnlockEv"));
  unlockCall(this, 0, [&] { fn(this); });
}

void Mutex::ReaderUnlock() {
  static const auto fn = real<void (*)(Mutex*)>(ABSL_SYM("5Mutex12ReaderUnlockEv"));
  unlockCall(this, __tsan_mutex_read_lock, [&] { fn(this); });
}

void Mutex::LockWhen(const Condition& cond) {
  static const auto fn =
      real<void (*)(Mutex*, const Condition&)>(ABSL_SYM("5Mutex8LockWhenERKNS0_9ConditionE"));
  TracedCondition storage(cond, this);
  const Condition& c = traced(cond, storage);
  lockCall(this, 0, [&] { fn(this, c); });
}

void Mutex::ReaderLockWhen(const Condition& cond) {
  static const auto fn = real<void (*)(Mutex*, const Condition&)>(
      ABSL_SYM("5Mutex14ReaderLockWhenERKNS0_9ConditionE"));
  TracedCondition storage(cond, this);
  const Condition& c = traced(cond, storage);
  lockCall(this, __tsan_mutex_read_lock, [&] { fn(this, c); });
}

bool Mutex::LockWhenWithTimeout(const Condition& cond, Duration timeout) {
  static const auto fn = real<bool (*)(Mutex*, const Condition&, Duration)>(
      ABSL_SYM("5Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE"));
  TracedCondition storage(cond, this);
  const Condition& c = traced(cond, storage);
  return lockCall(this, 0, [&] { return fn(this, c, timeout); });
}

bool Mutex::ReaderLockWhenWithTimeout(const Condition& cond, Duration timeout) {
  static const auto fn = real<bool (*)(Mutex*, const Condition&, Duration)>(
      ABSL_SYM("5Mutex25ReaderLockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE"));
  TracedCondition storage(cond, this);
  const Condition& c = traced(cond, storage);
  return lockCall(this, __tsan_mutex_read_lock, [&] { return fn(this, c, timeout); });
}

bool Mutex::LockWhenWithDeadline(const Condition& cond, Time deadline) {
  static const auto fn = real<bool (*)(Mutex*, const Condition&, Time)>(
      ABSL_SYM("5Mutex20LockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE"));
  TracedCondition storage(cond, this);
  const Condition& c = traced(cond, storage);
  return lockCall(this, 0, [&] { return fn(this, c, deadline); });
}

bool Mutex::ReaderLockWhenWithDeadline(const Condition& cond, Time deadline) {
  static const auto fn = real<bool (*)(Mutex*, const Condition&, Time)>(
      ABSL_SYM("5Mutex26ReaderLockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE"));
  TracedCondition storage(cond, this);
  const Condition& c = traced(cond, storage);
  return lockCall(this, __tsan_mutex_read_lock, [&] { return fn(this, c, deadline); });
}

void Mutex::Await(const Condition& cond) {
  static const auto fn =
      real<void (*)(Mutex*, const Condition&)>(ABSL_SYM("5Mutex5AwaitERKNS0_9ConditionE"));
  TracedCondition storage(cond, this);
  const Condition& c = traced(cond, storage);
  waitCall(this, [&] { fn(this, c); });
}

bool Mutex::AwaitWithTimeout(const Condition& cond, Duration timeout) {
  static const auto fn = real<bool (*)(Mutex*, const Condition&, Duration)>(
      ABSL_SYM("5Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE"));
  TracedCondition storage(cond, this);
  const Condition& c = traced(cond, storage);
  return waitCall(this, [&] { return fn(this, c, timeout); });
}

bool Mutex::AwaitWithDeadline(const Condition& cond, Time deadline) {
  static const auto fn = real<bool (*)(Mutex*, const Condition&, Time)>(
      ABSL_SYM("5Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE"));
  TracedCondition storage(cond, this);
  const Condition& c = traced(cond, storage);
  return waitCall(this, [&] { return fn(this, c, deadline); });
}

void CondVar::Wait(Mutex* mu) {
  static const auto fn = real<void (*)(CondVar*, Mutex*)>(ABSL_SYM("7CondVar4WaitEPNS0_5MutexE"));
  waitCall(mu, [&] { fn(this, mu); });
}

bool CondVar::WaitWithTimeout(Mutex* mu, Duration timeout) {
  static const auto fn = real<bool (*)(CondVar*, Mutex*, Duration)>(
      ABSL_SYM("7CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE"));
  return waitCall(mu, [&] { return fn(this, mu, timeout); });
}

bool CondVar::WaitWithDeadline(Mutex* mu, Time deadline) {
  static const auto fn = real<bool (*)(CondVar*, Mutex*, Time)>(
      ABSL_SYM("7CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE"));
  return waitCall(mu, [&] { return fn(this, mu, deadline); });
}

// Notification's waits may return without touching its mutex: order them after Notify directly.
// Notify's own lock and unlock of its mutex are told as well (it is not counted as an outer
// call): its unlock still reads the flag, for the waiters' condition, after a waiter may have
// returned, and the waiter's destructor takes the mutex to wait for that unlock. Told, the unlock's
// reads are inside the sanitizer's unlock and the destructor's lock is ordered after them; untold,
// the flag's next owner (the waiter's stack, reused) is reported as racing with that read.
void Notification::Notify() {
  static const auto fn = real<void (*)(Notification*)>(ABSL_SYM("12Notification6NotifyEv"));
  if (t_depth == 0) __tsan_release(this);
  fn(this);
}

void Notification::WaitForNotification() const {
  static const auto fn =
      real<void (*)(const Notification*)>(ABSL_CONST_SYM("12Notification19WaitForNotificationEv"));
  told([&] { fn(this); }, [] {}, [&](bool) { __tsan_acquire(const_cast<Notification*>(this)); });
}

bool Notification::WaitForNotificationWithTimeout(Duration timeout) const {
  static const auto fn = real<bool (*)(const Notification*, Duration)>(
      ABSL_CONST_SYM("12Notification30WaitForNotificationWithTimeoutENS0_8DurationE"));
  return told([&] { return fn(this, timeout); }, [] {},
              [&](bool notified) {
                if (notified) __tsan_acquire(const_cast<Notification*>(this));
              });
}

bool Notification::WaitForNotificationWithDeadline(Time deadline) const {
  static const auto fn = real<bool (*)(const Notification*, Time)>(
      ABSL_CONST_SYM("12Notification31WaitForNotificationWithDeadlineENS0_4TimeE"));
  return told([&] { return fn(this, deadline); }, [] {},
              [&](bool notified) {
                if (notified) __tsan_acquire(const_cast<Notification*>(this));
              });
}

// Every decrement, not only the last one (which takes the lock), comes before Wait returns.
bool BlockingCounter::DecrementCount() {
  static const auto fn =
      real<bool (*)(BlockingCounter*)>(ABSL_SYM("15BlockingCounter14DecrementCountEv"));
  return told([&] { return fn(this); }, [&] { __tsan_release(this); }, [](bool) {});
}

void BlockingCounter::Wait() {
  static const auto fn = real<void (*)(BlockingCounter*)>(ABSL_SYM("15BlockingCounter4WaitEv"));
  told([&] { fn(this); }, [] {}, [&](bool) { __tsan_acquire(this); });
}

ABSL_NAMESPACE_END
}  // namespace absl
