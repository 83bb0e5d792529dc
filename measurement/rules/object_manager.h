// The manager of the event-editing interpreter's objects, and the budgets of a run.
//
// One APMPObjectManager per runtime owns every object it made (heap_objects.h) and frees, in its
// incremental collector (collector.h), the ones no root reaches. Its parts live beside it:
//   object_texts.h     the texts a run reads and the strings it makes;
//   object_tables.h    an object's named values, and the manager's table of its objects;
//   heap_objects.h     lists, maps, functions and scopes;
//   object_makers.cc   the making of objects and the lending of call frames;
//   collector.h        the marking, the sweep and the run's journal;
//   object_walks.h     the loops that walk a list in place.
// This header holds the manager's class, whose inline members are the interpreter's hot paths
// (counting an evaluation, charging work, the write barriers), and includes every part, so a
// caller needs nothing else.
//
// The collector runs only between runs (after a program load, and after a handled event once the
// runs made enough since the last one: APMPObjectManager::collectionDue), never while a program
// runs. The collection a run starts with runs under a fuse of its own, the run's fuse starting
// after it; the one after an event under what is left of the event's (a heap at the memory budget
// takes tens of milliseconds to mark): a collection the fuse cuts keeps its progress and goes on
// from there before and after the next runs, until it ends. A run refused for memory while
// garbage no collection had looked at was charged is undone, collected and run again when all it
// changed of the program's state can be undone (APMPRulesEventEditing, noteWrite).
//
// The manager also keeps the budgets of a run, which a program from outside must not be able to
// exceed: the instruction count, the nesting depth of evaluation, the bulk work of native
// operations (copies, searches, sorts), the size of one string or array, and the memory the
// runtime holds. Running out of the instruction budget fails with code 18, of any other with 19.
//
// Invariants of the budgets (object_manager.cc), each with the row that fails without it:
// - The instruction count is exact, and the evaluation past the limit fails with code 18.
//   BudgetTest.InstructionCountIsExactAndFailsWithCode18AtTheLimit.
// - The fuse is looked at every kFuseCheckEvaluations evaluations, kFuseCheckWork units of work
//   and kFuseCheckBytes of new memory, whichever comes first, and a blown fuse stops the run at
//   the next evaluation with code 19. FuseTest.EachKindOfProgressReadsTheFuseAtItsInterval,
//   FuseTest.ARunIsStoppedWithinSixtyFourEvaluationsOfEachReading.
// - On a clock whose wall time bounds its processor time, a run arms its fuse only once it has
//   lasted kFuseDeferral, with its limit less that.
//   CollectionTest.AnOrdinaryEventReadsNoThreadClockAndALongRunStopsAtItsFuse.
// - Nesting stops at the depth limit, and past kShallowDepth levels where the thread's stack has
//   less than its reserve left, with code 19.
//   NestingBudgetTest.RecursionReachesTheBoundOnTheWorkersStackAndNeverOverflows,
//   BudgetTest.DeepRecursionFailsCleanlyOnASmallStack.
#ifndef MEASUREMENT_RULES_OBJECT_MANAGER_H_
#define MEASUREMENT_RULES_OBJECT_MANAGER_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "measurement/rules/collector.h"
#include "measurement/rules/heap_objects.h"
#include "measurement/rules/object_tables.h"
#include "measurement/rules/object_texts.h"
#include "measurement/rules/object_walks.h"
#include "measurement/rules/runtime_value.h"
#include "platform/dispatch/clock.h"

struct APMPRuntimeLimits {
  // Evaluations per run (a program load, or one handled event with all its callbacks).
  int32_t instructions = 1000000;
  // Nested evaluations (statements inside statements, calls inside calls): what the measurement
  // worker's stack (8 MiB) holds with more than half of it to spare in a Debug build, where a level
  // takes 640 bytes (236 in Release; bench/rules_budget_bench.cc measures it). A thread with less
  // stack than that stops earlier, with the same code, at its own stack's end
  // (APMPObjectManager::enterNesting).
  int32_t depth = 5000;
  // Units of native work per run: about one element or UTF-16 unit copied, compared or searched
  // each, at most about a nanosecond (APMPObjectManager::kStringWork and below). 3e7 keeps the
  // slowest run the budgets allow near 50 ms in an optimised build on the development machine
  // under its usual load (bench/rules_budget_bench.cc).
  uint64_t work = 30000000;
  // Memory held by the runtime's objects and strings.
  size_t memoryBytes = size_t{64} << 20;
  // UTF-16 units of one string; elements of one array.
  size_t stringLength = size_t{1} << 20;
  size_t arrayLength = size_t{1} << 20;
  // The fuse under every run: the processor time the running thread may spend on one run (a
  // program load, or one handled event), read from `clock`. Past it the run stops with code 19
  // like any budget, whatever the counted budgets say; they stay the contract and keep results
  // deterministic, the fuse holds the worker where a cost model misses. No clock, or a zero
  // limit: no fuse. The event-editing facade takes the dispatch runtime's clock. 40 ms, so that
  // with what runs between two readings and the delay before a blown fuse is seen, a run stays
  // within the 50 ms the budgets are sized for.
  platform::Duration cpu = std::chrono::milliseconds(40);
  // The fuse under a program's load (at most `cpu`): a load runs in a worker turn of its own,
  // which also makes the runtime and collects after the load, within the same 50 ms; a load that
  // loops until its fuse stops it took 45-48 ms of that turn under a 40 ms fuse on a busy machine.
  platform::Duration loadCpu = std::chrono::milliseconds(30);
  std::shared_ptr<platform::Clock> clock;
  // Whether `clock`'s monotonic time passes at least as fast as the processor time it reports for
  // the running thread, as on the machine's own clock (always so for it): a thread never uses
  // more processor time than the wall time that went by. A run's fuse is then armed only once
  // the run has lasted APMPObjectManager::kFuseDeferral on the monotonic clock, which is read
  // without a system call; the many runs shorter than that arm none and read no thread clock.
  bool clockBoundedByWallTime = false;
};

class APMPObjectManager {
 public:
  explicit APMPObjectManager(APMPRuntimeLimits limits = {});
  ~APMPObjectManager();
  APMPObjectManager(const APMPObjectManager&) = delete;
  APMPObjectManager& operator=(const APMPObjectManager&) = delete;

  const APMPRuntimeLimits& limits() const { return limits_; }
  APMPMemoryBudget* memoryBudget() const { return budget_; }
  // Where an object's storage is counted and its charge noted (APMPHeapObject::heldTally).
  APMPHeldTally* tallyOf(const APMPHeapObject* object) const {
    return budget_->tally(object->tally_);
  }
  // Empty storage for a list's elements, counted in the lists' tally.
  APMPValueVector listStorage() const {
    return APMPValueVector(APMPCountingAllocator<APMPRuntimeValue>(
        budget_->tally(kAPMPTextTallies + static_cast<size_t>(APMPHeapObject::Type::kArray))));
  }

  // ---- Objects ----
  template <typename T, typename... Args>
  T* make(Args&&... args) {
    T* object = new T(this, std::forward<Args>(args)...);
    tallyOf(object)->take(object);
    track(object);
    return object;
  }
  APMPScope* scope(APMPScope* parent) { return make<APMPScope>(parent); }
  APMPMapValue* mapValue() { return make<APMPMapValue>(); }
  // Arrays fail with code 19 (and give null) past the length limit. Each slot is charged
  // kElementWork, unless the caller charged it where it wrote the elements (`slotsCharged`).
  APMPArrayValue* arrayValue(APMPValueVector elements, APMPError* error, bool slotsCharged = false);
  // The same with elements gathered elsewhere, copied into storage counted in the lists' tally.
  APMPArrayValue* arrayValueOf(std::span<const APMPRuntimeValue> elements, APMPError* error);
  APMPFunctionValue* functionValue(APMPRuntimeValue name, std::vector<APMPRuntimeValue> parameters,
                                   std::span<const APMPRuntimeValue> statements,
                                   APMPScope* definingScope);
  // A string value; code 19 (and the undefined value) past the length limit.
  APMPRuntimeValue makeString(std::u16string text, APMPError* error,
                              APMPTextMaker maker = APMPTextMaker::kOther);
  // The work a new string of `length` units is charged: its allocation, then its full length
  // (makeString charges it too).
  void chargeNewString(size_t length) {
    work_ += kStringWork + length;
    if (work_ > limits_.work) stopNextEvaluation();
    readFuseWhenDue();
  }
  // The units of `text` copied once into a new string's storage.
  APMPRuntimeValue makeString(std::u16string_view text, APMPError* error) {
    return makeConcatenation(text, {}, error);
  }
  // A string of the units of `head` followed by those of `tail`, checked as makeString checks
  // and copied once into storage of its kind.
  APMPRuntimeValue makeConcatenation(std::u16string_view head, std::u16string_view tail,
                                     APMPError* error, APMPTextMaker maker = APMPTextMaker::kOther);
  APMPRuntimeValue makeString(const char16_t* text, APMPError* error) {
    return makeString(std::u16string_view(text), error);
  }

  // ---- A list's named properties ----
  // Kept beside the lists (few have any), each counted in the lists' tally: a list is as small as
  // its header and its elements' storage.
  const APMPPropertyMap* listProperties(const APMPArrayValue* list) const {
    auto it = listProperties_.find(list);
    return it == listProperties_.end() ? nullptr : it->second.get();
  }
  APMPPropertyMap& makeListProperties(const APMPArrayValue* list);
  void dropListProperties(const APMPArrayValue* list);

  // ---- Call frames ----
  // The scope of one function call, a child of `parent`. Charged as a new scope is; given back
  // with releaseFrame when the call ends, in the reverse order of lending. A frame that a function
  // made during the call closes over (or any scope inside it) joins the tracked objects then and
  // lives on like any scope; any other frame is emptied and lent again to a later call.
  APMPScope* acquireFrame(APMPScope* parent);
  void releaseFrame(APMPScope* frame);

  // ---- Loops over lists ----
  // A loop over a list walks it in place while nothing changes it (its copy, 16 MiB of fresh
  // pages for 2^20 items, costs more than all the loop's own work for a list the body never
  // touches). Its walk is noted here while it goes on (true), at most kListWalks at once, since
  // every change of any list looks at each: a loop past them copies at its start (false).
  static constexpr size_t kListWalks = 16;
  bool beginListWalk(APMPListWalk* walk) {
    if (listWalks_.size() >= listWalksInPlace_) return false;
    listWalks_.push_back(walk);
    return true;
  }
  void endListWalk(APMPListWalk* walk) { std::erase(listWalks_, walk); }
  // Before any change of `list`'s elements or length: the walks over it copy what they have
  // still to read, and are forgotten.
  void listWillChange(const APMPArrayValue* list) {
    if (!listWalks_.empty()) [[unlikely]]
      tellListWalks(list);
  }
  // How many walks go on in place at once (tests: 0 makes every loop copy at its start), and how
  // many copied on a change.
  void setListWalksInPlace(size_t most) { listWalksInPlace_ = std::min(most, kListWalks); }
  uint64_t listWalksCopied() const { return listWalksCopied_; }

  // ---- Collection ----
  void addRoot(APMPHeapObject* root) { roots_.push_back(root); }
  void addRoot(const APMPGarbageCollectionRoot* root) { externalRoots_.push_back(root); }
  void removeRoot(const APMPGarbageCollectionRoot* root);
  // Marks from the roots and frees everything unmarked; or, when a collection the fuse cut is
  // under way, goes on with it from where it stopped. Only between runs, under the fuse of the
  // run it follows or of its own: it reads the fuse as it marks, sweeps and frees, and stops once
  // it has blown. A cut collection keeps its progress (the marks, the objects still to mark, the
  // place of the sweep, the dead objects not freed yet, charged) and the next call goes on from
  // there, so a heap that takes a few fuses to mark is collected in a few calls, however often the
  // fuse cuts. Meanwhile the runs between go on: an object made while the marking is under way is
  // born in it (to be marked, with what it holds), one made while the sweep is, born marked, and
  // every value a run writes into an object or a scope while the marking is under way is marked
  // too (noteWrite), so what a run moves from an object not yet marked into one already marked is
  // never swept. The sweep reads only the manager's table of objects and marks, never a live
  // object, so what a collection costs past its marking is a few nanoseconds an object. True when
  // the collection went to its end.
  bool collectGarbage();
  // Whether a collection is under way (cut by the fuse), or what it found dead not all freed.
  bool collectionPending() const { return phase_ != Phase::kIdle || deadCount_ > 0; }
  // Whether a collection the fuse cut is under way: its marking or its sweep.
  bool collectionUnderWay() const { return phase_ != Phase::kIdle; }
  // Frees what a collection found dead and left, reading the fuse as it goes; true when none is
  // left.
  bool freeLeftovers() { return freeDead(); }
  // Whether a collection is worth its marking. What a collection costs is what it marks: the
  // bytes of the objects it walks (their slots and entries, each a value looked at), not the
  // strings they hold, which it never reads (forty strings of a mebibyte cost nothing to mark).
  // So the garbage let stay until the next collection is sized by that cost: a quarter of the
  // object bytes the last collection that went to its end found live (or of what the objects
  // were charged when the fuse last cut one), at least kLeastAllowance (for a heap whose marking
  // walks less, what it walks, at least kSmallHeapAllowance), and never more than half
  // of what the budget had left then. The budget is the one ledger of what the runtime holds:
  // objects, their growth, the strings they hold (a dead list of a few hundred bytes may hold a
  // mebibyte of text), captured call frames; so every byte it charges counts toward the
  // allowance, and what was charged and given back before the check (strings nothing holds, a
  // native operation's copies, a call's frame) does not. A check that finds the budget holding
  // less than where it counts from counts from there. So a run that makes little over a large
  // kept heap does not mark all of it again, a heap too large to mark within the fuse is not
  // marked again at every run, and what collections cost stays in proportion to what the runs
  // made (and were charged for); a heap that is cheap to mark is collected as soon as it holds a
  // little garbage, so its garbage never stands between a run and the memory it needs.
  bool collectionDue() {
    const size_t used = budget_->used();
    if (used < ledgerMark_) ledgerMark_ = used;
    return used - ledgerMark_ >= garbageAllowance();
  }
  // The garbage collectionDue lets stay (above).
  // At least kLeastAllowance even at the budget's edge: a heap of hundreds of thousands of objects
  // held at the edge would otherwise be marked in full every few events that make a few
  // kilobytes. What such garbage could stand between a run and its memory is looked at before the
  // run (roomShort) and, once refused, after it (the facade's retry).
  // A heap whose marking walks less than that lets stay what its marking walks, at least
  // kSmallHeapAllowance: its collection still marks no more than the garbage it frees, and the
  // garbage is freed while a data cache still holds it.
  size_t garbageAllowance() const {
    const size_t left = heldBytes_ < budget_->limit() ? budget_->limit() - heldBytes_ : 0;
    const size_t least = std::clamp(markedBytes_, kSmallHeapAllowance, kLeastAllowance);
    return std::max(std::min(markedBytes_ / 4, left / 2), least);
  }
  static constexpr size_t kLeastAllowance = size_t{64} << 10;
  static constexpr size_t kSmallHeapAllowance = size_t{16} << 10;
  // Whether the room the budget has left cannot hold what the runs of this runtime have needed at
  // most beyond what they began with (their peak, noteRunEnded), while it could once the garbage
  // charged since the last whole collection is collected. A run then collects first
  // (APMPRulesEventEditing), due or not: garbage is never let stand between a run and the memory
  // such runs take.
  bool roomShort() const {
    const size_t used = budget_->used();
    const size_t limit = budget_->limit();
    return used > heldBytes_ && runNeed_ <= limit && used > limit - runNeed_ &&
           heldBytes_ <= limit - runNeed_;
  }
  // Notes what the run that ended needed at most beyond what the budget held when it began; a run
  // refused for memory needed more than the room it had.
  void noteRunEnded();
  size_t runNeed() const { return runNeed_; }
  // Whether a run now would be refused for memory: the budget is over its limit, or a check of
  // the memory budget refused a run since the last collection that went to its end. A run then
  // collects first (APMPRulesEventEditing), whatever collectionDue says: runs refused at their
  // first evaluation make nothing, so the collection would never become due again.
  bool memoryStarved() const { return memoryRefused_ || budget_->used() > budget_->limit(); }
  // Whether a check of the memory budget refused the current run (since resetRun).
  bool runRefusedForMemory() const { return runRefusedForMemory_; }
  // Whether the budget held, when the current run began, garbage no whole collection had looked
  // at (what it was charged since the last collection that went to its end, dead objects a cut
  // one left not freed yet): never right after a whole collection.
  bool runBeganWithGarbage() const { return runBeganWithGarbage_; }
  // Collections that went to their end since the runtime was made.
  uint64_t collectionsCompleted() const { return collections_; }
  // Objects tracked and live as far as the last collection knows (the dead ones it has not freed
  // yet aside).
  size_t trackedObjectCount() const { return objects_.size() - freeSlots_.size(); }
  // ---- The manager's own tables ----
  // Each tracked object has a slot in the manager's tables (its pointer, mark, run and charge,
  // kSlotBytes), and a free or dead slot a place in the list of them (4 bytes); a marking pushes
  // 8 bytes for each object it is to visit. The memory budget charges an object its own block as
  // the allocator takes it (with the allocator's header word) and what it holds, not its slot; the
  // tables are bounded instead, by the budget: every tracked object, dead ones not yet freed too,
  // holds at least the least charge an object pays (an empty list's), so the tables never hold
  // more slots than the budget has room
  // for such objects (slotBound; past it only while the budget is over its limit and the run is
  // refused at its next evaluation), and after a whole collection that freed most of them they
  // shrink to what the live objects and the garbage of recent collections need (fitTables).
  static constexpr size_t kSlotBytes = sizeof(void*) + 3 * sizeof(uint32_t);
  // The least an object is charged: an empty list's block.
  static size_t leastObjectCharge();
  // The most slots the tables take for the memory budget's limit.
  size_t slotBound() const { return slotBound_; }
  // Slots the tables hold room for, and the bytes of all of them: the slots, the list of free
  // and dead ones, the marking's stack and the call frames kept for reuse.
  size_t tableSlots() const { return objects_.capacity(); }
  size_t tableBytes() const;
  // Times the tables were given back after a collection.
  uint64_t tableShrinks() const { return tableShrinks_; }
  // The mark of the last collection begun, and a later one to go on from in a row that would
  // otherwise take 2^31 collections to reach it.
  uint32_t markEpoch() const { return markEpoch_; }
  void setMarkEpochForTesting(uint32_t epoch) { markEpoch_ = epoch; }
  // Objects a collection visits between two looks at the fuse: a few tens of microseconds.
  static constexpr size_t kCollectionStep = 1024;
  // How far ahead of the dead object being freed the next are fetched.
  static constexpr size_t kFreeAhead = 4;

  // ---- What a run changed ----
  // A run refused for memory may be run again once a whole collection has freed the garbage that
  // stood in its way (APMPRulesEventEditing), and the program must see it once: so each write a
  // run makes into something older than the run is noted where it is made. Overwriting a name
  // that a scope older than the run declares is kept in the run's journal (at most kJournalLength
  // entries; only what each held before the run), and undone with undoRun; anything else older than
  // the run that the run changes (an object's elements or properties, a name added to an older
  // scope, a callback registered, a line logged) cannot be undone, and the run is then not run
  // again. Objects and scopes the run made itself (call frames too) are not noted: they are the
  // run's own.
  static constexpr size_t kJournalLength = 4096;
  // A write into `object` (an array, a map or a function) of `value`.
  [[gnu::always_inline]] void noteWrite(const APMPHeapObject* object,
                                        const APMPRuntimeValue& value) {
    noteChange(object);
    shade(value);
  }
  void noteWrites(const APMPHeapObject* object, std::span<const APMPRuntimeValue> values) {
    noteChange(object);
    if (phase_ == Phase::kMarking) [[unlikely]]
      for (const APMPRuntimeValue& v : values) markLater(v);
  }
  // A change of `object` that writes no new value (elements moved or dropped, a length cut).
  [[gnu::always_inline]] void noteChange(const APMPHeapObject* object) {
    if (olderThanRun(object)) [[unlikely]]
      stateChanged_ = true;
    if (phase_ == Phase::kMarking) [[unlikely]]
      regrey(object);
  }
  // An object a marking under way changes: marked already, it is marked again, whole (its values
  // may have moved, or come from objects not marked yet); being walked, its walk starts again.
  void regrey(const APMPHeapObject* object);
  // Whether the object was made before the current run (a call frame is the run's own).
  [[gnu::always_inline]] bool olderThanRun(const APMPHeapObject* object) const {
    return !object->frame_ && born_[object->slot_] != run_;
  }
  // A write into a scope: a marking under way marks it again if it had.
  [[gnu::always_inline]] void noteScopeWrite(const APMPHeapObject* scope) {
    if (phase_ == Phase::kMarking) [[unlikely]]
      regrey(scope);
  }
  // A change outside the objects (a callback registered, a line logged).
  void noteStateChanged() { stateChanged_ = true; }
  // Whether what the current run changed outside itself can be undone (undoRun).
  bool runCanBeUndone() const { return !stateChanged_; }
  // Puts back what the run overwrote in older scopes, the last write first.
  void undoRun();
  // Forgets the run's journal (what it overwrote stays overwritten).
  void forgetRun() {
    journal_.clear();
    journaled_.clear();
  }
  // Keeps the journal for the current run (a handled event's, which may be run again); other runs
  // keep none.
  void journalRun() { journaling_ = true; }
  // A value written while a marking is under way is marked too.
  [[gnu::always_inline]] void shade(const APMPRuntimeValue& value) {
    if (phase_ == Phase::kMarking) [[unlikely]]
      markLater(value);
  }
  // Sets what the memory budget holds for `object` to `bytes` (what its blocks take now from the
  // allocator), charging or giving back the difference: every change of an object's size is
  // charged once, where it is made, and the budget holds exactly what the objects take.
  void recharge(APMPHeapObject* object, size_t bytes) {
    uint32_t& charged = chargedOf(object);
    const size_t was = charged;
    if (bytes == was) [[likely]]
      return;
    charged = static_cast<uint32_t>(bytes);
    if (bytes > was) {
      chargeMemory(bytes - was);
      tallyOf(object)->charge(bytes - was);
    } else {
      giveMemory(was - bytes);
      tallyOf(object)->uncharge(was - bytes);
    }
  }
  uint32_t run() const { return run_; }

  // ---- Budgets of a run ----
  // Starts a run's instruction and work budgets from zero, and its fuse: the library's limit, or
  // `fuse` when given (a run again of a refused event, within what is left of the event's time).
  void resetRun(std::optional<platform::Duration> fuse = std::nullopt);
  // Starts the fuse again (a program load: its budgets go on from the runtime's creation, but the
  // processor time it may take is counted from its start; the collection an event starts with,
  // which runs under a fuse of its own before the event's).
  void restartFuse() { restartFuse(limits_.cpu); }
  // The same with a fuse of `limit` (at least a nanosecond: a fuse never means no limit). Nothing
  // when the library has no fuse.
  void restartFuse(platform::Duration limit);
  // Whether the fuse stopped this run.
  bool fuseBlown() const { return fuse_.has_value() && fuse_->wasBlown(); }
  // The run's fuse, for work that reads it as it goes (regular expressions); null without one.
  // A fuse not yet armed is armed now.
  platform::CpuFuse* cpuFuse() {
    if (fuseDeferred_) armDeferredFuse();
    return fuse_.has_value() ? &*fuse_ : nullptr;
  }
  // How long a run goes on the monotonic clock before its fuse is armed, on a clock whose wall
  // time bounds its processor time (APMPRuntimeLimits::clockBoundedByWallTime). The fuse is then
  // armed with its limit less this: the run had used at most this much (and what ran since the
  // last look) when it was armed, so it is still stopped within its limit. An edited event takes
  // a few microseconds: arming (one read of the thread's clock, a system call) was a third of it.
  static constexpr platform::Duration kFuseDeferral = std::chrono::milliseconds(1);
  // How often the fuse is looked at: every so many evaluations, work units or bytes of new memory,
  // whichever comes first. A look at the fuse on the system clock is a load of a flag the
  // dispatch layer's watchdog raises, so looks are frequent: a few microseconds of the costliest
  // work apart. Native loops look where they charge work or make strings and objects, not only
  // at the next evaluation. New memory counts because the first touch of a fresh page costs
  // 20-100 us, so a run on a cold machine spends its time there and not in what it is charged
  // for.
  static constexpr int32_t kFuseCheckEvaluations = 64;
  static constexpr uint64_t kFuseCheckWork = uint64_t{1} << 13;
  static constexpr uint64_t kFuseCheckBytes = uint64_t{64} << 10;
  int32_t instructionCount() const { return instructions_; }
  // Counts one evaluation; false with code 18 when the budget is spent, or 19 when the memory or
  // work budget is.
  // Counts two evaluations, a statement and one literal argument of it, when both fit the
  // budgets and the nesting bound; false (nothing counted) when either needs the full checks.
  bool countStatementWithLiteral() {
    if (instructions_ + 1 < stop_ && depth_ < limits_.depth) [[likely]] {
      instructions_ += 2;
      return true;
    }
    return false;
  }
  // Counts `count` evaluations that cannot fail on their own (literals, reads of short literal
  // names, number operations on those), the deepest of which is `levels` nesting levels below
  // this one, when all of them fit the budgets and the nesting bound; false (nothing counted) when
  // any needs the full checks.
  bool countEvaluations(int32_t count, int32_t levels) {
    if (instructions_ + count <= stop_ && depth_ + levels <= limits_.depth) [[likely]] {
      instructions_ += count;
      return true;
    }
    return false;
  }
  // The same for a statement run in place whose first `statements` levels are statements, each
  // of which would enter its level through the nesting guard: none of them may be a level whose
  // entry looks at the room left on the stack (APMPNestingGuard), so the statement stops where it
  // would when run level by level.
  bool countNestedEvaluations(int32_t count, int32_t levels, int32_t statements) {
    return depth_ + statements <= shallowDepth_ && countEvaluations(count, levels);
  }
  bool incrementInstructionCount(APMPError* error) {
    if (instructions_ < stop_) [[likely]] {
      ++instructions_;
      return true;
    }
    return checkedInstruction(error);
  }
  // Charges native work; false with code 19 past the budget (or once the fuse has blown).
  bool chargeWork(uint64_t units, APMPError* error);
  // Charges what strictly comparing the two reads when it is more than a short name's units (two
  // long strings of one length); false with code 19 past the budget. Wherever values are compared
  // in a loop (a search of an array, a switch's cases) each comparison is charged before it runs.
  bool chargeComparison(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error) {
    const size_t units = APMPStrictEqualityUnits(a, b);
    return units <= kAPMPShortName || chargeWork(units, error);
  }
  // The work the run has left.
  uint64_t remainingWork() const { return work_ >= limits_.work ? 0 : limits_.work - work_; }
  uint64_t workDone() const { return work_; }
  // What work units cost. The budget (APMPRuntimeLimits::work) is sized so that the costliest
  // kind of work takes at most about a nanosecond a unit in an optimised build on the development
  // machine (bench/rules_budget_bench.cc): copying, scanning or comparing a UTF-16 unit or an
  // element costs 0.03 to 1 ns, so each is one unit; the rest are charged by what they took there.
  // A new string's allocation, besides its length: 50-100 ns on a warm heap, 200-350 ns a string
  // when a loop makes many on the library's allocator, which takes fresh pages for them
  // (bench/rules_calibration.cc, "split every unit"); a split into one-unit strings again and
  // again took 108 ns a string with their collection.
  static constexpr uint64_t kStringWork = 96;
  // A new array, map, function or scope: its allocations and its sweep. Loops that make an
  // object every few evaluations took 300-500 ns an object when the heap was not warm (a first
  // run, or the library's worker between events), 40-80 ns when it was; with the calls and
  // evaluations around them (a map's callback making a map for each of 131,072 items) 480 ns.
  static constexpr uint64_t kObjectWork = 512;
  // An index a native walk over a list looks at, holes included: reading its 16-byte slot, from
  // memory rather than a cache once the list is long (a reduceRight over 589,824 holes took 2 ns
  // an index).
  static constexpr uint64_t kWalkWork = 2;
  // An element slot a list takes (a new list, a list grown, a loop's copy of its items), whether
  // it holds a value or a hole: its 16 bytes, fresh pages when lists are long, and their sweep.
  // Lists of 589,824 holes made again and again until the memory budget stopped them took 10 ns
  // a slot with their collection (48-60 ms a run at one unit a slot).
  static constexpr uint64_t kElementWork = 12;
  // What a sort's merges cost an element at each of their log2 n levels: moved and compared
  // once. A list of 65,536 one-unit texts sorted again and again ran 75 ms in an optimised build
  // before the budget stopped it at one unit, 47-55 ms at four, 39-47 at six.
  static constexpr uint64_t kMergeWork = 8;
  // Converting an element to its text in a native loop (a sort's keys, a join): a number's text
  // takes up to 250 ns, and a property read by a number with a fraction, with its string, 500 ns
  // (before the text was worked out in place).
  static constexpr uint64_t kConversionWork = 384;
  // The text of `value` (its string value), for an operation of the run. A string's own text is
  // read where it is, never copied; a text longer than kAPMPShortName is charged its length, as
  // what uses it (a key hashed or compared, a name looked up) reads it all. A number whose text is
  // worked out digit by digit (a fraction, an exponent, more than 17 digits) is charged
  // kConversionWork first: code 19, and an empty text, once the budget is spent. A short
  // integer's digits cost no more than the evaluation that asked for them, and are not charged.
  APMPText textOf(const APMPRuntimeValue& value, APMPError* error);
  // Charges a text's use by its length once it is longer than kAPMPShortName (keys and names read
  // where they are, as textOf does).
  void chargeLongText(size_t length) {
    if (length > kAPMPShortName) chargeWork(length, nullptr);
  }
  // One unit of the regex layer's work (about one backtracking state of ICU's matcher, 22 ns):
  // compiles, texts and steps are counted there (platform/text/regex.h).
  static constexpr uint64_t kWorkPerRegexUnit = 20;
  // One matching step of a regular expression: ICU counts a step every 10,000 backtracking
  // states, about 170 us of matching.
  static constexpr uint64_t kWorkPerRegexStep = 200000;
  // The step from one scope of a chain to the next during a look-up, besides the look-up in it.
  static constexpr uint64_t kScopeStepWork = 6;
  // A loop iteration's own work besides its item: the binding, the item's text for for-in (a loop
  // over 2^20 holes took 100-120 ns an iteration).
  static constexpr uint64_t kIterationWork = 128;
  // Reading a number from a text scans it, copies its digits and parses them: a few units a unit
  // of text (APMPStringToNumber), whichever operation asks for the number.
  static constexpr uint64_t kNumberTextWorkPerUnit = 4;
  static constexpr uint64_t numberTextWork(size_t length) {
    return kNumberTextWorkPerUnit * static_cast<uint64_t>(length);
  }
  // Charges the growth of an object without a check; the next evaluation fails when it is over,
  // and so does checkMemory. What the object holds is set by `recharge` as it changes; the
  // collector gives back what an object held when it frees it.
  void chargeMemory(size_t bytes) {
    objectBytes_ += bytes;
    budget_->chargeUnchecked(bytes);
    noteTouched(bytes);
  }
  // Gives back what chargeMemory charged for memory that was not taken after all.
  void giveMemory(size_t bytes) {
    objectBytes_ = bytes > objectBytes_ ? 0 : objectBytes_ - bytes;
    budget_->give(bytes);
  }
  // Whether what the runtime holds is within the memory budget; false with code 19 when not.
  // Native loops that take memory at each step (loops over items, splitting, joining) call it
  // there, so the budget holds where the memory is taken rather than one evaluation later.
  bool checkMemory(APMPError* error) {
    if (budget_->used() <= budget_->limit()) [[likely]]
      return true;
    return refuseMemory(error);
  }
  // Whether the memory budget can take `bytes` more; false with code 19 when not.
  bool memoryFits(size_t bytes, APMPError* error) {
    if (budget_->fits(bytes)) [[likely]]
      return true;
    return refuseMemory(error);
  }
  // Memory a native operation holds while it runs (the copies it walks), given back when it ends.
  // Fresh pages too: counted toward the next look at the fuse.
  void chargeTransientMemory(size_t bytes) {
    budget_->chargeUnchecked(bytes);
    noteTouched(bytes);
  }
  // Memory a native step touches and gives back before it ends without holding it against the
  // budget (the arguments of a call copied, a list's storage when it grows): counted toward the
  // next look at the fuse, which first touches of fresh pages delay.
  void noteTransientCopy(size_t bytes) { noteTouched(bytes); }
  void giveTransientMemory(size_t bytes) { budget_->give(bytes); }
  // Charges memory that lives as long as the runtime (the loaded program); false with code 19,
  // and nothing charged, when the budget cannot hold it.
  bool chargeProgramMemory(size_t bytes, APMPError* error) {
    if (budget_->charge(bytes)) [[likely]]
      return true;
    return refuseMemory(error);
  }
  // Bytes charged for objects and for everything together.
  size_t objectBytes() const { return objectBytes_; }
  bool enterNesting(APMPError* error) {
    if (depth_ < shallowDepth_) [[likely]] {
      ++depth_;
      return true;
    }
    return enterDeepNesting(error);
  }
  void leaveNesting() { --depth_; }
  int32_t depth() const { return depth_; }

 private:
  // The checks and the work of a new string of `length` units (see makeString).
  bool stringFits(size_t length, APMPError* error);
  void track(APMPHeapObject* object);
  // Puts an object in the table (a free slot first), unmarked.
  void addToTable(APMPHeapObject* object);
  // Room for more slots: twice what the tables hold, at most slotBound_ (past it, an eighth more).
  void growTables();
  // Lists a slot as free (or dead, at the end), the list never longer than the table.
  void listFreeSlot(size_t slot);
  // After a whole collection that found `garbage` dead: the tables, the list of free slots and the
  // marking's stack given back to what the live objects and the garbage of the last two
  // collections that found any need, once they hold four times that (a program that makes and
  // drops as many objects at each event keeps its tables). A compaction the fuse cuts keeps what
  // it moved.
  void fitTables(size_t garbage);
  // Moves the live objects past the first `live` slots into the free ones below, the table then
  // `live` long; false when the fuse cut it (what it moved stays moved, the free slots listed).
  bool compactTables();
  // The evaluation at the stop: fails past a budget, else counts and moves the stop back.
  bool checkedInstruction(APMPError* error);
  // Makes the next evaluation check every budget.
  void stopNextEvaluation() { stop_ = 0; }
  // Refuses the run for memory: code 19, and the next run collects first.
  bool refuseMemory(APMPError* error) {
    memoryRefused_ = true;
    runRefusedForMemory_ = true;
    stopNextEvaluation();
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  // The stop when no budget has run out: the instruction limit, or the next look at the fuse.
  void resumeStop();
  // Looks at the fuse; true (and the next evaluation stops) once it has blown.
  bool fuseHasBlown();
  // Looks at the fuse when work or new memory made it due (the next evaluation stops once it has
  // blown); true when it has blown, now or before.
  bool readFuseWhenDue() {
    if (work_ >= nextFuseWork_ || touched_ >= nextFuseTouch_) return fuseHasBlown();
    return fuseBlown();
  }
  // Whether the fuse is due for a look.
  bool fuseDue() const {
    return (fuse_.has_value() || fuseDeferred_) &&
           (instructions_ >= nextFuseEvaluation_ || work_ >= nextFuseWork_ ||
            touched_ >= nextFuseTouch_);
  }
  // Counts new memory toward the next look at the fuse, made at once.
  void noteTouched(size_t bytes) {
    touched_ += bytes;
    if (touched_ >= nextFuseTouch_) fuseHasBlown();
  }
  // A level past the shallow ones: the nesting bound, then the room left on this thread's stack.
  bool enterDeepNesting(APMPError* error);

  APMPRuntimeLimits limits_;
  APMPMemoryBudget* budget_;
  // Every tracked object at its slot (null for a free slot), and the collection that last marked
  // it (markEpoch_); free slots to reuse.
  std::vector<APMPHeapObject*> objects_;
  std::vector<uint32_t> marks_;
  std::vector<uint32_t> freeSlots_;
  // Emptied call frames ready to be lent again, and what they take. When a run begins they are
  // at most kPooledFrames taking at most kPooledBytes (trimFramePool: the frames past the first
  // kPooledFrames freed, the storage of those past kPooledFrameBytes given back).
  std::vector<APMPScope*> framePool_;
  size_t pooledBytes_ = 0;
  static constexpr size_t kPooledFrames = 64;
  static constexpr size_t kPooledFrameBytes = size_t{2} << 10;
  static constexpr size_t kPooledBytes = kPooledFrames * (sizeof(APMPScope) + kPooledFrameBytes);
  void trimFramePool();
  // Sets what the kept frames take (pooledBytes_): counted as the frames' charge, as the manager
  // holds them for reuse within kPooledBytes.
  void setPooledBytes(size_t bytes);
  // Frees a tracked object or a frame, its block given back to its tally.
  void destroy(APMPHeapObject* object) {
    tallyOf(object)->giveBack(object);
    delete object;
  }
  // The tables' bound (slotBound), the dead found since the last collection that went to its end
  // and what the last two that found any found, and the tables' shrinks.
  size_t slotBound_ = 0;
  size_t deadFound_ = 0;
  size_t lastGarbage_ = 0;
  uint64_t tableShrinks_ = 0;
  // The least slots the tables keep.
  static constexpr size_t kLeastSlots = 1024;
  // The walks over lists going on in place (beginListWalk).
  void tellListWalks(const APMPArrayValue* list);
  std::vector<APMPListWalk*> listWalks_;
  size_t listWalksInPlace_ = kListWalks;
  uint64_t listWalksCopied_ = 0;
  std::vector<APMPHeapObject*> roots_;
  absl::flat_hash_map<const APMPArrayValue*, std::unique_ptr<APMPPropertyMap>> listProperties_;
  std::vector<const APMPGarbageCollectionRoot*> externalRoots_;
  // Each tracked object's run and charge, at its slot (objects are at most a few tens of
  // megabytes each: the memory budget).
  std::vector<uint32_t> born_;
  std::vector<uint32_t> charged_;
  uint32_t& chargedOf(APMPHeapObject* object) {
    if (object->frame_) return static_cast<APMPScope*>(object)->frameCharged_;
    return charged_[object->slot_];
  }
  // Found dead by a collection the fuse cut before it freed them: the last deadCount_ slots of
  // freeSlots_, their objects still in the table with their charges until freed (a slot given
  // out takes one of the free ones before them).
  size_t deadCount_ = 0;
  // The objects a collection has still to mark (kept empty between collections).
  std::vector<APMPHeapObject*> markStack_;
  // An object a value refers to, pushed to be marked. Once the stack holds as many entries as the
  // table has slots, an object this marking marked already, or pushed already for a value (its
  // mark then the epoch with kPushed), is not pushed again: a list holding the same few objects a
  // million times pushes each at most twice, so the stack holds at most two entries a slot for the
  // values it walks, besides what each object refers to itself (markChildren), the roots and what
  // is pushed again when it changes. Below that, nothing is read: the object itself is not touched
  // until it is popped (looked at ahead, scattered as objects are), as an honest marking of
  // hundreds of thousands of distinct objects needs.
  static constexpr uint32_t kPushed = uint32_t{1} << 31;
  [[gnu::always_inline]] void markLater(const APMPRuntimeValue& value) {
    const APMPRuntimeValue* v = &value;
    while (v->isReturn()) v = &v->controlData();
    if (!v->isHeapObject()) return;
    APMPHeapObject* object = v->heapObject();
    if (markStack_.size() >= objects_.size() && !object->frame_) [[unlikely]] {
      uint32_t& mark = marks_[object->slot_];
      if ((mark & ~kPushed) == markEpoch_) return;
      mark = markEpoch_ | kPushed;
    }
    markStack_.push_back(object);
  }
  size_t deadBytes_ = 0;
  uint32_t markEpoch_ = 0;
  // Where the collection is: none under way, marking, or sweeping (from sweepSlot_); what the
  // marking has found live so far.
  enum class Phase : uint8_t { kIdle, kMarking, kSweeping };
  Phase phase_ = Phase::kIdle;
  size_t sweepSlot_ = 0;
  size_t liveBytes_ = 0;
  // Marks from the objects still to mark until none is left (true) or the fuse cuts it.
  bool markSome();
  // Pushes the values of `object` from its `from`-th on, each 1,024 a look at the fuse; false when
  // the fuse cut it, with the object and where to go on in walking_ and walkedAt_.
  bool pushValues(APMPHeapObject* object, size_t from);
  // An object whose values a cut marking had not all pushed, and how many it had.
  const APMPHeapObject* walking_ = nullptr;
  size_t walkedAt_ = 0;
  // Sweeps the table from sweepSlot_ to its end (true) or until the fuse cuts it.
  bool sweepSome();
  // The run: its number (each object keeps the one that made it), whether it changed what it
  // cannot undo, and the older scopes' entries it overwrote, with the values they held.
  struct JournalEntry {
    APMPScope* scope;
    size_t index;
    APMPRuntimeValue value;
  };
  friend class APMPScope;
  void journal(APMPScope* scope, size_t index);
  uint32_t run_ = 0;
  bool stateChanged_ = false;
  bool journaling_ = false;
  // Only the first write of a run into an entry is kept: its value before the run.
  std::vector<JournalEntry> journal_;
  absl::flat_hash_set<std::pair<const APMPScope*, size_t>> journaled_;
  // The budget when the run began, and the most the runs needed beyond that (roomShort).
  size_t runStart_ = 0;
  size_t runNeed_ = 0;
  bool runBeganWithGarbage_ = false;
  // What the memory budget held at the end of the last collection that went to its end, and where
  // collectionDue counts the budget's growth from (see there).
  size_t heldBytes_ = 0;
  size_t ledgerMark_ = 0;
  // A check of the memory budget refused a run since the last whole collection; the current run.
  bool memoryRefused_ = false;
  bool runRefusedForMemory_ = false;
  // The object bytes the last whole collection found live (what marking walks); whole
  // collections so far.
  size_t markedBytes_ = 0;
  uint64_t collections_ = 0;
  // Frees the dead objects a cut collection left, reading the fuse as it goes; false when it cut
  // this too.
  bool freeDead();
  // Whether the fuse has blown, read for a collection.
  bool collectionCut() { return (fuse_.has_value() || fuseDeferred_) && fuseHasBlown(); }
  // Arms the fuse a run began without (clockBoundedByWallTime), with its limit less what the run
  // may have used: the monotonic time since it began, at most kFuseDeferral.
  void armDeferredFuse();
  size_t objectBytes_ = 0;
  int32_t instructions_ = 0;
  // The count at which an evaluation looks at every budget: the instruction limit, or 0 once the
  // work or memory budget may have run out (then the next evaluation checks them all). Keeps the
  // common evaluation to one comparison.
  int32_t stop_ = 0;
  int32_t depth_ = 0;
  // Levels up to here cannot run out of any thread's stack; deeper ones look at it.
  int32_t shallowDepth_;
  uint64_t work_ = 0;
  // The run's fuse, and where it is next looked at. On a clock whose wall time bounds its
  // processor time, a run begins with the fuse deferred: its limit, and the monotonic time the
  // run began at, until the run has lasted kFuseDeferral.
  std::optional<platform::CpuFuse> fuse_;
  bool fuseDeferred_ = false;
  bool wallBoundsCpu_ = false;
  platform::Duration deferredLimit_{0};
  platform::MonotonicTime deferredSince_;
  int32_t nextFuseEvaluation_ = 0;
  uint64_t nextFuseWork_ = UINT64_MAX;
  // New memory charged since the runtime was made, and where the fuse is next looked at.
  uint64_t touched_ = 0;
  uint64_t nextFuseTouch_ = UINT64_MAX;
};

bool APMPScope::assignDeclared(const APMPRuntimeValue& name, APMPRuntimeValue value,
                               APMPNameSlot* slot) {
  if (slot->depth == 0 && contents_.namesAt(slot->index, name)) {
    APMPObjectManager* manager = objectManager();
    if (manager->olderThanRun(this)) [[unlikely]]
      manager->journal(this, slot->index);
    manager->shade(value);
    manager->noteScopeWrite(this);
    contents_.replaceAt(slot->index, std::move(value));
    return true;
  }
  return assignThroughSlot(name, std::move(value), slot);
}

// Counts one level of nesting for as long as it lives.
class APMPNestingGuard {
 public:
  APMPNestingGuard(APMPObjectManager* manager, APMPError* error)
      : manager_(manager), entered_(manager->enterNesting(error)) {}
  ~APMPNestingGuard() {
    if (entered_) manager_->leaveNesting();
  }
  bool entered() const { return entered_; }

 private:
  APMPObjectManager* manager_;
  bool entered_;
};

#endif  // MEASUREMENT_RULES_OBJECT_MANAGER_H_
