// The objects of the event-editing interpreter: lists, maps, functions and scopes, each owned by
// the runtime's APMPObjectManager, whose budgets it charges.
//
// Arrays, maps, functions and scopes may refer to each other in cycles (a function kept in the
// scope it closes over, an array that holds itself); the manager's collector frees them
// (collector.h). Nothing here keeps a reference or iterator into an array or map across a call
// back into a program: callers copy what they walk, or walk a list in place through an
// APMPListWalk, which the list tells before it first changes (object_walks.h).
//
// Invariants, each with the row that fails without it:
// - Every change of an object's size is charged once, where it is made (the manager's recharge:
//   what its blocks take from the allocator), so the budget holds what the objects take.
//   CollectionTest.ListsMadeByNativeOperationsAreChargedOnce,
//   CollectionTest.TheLedgerHoldsWhatEachKindTakes.
// - Every write into an object goes through the manager first (noteWrite, noteWrites,
//   noteChange; a scope's through journal, shade and noteScopeWrite): a run's change of what is
//   older than it is known, and a marking under way sees the value and the change.
//   CollectionTest.AProgramSeesEachEventOnceWhateverTheCollectionDoes,
//   CollectionRuleTest.AnObjectChangedMidWalkIsWalkedAgainFromItsStart.
// - A list tells the walks over it (listWillChange) before its elements or length first change,
//   by any method. LoopCommandsTest.AListIsWalkedAsItWasWhetherReadInPlaceOrCopied,
//   RuntimeValueTest.AnElementRemovedTellsTheWalksOverTheListFirst.
// - Storage a list takes is checked against the memory budget and charged where it is taken.
//   CollectionTest.EveryMakerTakesWhatFitsBesideAKeptSetAtTheBudgetsEdge.
// - A growth takes at most the room the budget has left, not twice what the list had.
//   CollectionTest.AListGrowingAtTheBudgetsEdgeTakesTheRoomItHas.
// - A long growth or insertion goes a step (kGrowthStep elements) at a time, each counted toward
//   the fuse, into storage kept only once whole: the fuse blowing meanwhile leaves the list as it
//   was. FuseTest.LongGrowthOfAListStopsAtTheFuseAndIsUndone,
//   FuseTest.LongConcatenationsAndInsertionsStopAtTheFuseAndAreUndone.
// - A name's look-up is charged every scope it walks. CostTest.ScopeWalksAreChargedPerScope.
// - A sort merges a copy whatever the comparator answers or does to the list, charged
//   kMergeWork an element a level. CostTest.SortingChargesItsMergesPerElementAndLevel,
//   RuntimeValueTest.DefaultSortPutsUndefinedThenHolesLast.
#ifndef MEASUREMENT_RULES_HEAP_OBJECTS_H_
#define MEASUREMENT_RULES_HEAP_OBJECTS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/rules/object_tables.h"
#include "measurement/rules/runtime_value.h"

class APMPObjectManager;
class APMPScope;

// What the manager owns. Each object knows its manager, whose budgets it charges.
class APMPHeapObject {
 public:
  enum class Type : uint8_t { kArray, kMap, kFunction, kScope };
  APMPHeapObject(const APMPHeapObject&) = delete;
  APMPHeapObject& operator=(const APMPHeapObject&) = delete;
  virtual ~APMPHeapObject() = default;

  Type type() const { return type_; }
  APMPObjectManager* objectManager() const { return manager_; }

 protected:
  APMPHeapObject(Type type, APMPObjectManager* manager)
      : type_(type),
        tally_(static_cast<uint8_t>(kAPMPTextTallies + static_cast<size_t>(type))),
        manager_(manager) {}
  // A call frame's scope, counted with the frames.
  APMPHeapObject(Type type, APMPObjectManager* manager, size_t tally)
      : type_(type), tally_(static_cast<uint8_t>(tally)), manager_(manager) {}
  // Where the storage of what the object holds is counted (APMPCountingAllocator), and its own
  // block and its charge: its kind's tally in the memory budget.
  APMPHeldTally* heldTally() const;

 private:
  friend class APMPObjectManager;
  friend class APMPScope;
  friend class APMPArrayValue;
  // What the collector marks a step at a time, each step a look at the fuse (a list's elements,
  // and the named values of a map, a function, a list or a scope: either may hold a million);
  // markChildren pushes the rest this object refers to.
  virtual std::span<const APMPRuntimeValue> markedElements() const { return {}; }
  virtual const APMPPropertyMap* markedValues() const { return nullptr; }
  virtual void markChildren(std::vector<APMPHeapObject*>* /*stack*/) const {}
  virtual size_t byteSize() const = 0;

  Type type_;
  // Scopes only: a call frame the manager lends out (not tracked while the call runs), and
  // whether a function made during the call closes over it, so it must outlive the call.
  bool frame_ : 1 = false;
  bool captured_ : 1 = false;
  // Lists only: whether it has named properties (APMPObjectManager::listProperties).
  bool named_ : 1 = false;
  // Its tally in the memory budget (heldTally).
  uint8_t tally_;
  // Where the manager keeps this object in its table (with its mark, the run that made it and
  // what the memory budget holds for it).
  uint32_t slot_ = 0;
  APMPObjectManager* manager_;
};

static_assert(static_cast<size_t>(APMPHeapObject::Type::kScope) + 1 == kAPMPObjectTallies);

class APMPMapValue : public APMPHeapObject {
 public:
  explicit APMPMapValue(APMPObjectManager* manager)
      : APMPHeapObject(Type::kMap, manager), properties_(heldTally()) {}

  bool hasProperty(std::u16string_view name) const { return properties_.hasName(name); }
  APMPRuntimeValue valueForProperty(std::u16string_view name) const {
    return properties_.valueForName(name);
  }
  void setValue(APMPRuntimeValue value, const APMPRuntimeValue& name);
  void removeValueForProperty(std::u16string_view name);
  std::vector<APMPRuntimeValue> allPropertyNames() const { return properties_.allNames(); }
  const APMPPropertyMap& properties() const { return properties_; }

  // Method calls on the map: a property holding a function is called; "hasOwnProperty"; then the
  // base ("toString", else code 17). Native maps answer their own methods first.
  virtual APMPRuntimeValue applyWithName(std::u16string_view name,
                                         std::span<const APMPRuntimeValue> arguments,
                                         APMPScope* scope, APMPError* error);

 protected:
  const APMPPropertyMap* markedValues() const override { return &properties_; }
  size_t byteSize() const override;

 private:
  APMPPropertyMap properties_;
};

class APMPArrayValue : public APMPHeapObject {
 public:
  // What an element costs, roughly, in memory.
  static constexpr size_t kElementBytes = sizeof(APMPRuntimeValue);

  explicit APMPArrayValue(APMPObjectManager* manager)
      : APMPHeapObject(Type::kArray, manager),
        elements_(APMPCountingAllocator<APMPRuntimeValue>(heldTally())) {}
  // `elements` counted in the lists' tally (APMPObjectManager::listStorage).
  APMPArrayValue(APMPObjectManager* manager, APMPValueVector elements);
  ~APMPArrayValue() override;

  size_t count() const { return elements_.size(); }
  // The stored element, holes included.
  const APMPRuntimeValue& elementAt(size_t index) const { return elements_[index]; }
  const APMPValueVector& elements() const { return elements_; }
  // A copy with holes read as undefined.
  std::vector<APMPRuntimeValue> allElements() const;

  // Keyed access: "length", an array index, or a named property (the key's string value).
  bool hasProperty(const APMPRuntimeValue& key, APMPError* error) const;
  APMPRuntimeValue valueForProperty(const APMPRuntimeValue& key, APMPError* error) const;
  void setValue(APMPRuntimeValue value, const APMPRuntimeValue& key, APMPError* error);
  void removeValueForProperty(const APMPRuntimeValue& key, APMPError* error);
  // Named properties (as strings), then the indices of the elements that are not holes.
  std::vector<APMPRuntimeValue> allPropertyNames() const;
  const APMPPropertyMap* namedProperties() const;

  // Storage for `length` elements (at most the length limit), taken without writing to it:
  // checked against the memory budget and charged now, so the appends that fill it are neither
  // checked nor charged for memory again (their work is charged as they write). False, with code
  // 19 and nothing taken, when the budget cannot hold it.
  bool reserveStorage(size_t length, APMPError* error);
  // Element operations. Those that can grow the array fail with code 19 past the size limit.
  bool setLength(size_t length, APMPError* error);
  bool setElement(size_t index, APMPRuntimeValue value, APMPError* error);
  void reverse();
  size_t appendElements(std::span<const APMPRuntimeValue> values, APMPError* error);
  size_t prependElements(std::span<const APMPRuntimeValue> values, APMPError* error);
  APMPRuntimeValue removeFirstElement();
  APMPRuntimeValue removeLastElement();
  // A copy of `length` elements from `location`, written in steps as insertInSteps does, each
  // charged kElementWork before it is written (the copy writes the slots of the list it is made
  // for: arrayValue with `slotsCharged`); empty, with code 19, past the work budget or once the
  // fuse blows meanwhile.
  APMPValueVector subarray(size_t location, size_t length, APMPError* error) const;
  APMPValueVector spliceFrom(int64_t start, int64_t deleteCount,
                             std::span<const APMPRuntimeValue> values, APMPError* error);
  // Appends a value, or an array's elements; a control value fails with code 10.
  bool concat(const APMPRuntimeValue& value, APMPError* error);
  int64_t indexOfValue(const APMPRuntimeValue& value, int64_t fromIndex, APMPError* error) const;
  int64_t lastIndexOfValue(const APMPRuntimeValue& value, int64_t fromIndex,
                           APMPError* error) const;
  // The join of the string conversion: holes, undefined and null contribute nothing.
  std::u16string stringValueWithSeparator(std::u16string_view separator, APMPError* error) const;
  // Sorts in place: holes last, then undefined; a function value compares, else the texts do.
  // The comparator may do anything to the array; the sort works on a copy and stores it back.
  void sortUsingFunctionValue(APMPFunctionValue* comparator, APMPScope* scope, APMPError* error);

  APMPRuntimeValue applyWithName(std::u16string_view name,
                                 std::span<const APMPRuntimeValue> arguments, APMPScope* scope,
                                 APMPError* error);

  // Joins nested arrays with a bound on depth and size (cyclic arrays end there).
  std::u16string joinBounded(std::u16string_view separator, int depth, APMPError* error) const;

 private:
  // Counts the move of the elements to larger storage when `length` will not fit.
  void noteGrowth(size_t length);
  // The storage a list growing to `length` elements moves to: twice what it has, within the
  // length limit and the room the memory budget has left, and at least `length`.
  size_t growthCapacity(size_t length) const;
  // Moves the elements to that storage when `length` will not fit in theirs.
  void growStorage(size_t length);
  // Inserts `values` (charged already) before index `at`. A long insertion, and the move of a
  // long list to larger storage, write megabytes of fresh pages, which cost far more than their
  // work: they go a step at a time, each counted toward the fuse, into storage kept only once it is
  // whole; when the fuse blows meanwhile the elements stay as they were, the charge for `values` is
  // given back, and it fails with code 19.
  bool insertInSteps(size_t at, std::span<const APMPRuntimeValue> values, APMPError* error);
  // Appends `from` to `to` a step at a time, each counted toward the fuse; false once it has blown.
  bool copyInSteps(std::span<const APMPRuntimeValue> from, APMPValueVector* to) const;
  std::span<const APMPRuntimeValue> markedElements() const override { return elements_; }
  const APMPPropertyMap* markedValues() const override { return namedProperties(); }
  size_t byteSize() const override;
  APMPPropertyMap& properties();
  bool reserveFor(size_t length, APMPError* error);

  APMPValueVector elements_;
};

class APMPFunctionValue : public APMPHeapObject {
 public:
  // A program function: its body is a span of statements of the loaded program, which lives as
  // long as the runtime.
  APMPFunctionValue(APMPObjectManager* manager, APMPRuntimeValue functionName,
                    std::vector<APMPRuntimeValue> parameterNames,
                    std::span<const APMPRuntimeValue> statements, APMPScope* definingScope);

  std::u16string_view functionName() const { return functionName_.stringPayload(); }
  const APMPRuntimeValue& functionNameValue() const { return functionName_; }
  const APMPValueVector& parameterNames() const { return parameterNames_; }
  std::span<const APMPRuntimeValue> statements() const { return statements_; }
  APMPScope* definingScope() const { return definingScope_; }

  bool hasProperty(std::u16string_view name) const { return properties_.hasName(name); }
  APMPRuntimeValue valueForProperty(std::u16string_view name) const {
    return properties_.valueForName(name);
  }
  void setValue(APMPRuntimeValue value, const APMPRuntimeValue& name);
  void removeValueForProperty(std::u16string_view name);
  std::vector<APMPRuntimeValue> allPropertyNames() const { return properties_.allNames(); }

  // Evaluates the (unevaluated) arguments in the caller's scope, then calls. Native functions
  // override this and evaluate their own arguments.
  virtual APMPRuntimeValue invokeWithArguments(std::span<const APMPRuntimeValue> arguments,
                                               APMPScope* scope, APMPError* error);
  // Runs the body in a child of the defining scope with the parameters bound (undefined for the
  // missing ones); a return gives its datum, otherwise the body's result.
  APMPRuntimeValue invokeWithEvaluatedArguments(std::span<const APMPRuntimeValue> arguments,
                                                APMPError* error);
  APMPRuntimeValue applyWithName(std::u16string_view name,
                                 std::span<const APMPRuntimeValue> arguments, APMPScope* scope,
                                 APMPError* error);

 protected:
  // A native function: no parameters, no body, its own parentless scope.
  APMPFunctionValue(APMPObjectManager* manager, std::u16string_view functionName);
  // Native functions mark what they hold besides their properties.
  virtual void markNative(std::vector<APMPHeapObject*>* /*stack*/) const {}

 private:
  const APMPPropertyMap* markedValues() const override { return &properties_; }
  void markChildren(std::vector<APMPHeapObject*>* stack) const override;
  size_t byteSize() const override;

  APMPRuntimeValue functionName_;
  APMPValueVector parameterNames_;
  std::span<const APMPRuntimeValue> statements_;
  APMPScope* definingScope_;
  APMPPropertyMap properties_;
};

// Where a statement last found the name it reads or assigns: `depth` scopes out from the scope it
// ran in, at entry `index` there. Scopes made by the same code declare the same names in the same
// order, so the place usually holds for the next scope too; it is checked before each use.
struct APMPNameSlot {
  uint32_t depth = 0;
  uint32_t index = UINT32_MAX;
};

class APMPScope : public APMPHeapObject {
 public:
  APMPScope(APMPObjectManager* manager, APMPScope* parent)
      : APMPHeapObject(Type::kScope, manager), parent_(parent), contents_(heldTally()) {}
  // A call frame (APMPObjectManager::acquireFrame): counted with the frames.
  struct Frame {};
  APMPScope(APMPObjectManager* manager, APMPScope* parent, Frame)
      : APMPHeapObject(Type::kScope, manager, kAPMPFrameTally),
        parent_(parent),
        contents_(heldTally()) {}

  APMPScope* parentScope() const { return parent_; }
  APMPScope* createChildScope();

  bool hasName(std::u16string_view name) const;
  APMPRuntimeValue valueForName(std::u16string_view name) const;
  // The same by a string value (the names of a program's statements).
  bool hasName(const APMPRuntimeValue& name) const;
  APMPRuntimeValue valueForName(const APMPRuntimeValue& name) const;
  // valueForName through a remembered place, which it updates.
  [[gnu::always_inline]] APMPRuntimeValue valueForName(const APMPRuntimeValue& name,
                                                       APMPNameSlot* slot) const {
    return peekName(name, slot);
  }
  // The same without a copy: the stored value, or the undefined value when no scope declares the
  // name. Valid until a scope changes.
  [[gnu::always_inline]] const APMPRuntimeValue& peekName(const APMPRuntimeValue& name,
                                                          APMPNameSlot* slot) const {
    // The common case inline: a name of this very scope.
    if (slot->depth == 0 && contents_.namesAt(slot->index, name)) {
      return contents_.valueAt(slot->index);
    }
    return valueThroughSlot(name, slot);
  }
  // The stored value when the remembered place is in this very scope and still holds the name;
  // else null. Reading it costs nothing a budget counts.
  [[gnu::always_inline]] const APMPRuntimeValue* peekNameHere(const APMPRuntimeValue& name,
                                                              const APMPNameSlot* slot) const {
    if (slot->depth == 0 && contents_.namesAt(slot->index, name)) {
      return &contents_.valueAt(slot->index);
    }
    return nullptr;
  }
  // An assignment to a declared name: hasName, then setValue, in one walk through a remembered
  // place. False (nothing stored) when no scope declares the name.
  [[gnu::always_inline]] inline bool assignDeclared(const APMPRuntimeValue& name,
                                                    APMPRuntimeValue value, APMPNameSlot* slot);
  // Declares (or overwrites) in this scope; a constant stays; nothing when frozen.
  void addValue(APMPRuntimeValue value, const APMPRuntimeValue& name);
  void addImmutableValue(APMPRuntimeValue value, const APMPRuntimeValue& name);
  // Assigns to the nearest scope that declares the name; this scope when none does.
  void setValue(APMPRuntimeValue value, const APMPRuntimeValue& name);
  void makeImmutable();
  const APMPPropertyMap& contents() const { return contents_; }

 private:
  friend class APMPObjectManager;
  const APMPPropertyMap* markedValues() const override { return &contents_; }
  void markChildren(std::vector<APMPHeapObject*>* stack) const override;
  size_t byteSize() const override;
  const APMPRuntimeValue& valueThroughSlot(const APMPRuntimeValue& name, APMPNameSlot* slot) const;
  bool assignThroughSlot(const APMPRuntimeValue& name, APMPRuntimeValue value, APMPNameSlot* slot);
  // The scope at the remembered place when it still declares the name there and no nearer scope
  // does; else null.
  const APMPScope* slotScope(const APMPRuntimeValue& name, const APMPNameSlot& slot) const;
  // Walks outward for the nearest scope declaring the name and remembers where; null when none.
  const APMPScope* findDeclaring(const APMPRuntimeValue& name, APMPNameSlot* slot) const;
  // The same without remembering. Every walk charges each scope it looks at.
  const APMPScope* declaringScope(const APMPRuntimeValue& name) const;

  // Declares or overwrites a name in this scope's own contents, as the run's journal and the
  // collection under way need to see it, and charges the growth.
  void store(APMPRuntimeValue value, const APMPRuntimeValue& name, bool immutable);

  APMPScope* parent_;
  APMPPropertyMap contents_;
  // Call frames only (their table entry while they are lent): what the memory budget holds for
  // the frame.
  uint32_t frameCharged_ = 0;
};

#endif  // MEASUREMENT_RULES_HEAP_OBJECTS_H_
