// The makers of the event-editing interpreter's objects: lists, maps, functions and scopes
// (APMPObjectManager::make, arrayValue, arrayValueOf, functionValue) and the call frames lent to
// function calls (acquireFrame, releaseFrame, trimFramePool). Strings are made in object_texts.cc.
//
// Invariants, each with the row that fails without it:
// - Every object is charged once, as made (track): a new object's work (kObjectWork) and what
//   its blocks take, its own and what it holds already. A list is checked before it is made: the
//   length limit, its slots' work unless its maker charged it where it wrote them, and the memory
//   its storage takes; storage counted elsewhere is moved into the lists' own.
//   CollectionTest.ListsMadeByNativeOperationsAreChargedOnce,
//   CollectionTest.EveryMakerTakesWhatFitsBesideAKeptSetAtTheBudgetsEdge,
//   BudgetTest.AListPastTheLengthLimitIsRefusedWhereItIsMade.
// - A function marks the scope it closes over, and every scope around it, as captured: none of
//   them is lent again as a call frame.
//   CollectorTest.FreesWhatNoRootReachesAndKeepsWhatClosuresHold.
// - A call frame is the run's own while its call runs, charged what it takes. When the call ends
//   its charge comes back at once, unless a function made during the call closes over it: then it
//   joins the tracked objects, charged as it was.
//   CallBudgetTest.CallFramesAreGivenBackWhenTheCallEnds.
// - When a run begins, the frames kept for reuse are at most kPooledFrames, each holding at most
//   kPooledFrameBytes of storage. ObjectTablesTest.FramesKeptForReuseAreAFewAndSmall.
#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "measurement/rules/object_manager.h"

// ---- Objects ----

void APMPObjectManager::track(APMPHeapObject* object) {
  // Making a tracked object is work too: its allocations (on a heap that has not served such
  // sizes lately, hundreds of ns) and, at the next collection, its sweep.
  work_ += kObjectWork;
  if (work_ > limits_.work) stopNextEvaluation();
  addToTable(object);
  // Its size as made, with what it holds already (a list made with its elements): charged once.
  const size_t bytes = object->byteSize();
  charged_[object->slot_] = static_cast<uint32_t>(bytes);
  tallyOf(object)->charge(bytes);
  objectBytes_ += bytes;
  budget_->chargeUnchecked(bytes);
  touched_ += bytes;
  readFuseWhenDue();
}

APMPArrayValue* APMPObjectManager::arrayValueOf(std::span<const APMPRuntimeValue> elements,
                                                APMPError* error) {
  if (elements.size() > limits_.arrayLength) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return nullptr;
  }
  APMPValueVector counted = listStorage();
  counted.reserve(elements.size());
  counted.insert(counted.end(), elements.begin(), elements.end());
  return arrayValue(std::move(counted), error);
}

APMPArrayValue* APMPObjectManager::arrayValue(APMPValueVector elements, APMPError* error,
                                              bool slotsCharged) {
  if (elements.size() > limits_.arrayLength) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return nullptr;
  }
  // Checked before it is made, and charged once, as made (track), by its storage: a list
  // gathered element by element (a filter's, a split's pieces) may hold up to twice its slots, and
  // gives the rest back first (its copy writes the slots its work was charged for).
  const size_t count = elements.size();
  if (!slotsCharged && !chargeWork(count * kElementWork, error)) return nullptr;
  if (elements.capacity() - count > count / 8 + 8) elements.shrink_to_fit();
  if (!memoryFits(elements.capacity() * APMPArrayValue::kElementBytes, error)) return nullptr;
  // Storage counted elsewhere (or nowhere) is moved into the lists' own.
  if (elements.get_allocator() != listStorage().get_allocator()) {
    APMPValueVector counted = listStorage();
    counted.reserve(count);
    counted.insert(counted.end(), std::make_move_iterator(elements.begin()),
                   std::make_move_iterator(elements.end()));
    return make<APMPArrayValue>(std::move(counted));
  }
  return make<APMPArrayValue>(std::move(elements));
}

APMPFunctionValue* APMPObjectManager::functionValue(APMPRuntimeValue name,
                                                    std::vector<APMPRuntimeValue> parameters,
                                                    std::span<const APMPRuntimeValue> statements,
                                                    APMPScope* definingScope) {
  // The function keeps its defining scope and every scope around it: none of them may be lent
  // again as a call frame. A scope already marked has its whole chain marked.
  for (APMPScope* s = definingScope; s != nullptr && !s->captured_; s = s->parentScope()) {
    s->captured_ = true;
  }
  return make<APMPFunctionValue>(std::move(name), std::move(parameters), statements, definingScope);
}

// ---- Call frames ----

APMPScope* APMPObjectManager::acquireFrame(APMPScope* parent) {
  APMPScope* frame;
  if (framePool_.empty()) {
    frame = new APMPScope(this, parent, APMPScope::Frame{});
    tallyOf(frame)->take(frame);
    frame->frame_ = true;
  } else {
    frame = framePool_.back();
    framePool_.pop_back();
    setPooledBytes(pooledBytes_ - frame->APMPScope::byteSize());
    frame->parent_ = parent;
  }
  // The run's own, and charged what it takes (an emptied frame keeps its entries' storage).
  frame->frameCharged_ = 0;
  recharge(frame, frame->APMPScope::byteSize());
  // What the frames hold is looked at while calls run too (a deep recursion holds its frames
  // only then; a native operation's lists being built are charged once made): nothing unless a
  // check is set.
  APMPCheckHeld(*budget_, kAPMPFrameTally);
  return frame;
}

void APMPObjectManager::releaseFrame(APMPScope* frame) {
  if (frame->captured_) {
    // Already charged: it becomes an ordinary tracked scope.
    frame->frame_ = false;
    addToTable(frame);
    charged_[frame->slot_] = frame->frameCharged_;
    return;
  }
  // The call is over and nothing keeps the frame: its charge comes back now, not at the next
  // collection, so a run of many calls holds only the frames still running.
  giveMemory(frame->frameCharged_);
  tallyOf(frame)->uncharge(frame->frameCharged_);
  frame->frameCharged_ = 0;
  frame->contents_.clear();
  frame->parent_ = nullptr;
  framePool_.push_back(frame);
  setPooledBytes(pooledBytes_ + frame->APMPScope::byteSize());
}

void APMPObjectManager::setPooledBytes(size_t bytes) {
  APMPHeldTally* frames = budget_->tally(kAPMPFrameTally);
  frames->uncharge(pooledBytes_);
  frames->charge(bytes);
  pooledBytes_ = bytes;
}

void APMPObjectManager::trimFramePool() {
  for (size_t i = kPooledFrames; i < framePool_.size(); ++i) destroy(framePool_[i]);
  if (framePool_.size() > kPooledFrames) {
    framePool_.resize(kPooledFrames);
    framePool_.shrink_to_fit();
  }
  size_t pooled = 0;
  for (APMPScope* frame : framePool_) {
    if (frame->contents_.byteSize() > kPooledFrameBytes) frame->contents_.releaseStorage();
    pooled += frame->APMPScope::byteSize();
  }
  setPooledBytes(pooled);
}
