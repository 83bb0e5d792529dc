// The collector's steps and the run's journal: see collector.h for the colours, the write
// barriers, the undo rule, when a step may run, and their rows.
#include "measurement/rules/collector.h"

#include <algorithm>
#include <utility>

#include "measurement/rules/object_manager.h"

// ---- Marking ----

void APMPMarkValue(const APMPRuntimeValue& value, std::vector<APMPHeapObject*>* stack) {
  const APMPRuntimeValue* v = &value;
  // Return data may nest; walk it without recursion.
  while (v->isReturn()) v = &v->controlData();
  if (v->isHeapObject()) stack->push_back(v->heapObject());
}

// ---- Collection ----

void APMPObjectManager::removeRoot(const APMPGarbageCollectionRoot* root) {
  std::erase(externalRoots_, root);
}

bool APMPObjectManager::collectGarbage() {
  // After a run the fuse stopped, nothing is begun or gone on with.
  if (collectionCut()) return false;
  // What a collection before found dead is freed first.
  if (phase_ == Phase::kIdle && !freeDead()) return false;
  if (phase_ == Phase::kIdle) {
    // A fresh mark for each collection: the marks of the last one need no clearing. A mark stays
    // below kPushed (one at it would read an object pushed and not yet walked as marked); past
    // it the marks begin again at 1, 0 being an object no marking has reached, every mark cleared.
    if (++markEpoch_ == kPushed) {
      std::fill(marks_.begin(), marks_.end(), 0);
      markEpoch_ = 1;
    }
    // The list of objects still to mark keeps its storage from one collection to the next: grown
    // anew each time it was megabytes taken and given back, and giving back a large block makes
    // the allocator merge and return to the system everything freed before it in one call (15 ms
    // after a collection of 140,000 dead objects, past the fuse).
    markStack_.clear();
    for (APMPHeapObject* root : roots_) markStack_.push_back(root);
    for (const APMPGarbageCollectionRoot* root : externalRoots_) root->markRoots(&markStack_);
    liveBytes_ = 0;
    phase_ = Phase::kMarking;
  }
  if (phase_ == Phase::kMarking) {
    if (!markSome()) return false;
    phase_ = Phase::kSweeping;
    sweepSlot_ = 0;
  }
  if (!sweepSome()) return false;
  phase_ = Phase::kIdle;
  // Freed from the last made, as the allocator handed them out (the sweep listed them from the
  // first slot on): freed the other way, a run of many objects had its pages given back to the
  // system and taken afresh by the next run.
  std::reverse(freeSlots_.end() - static_cast<std::ptrdiff_t>(deadCount_), freeSlots_.end());
  // What stays once the dead are freed (and, when their freeing is cut, what they hold besides the
  // texts only they hold).
  const bool freed = freeDead();
  const size_t used = budget_->used();
  heldBytes_ = used > deadBytes_ ? used - deadBytes_ : 0;
  markedBytes_ = liveBytes_;
  if (!freed) return false;
  ledgerMark_ = used;
  memoryRefused_ = false;
  ++collections_;
  // What the collections found dead since the last that went to its end (one whose freeing was
  // cut, then this one).
  fitTables(std::exchange(deadFound_, 0));
  return true;
}

bool APMPObjectManager::pushValues(APMPHeapObject* object, size_t from) {
  size_t index = from;
  bool cut = false;
  auto mark = [&](const APMPRuntimeValue& v) {
    markLater(v);
    cut = ++index % kCollectionStep == 0 && collectionCut();
    return !cut;
  };
  const std::span<const APMPRuntimeValue> elements = object->markedElements();
  for (size_t i = std::min(from, elements.size()); i < elements.size(); ++i) {
    if (!mark(elements[i])) break;
  }
  if (!cut) {
    if (const APMPPropertyMap* values = object->markedValues()) {
      size_t skipped = elements.size();
      values->forEachValueWhile([&](const APMPRuntimeValue& v) {
        if (skipped++ < from) return true;
        return mark(v);
      });
    }
  }
  if (cut) {
    walking_ = object;
    walkedAt_ = index;
  }
  return !cut;
}

bool APMPObjectManager::markSome() {
  const uint32_t epoch = markEpoch_;
  std::vector<APMPHeapObject*>& stack = markStack_;
  // An object cut in the middle of its values goes on from where it stopped (from its first value
  // again when a run changed it meanwhile).
  if (walking_ != nullptr) {
    auto* object = const_cast<APMPHeapObject*>(walking_);
    walking_ = nullptr;
    if (!pushValues(object, walkedAt_)) return false;
    object->markChildren(&stack);
  }
  size_t marked = 0;
  constexpr size_t kAhead = 8;
  while (!stack.empty()) {
    APMPHeapObject* object = stack.back();
    stack.pop_back();
    // Objects are scattered over the heap: the one a few pops ahead is fetched meanwhile.
    if (stack.size() > kAhead) __builtin_prefetch(stack[stack.size() - kAhead]);
    if (object == nullptr || marks_[object->slot_] == epoch) continue;
    marks_[object->slot_] = epoch;
    // Its size is read here anyway: what it is charged follows it, should a change have been
    // missed where it was made.
    recharge(object, object->byteSize());
    liveBytes_ += charged_[object->slot_];
    // A list, a map or a scope may hold a million values: they are pushed a step at a time,
    // each step a look at the fuse.
    if (!pushValues(object, 0)) return false;
    object->markChildren(&stack);
    if (++marked % kCollectionStep == 0 && collectionCut()) return false;
  }
  return true;
}

bool APMPObjectManager::sweepSome() {
  // Over the table: unmarked objects go, charged what they were until they are freed. Each dead
  // object is read for its size (hundreds of thousands of them scattered over the heap took
  // milliseconds past the fuse), so the sweep looks at the fuse too, and a cut one goes on from
  // where it stopped.
  const uint32_t epoch = markEpoch_;
  size_t found = 0;
  for (; sweepSlot_ < objects_.size(); ++sweepSlot_) {
    const size_t slot = sweepSlot_;
    APMPHeapObject* object = objects_[slot];
    if (object == nullptr || marks_[slot] == epoch) continue;
    // Kept in the table, its slot listed among the dead, until it is freed.
    listFreeSlot(slot);
    ++deadCount_;
    ++deadFound_;
    deadBytes_ += charged_[slot];
    if (++found % kCollectionStep == 0 && collectionCut()) {
      ++sweepSlot_;
      return false;
    }
  }
  return true;
}

bool APMPObjectManager::freeDead() {
  // Dead objects may point at each other; none is touched after the first delete begins except
  // through its own destructor, which only releases strings. Each gives back what it was charged
  // (nothing changes an object no root reaches).
  // The fuse is looked at every kCollectionStep objects and every kFuseCheckBytes freed: a long
  // list's storage goes back to the system page by page.
  size_t freed = 0;
  while (deadCount_ > 0) {
    // The first dead slot becomes a free one where it is listed.
    const size_t first = freeSlots_.size() - deadCount_;
    // Dead objects lie where the heap put them long ago: the next ones are fetched while this
    // one is freed.
    if (deadCount_ > kFreeAhead) __builtin_prefetch(objects_[freeSlots_[first + kFreeAhead]]);
    const uint32_t slot = freeSlots_[first];
    const size_t bytes = charged_[slot];
    tallyOf(objects_[slot])->uncharge(bytes);
    destroy(objects_[slot]);
    objects_[slot] = nullptr;
    --deadCount_;
    deadBytes_ = bytes > deadBytes_ ? 0 : deadBytes_ - bytes;
    giveMemory(bytes);
    freed += bytes;
    if (deadCount_ == 0) break;
    if ((deadCount_ % kCollectionStep == 0 || freed >= kFuseCheckBytes) && collectionCut()) {
      return false;
    }
    if (freed >= kFuseCheckBytes) freed = 0;
  }
  return true;
}

void APMPObjectManager::regrey(const APMPHeapObject* object) {
  if (object == walking_) {
    walkedAt_ = 0;
    return;
  }
  if (object->frame_ || marks_[object->slot_] != markEpoch_) return;
  marks_[object->slot_] = 0;
  liveBytes_ -= std::min<size_t>(liveBytes_, charged_[object->slot_]);
  markStack_.push_back(const_cast<APMPHeapObject*>(object));
}

void APMPObjectManager::noteRunEnded() {
  const size_t peak = budget_->peak();
  size_t need = peak > runStart_ ? peak - runStart_ : 0;
  if (runRefusedForMemory_) {
    const size_t room = budget_->limit() > runStart_ ? budget_->limit() - runStart_ : 0;
    need = std::max(need, room + 1);
  }
  runNeed_ = std::max(runNeed_, need);
}

// ---- The run's journal ----

void APMPObjectManager::journal(APMPScope* scope, size_t index) {
  if (!journaling_ || stateChanged_) return;
  if (!journaled_.insert({scope, index}).second) return;
  if (journal_.size() >= kJournalLength) {
    stateChanged_ = true;
    return;
  }
  journal_.push_back(JournalEntry{scope, index, scope->contents_.valueAt(index)});
}

void APMPObjectManager::undoRun() {
  for (auto entry = journal_.rbegin(); entry != journal_.rend(); ++entry) {
    // Put back into a scope a marking under way may have marked already.
    shade(entry->value);
    entry->scope->contents_.replaceAt(entry->index, std::move(entry->value));
  }
  forgetRun();
}
