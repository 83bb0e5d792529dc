// The manager's making and ending, and the budgets and the fuse of a run: see object_manager.h
// for their rules and rows.
#include "measurement/rules/object_manager.h"

#include <pthread.h>

#include <algorithm>
#include <optional>

namespace {

// Nesting levels that fit any thread's stack (a few hundred kilobytes in every build), so only
// deeper ones look at the stack pointer.
constexpr int32_t kShallowDepth = 64;
// Stack kept free below the deepest evaluation, for the native work one evaluation may do there
// (matching, number formatting, the allocator, a sanitizer's own frames).
constexpr uintptr_t kStackReserve = uintptr_t{256} << 10;

// The lowest address the current thread's stack may reach during a run; 0 when the thread's
// stack cannot be learned (then only the nesting bound holds).
uintptr_t stackFloor() {
  thread_local const uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* base = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || size <= kStackReserve) return uintptr_t{0};
    return reinterpret_cast<uintptr_t>(base) + kStackReserve;
  }();
  return floor;
}

// Whether the stack below this call still has its reserve free (stacks grow down here).
[[gnu::noinline]] bool stackHasRoom() {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > stackFloor();
}

}  // namespace

APMPObjectManager::APMPObjectManager(APMPRuntimeLimits limits)
    : limits_(limits),
      budget_(new APMPMemoryBudget(limits.memoryBytes)),
      shallowDepth_(std::min(limits.depth, kShallowDepth)),
      wallBoundsCpu_(limits.clock != nullptr &&
                     (limits.clockBoundedByWallTime || limits.clock == platform::Clock::system())) {
  budget_->setOverLimitSignal(&stop_);
  budget_->setWorkSink(this);
  // The most objects the budget holds, and the one past it that the next evaluation refuses.
  slotBound_ = std::max(limits.memoryBytes / leastObjectCharge() + 1, kLeastSlots);
  resetRun();
}

APMPObjectManager::~APMPObjectManager() {
  // The dead a cut collection left are still in the table.
  for (APMPHeapObject* object : objects_) {
    if (object != nullptr) destroy(object);
  }
  for (APMPScope* frame : framePool_) destroy(frame);
  budget_->setOverLimitSignal(nullptr);
  budget_->setWorkSink(nullptr);
  budget_->release();
}

void APMPObjectManager::resetRun(std::optional<platform::Duration> fuse) {
  // The frames the last run gave back: at most a few kept, each with a little storage (a deep
  // recursion lends thousands, each charged only while it runs).
  if (framePool_.size() > kPooledFrames || pooledBytes_ > kPooledBytes) [[unlikely]]
    trimFramePool();
  instructions_ = 0;
  work_ = 0;
  runRefusedForMemory_ = false;
  ++run_;
  stateChanged_ = false;
  journaling_ = false;
  forgetRun();
  APMPCheckHeld(*budget_);
  runStart_ = budget_->used();
  if (runStart_ < ledgerMark_) ledgerMark_ = runStart_;
  runBeganWithGarbage_ = runStart_ > ledgerMark_;
  budget_->resetPeak();
  restartFuse(fuse.value_or(limits_.cpu));
}

void APMPObjectManager::restartFuse(platform::Duration limit) {
  fuse_.reset();
  fuseDeferred_ = false;
  if (limits_.clock != nullptr && limits_.cpu > platform::Duration::zero()) {
    if (wallBoundsCpu_) {
      fuseDeferred_ = true;
      deferredLimit_ = std::max(limit, platform::Duration(1));
      deferredSince_ = limits_.clock->monotonicNow();
    } else {
      fuse_.emplace(*limits_.clock, std::max(limit, platform::Duration(1)));
    }
  }
  const bool fused = fuse_.has_value() || fuseDeferred_;
  nextFuseEvaluation_ = instructions_ + kFuseCheckEvaluations;
  nextFuseWork_ = fused ? work_ + kFuseCheckWork : UINT64_MAX;
  nextFuseTouch_ = fused ? touched_ + kFuseCheckBytes : UINT64_MAX;
  if (budget_->used() > budget_->limit()) {
    stop_ = 0;
  } else {
    resumeStop();
  }
}

void APMPObjectManager::resumeStop() {
  stop_ = fuse_.has_value() || fuseDeferred_ ? std::min(limits_.instructions, nextFuseEvaluation_)
                                             : limits_.instructions;
}

void APMPObjectManager::armDeferredFuse() {
  const platform::Duration used =
      std::min(limits_.clock->monotonicNow() - deferredSince_, kFuseDeferral);
  fuseDeferred_ = false;
  fuse_.emplace(*limits_.clock, std::max(deferredLimit_ - used, platform::Duration(1)));
}

bool APMPObjectManager::fuseHasBlown() {
  if (fuseDeferred_) {
    if (limits_.clock->monotonicNow() - deferredSince_ < kFuseDeferral) {
      nextFuseEvaluation_ = instructions_ + kFuseCheckEvaluations;
      nextFuseWork_ = work_ + kFuseCheckWork;
      nextFuseTouch_ = touched_ + kFuseCheckBytes;
      return false;
    }
    armDeferredFuse();
  }
  if (!fuse_.has_value()) return false;
  if (fuse_->wasBlown()) return true;
  nextFuseEvaluation_ = instructions_ + kFuseCheckEvaluations;
  nextFuseWork_ = work_ + kFuseCheckWork;
  nextFuseTouch_ = touched_ + kFuseCheckBytes;
  if (!fuse_->blown()) return false;
  stopNextEvaluation();
  return true;
}

bool APMPObjectManager::checkedInstruction(APMPError* error) {
  if (instructions_ >= limits_.instructions) {
    APMPSetError(error, kAPMPErrorInstructionLimit);
    return false;
  }
  if (budget_->used() > budget_->limit()) return refuseMemory(error);
  if (work_ > limits_.work || fuseBlown() || (fuseDue() && fuseHasBlown())) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  // Memory was given back meanwhile, or the fuse was looked at.
  resumeStop();
  ++instructions_;
  return true;
}

bool APMPObjectManager::enterDeepNesting(APMPError* error) {
  if (depth_ >= limits_.depth || !stackHasRoom()) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  ++depth_;
  return true;
}

bool APMPObjectManager::chargeWork(uint64_t units, APMPError* error) {
  work_ += units;
  if (work_ > limits_.work || fuseBlown() || (work_ >= nextFuseWork_ && fuseHasBlown())) {
    stopNextEvaluation();
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  return true;
}
