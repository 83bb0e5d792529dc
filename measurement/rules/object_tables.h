// The tables of the event-editing interpreter: the named values each object keeps
// (APMPPropertyMap: a map's or a function's properties, a list's named ones, the names a scope
// declares), and the manager's own table of the objects it owns, a slot each with its mark, the
// run that made it and its charge (APMPObjectManager's addToTable, growTables, fitTables and
// compactTables, defined in object_tables.cc).
//
// Invariants of the named values, each with the row that fails without it:
// - A map of more than kIndexThreshold names is indexed by their hash; the write that builds the
//   index is charged a new object's work and each long name's length, one that grows it past its
//   room a new object's work, and no name is read again for it (the hashes are kept).
//   CostTest.TheIndexOfAMapIsChargedAsItIsBuiltAndAsItGrows.
// - The hash is keyed by a secret drawn once per process, so names made offline to collide spread
//   over the index. NameHashTest.EachProcessDrawsItsOwnKey,
//   CostTest.NamesMadeToCollideOfflineSpreadOverTheIndex.
// - A name longer than kAPMPShortName is compared by its units only where it is the very string
//   held (namesAt); any other look-up of it takes the charged path.
//   CostTest.LongKeysAreChargedTheirLengthAtEachUse.
//
// Invariants of the manager's table of objects:
// - It never holds more slots than the memory budget has room for objects of the least charge
//   (slotBound), the dead a cut collection found kept in it until freed, with no list of their own.
//   ObjectTablesTest.TheTablesHoldAtMostTheObjectsTheBudgetHasRoomFor.
// - After a whole collection that found garbage, the tables are given back to what the live
//   objects and the least garbage of the last two such collections need, once they hold four times
//   that. ObjectTablesTest.TheTablesShrinkToWhatTheLiveObjectsNeedAfterADrop,
//   ObjectTablesTest.TheTablesAreGivenBackPastFourTimesWhatTheLiveObjectsNeed,
//   ObjectTablesTest.EventsThatMakeAndDropAsManyKeepTheirTables.
// - A move of the live objects into the free slots below that the fuse cuts keeps what it moved,
//   and lists the free slots past it again.
//   ObjectTablesTest.AMoveOfTheLiveObjectsCutByTheFuseKeepsWhatItMoved.
// - A slot given out takes a free slot, never a dead one; an object given a slot while a marking
//   is under way is pushed to be marked, while a sweep is, born marked.
//   CollectionRuleTest.AnObjectMadeWhileMarkingIsUnderWayIsKeptByThatCollection,
//   CollectionRuleTest.AnObjectMadeWhileTheSweepIsUnderWayIsBornMarked.
#ifndef MEASUREMENT_RULES_OBJECT_TABLES_H_
#define MEASUREMENT_RULES_OBJECT_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "measurement/rules/object_texts.h"
#include "measurement/rules/runtime_value.h"

// The hash of the names a property map indexes: SipHash-2-4 under a key drawn at random once per
// process. Programs come from outside and choose their names; an unkeyed hash lets names that all
// land in one bucket be made offline (tens of thousands of them made one look-up walk them all,
// milliseconds a probe), while under a secret key no input can aim at a bucket, so a probe walks
// a few slots whatever the names.
struct APMPNameHash {
  size_t operator()(std::u16string_view name) const;
};

// Named properties (of maps, functions and arrays) and the names a scope declares. The order of
// names is the order they were first set. A name may be frozen alone (a constant) or the whole map.
class APMPPropertyMap {
 public:
  // Its storage counted in `tally` (APMPCountingAllocator).
  explicit APMPPropertyMap(APMPHeldTally* tally) : entries_(APMPCountingAllocator<Entry>(tally)) {}
  ~APMPPropertyMap() { dropIndex(); }
  APMPPropertyMap(const APMPPropertyMap&) = delete;
  APMPPropertyMap& operator=(const APMPPropertyMap&) = delete;
  bool hasName(std::u16string_view name) const { return find(name) != nullptr; }
  // The value, or null when absent.
  const APMPRuntimeValue* find(std::u16string_view name) const;
  APMPRuntimeValue valueForName(std::u16string_view name) const;
  // The same by a string value: mostly pointer comparisons.
  bool hasName(const APMPRuntimeValue& name) const { return find(name) != nullptr; }
  const APMPRuntimeValue* find(const APMPRuntimeValue& name) const {
    const Entry* entry = findEntry(name.stringRep());
    return entry == nullptr ? nullptr : &entry->value;
  }
  // The place of a name among the entries (entries keep their place while the map does not drop
  // removed ones), or npos when absent.
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t indexOf(const APMPRuntimeValue& name) const {
    const Entry* entry = findEntry(name.stringRep());
    return entry == nullptr ? npos : static_cast<size_t>(entry - entries_.data());
  }
  // Whether the entry at `index` holds that name.
  [[gnu::always_inline]] bool namesAt(uint32_t index, const APMPRuntimeValue& name) const {
    // Compared in bytes (a 32-bit index cannot overflow them): the entry count takes a division.
    const size_t bytes =
        static_cast<size_t>(reinterpret_cast<const char*>(std::to_address(entries_.end())) -
                            reinterpret_cast<const char*>(entries_.data()));
    if (size_t{index} * sizeof(Entry) >= bytes) return false;
    const Entry& entry = entries_[index];
    const APMPString* held = entry.name.stringRep();
    const APMPString* asked = name.stringRep();
    // A long name that is not the very string held takes the charged path (its text would be
    // compared unit by unit).
    return !entry.removed && (held == asked || (held->text().size() <= kAPMPShortName &&
                                                APMPString::sameText(held, asked)));
  }
  const APMPRuntimeValue& valueAt(size_t index) const { return entries_[index].value; }
  // Replaces the value at `index` unless the map or the name is frozen.
  [[gnu::always_inline]] void replaceAt(size_t index, APMPRuntimeValue value) {
    Entry& entry = entries_[index];
    if (!immutable_ && !entry.immutable) entry.value = std::move(value);
  }
  // Both do nothing when the map is frozen or the name is a constant. They return the number of
  // bytes the map grew by (0 when the name was present).
  size_t setValue(const APMPRuntimeValue& name, APMPRuntimeValue value);
  size_t setImmutableValue(const APMPRuntimeValue& name, APMPRuntimeValue value);
  void removeValueForName(std::u16string_view name);
  void makeImmutable() { immutable_ = true; }
  bool isImmutable() const { return immutable_; }
  // How a look-up finds a name: by its hash (more than a few names), or by comparing it with each
  // of the slotCount() entries.
  bool isIndexed() const { return index_ != nullptr; }
  size_t slotCount() const { return entries_.size(); }
  // The names as string values, in order.
  std::vector<APMPRuntimeValue> allNames() const;
  size_t count() const { return entries_.size() - removed_; }
  size_t byteSize() const;
  template <typename F>
  void forEachValue(F&& f) const {
    for (const Entry& entry : entries_) {
      if (!entry.removed) f(entry.value);
    }
  }
  // The same while `f` answers true; false when it stopped the walk.
  template <typename F>
  bool forEachValueWhile(F&& f) const {
    for (const Entry& entry : entries_) {
      if (!entry.removed && !f(entry.value)) return false;
    }
    return true;
  }
  void clear();
  // Empties the map and gives its storage back.
  void releaseStorage() {
    clear();
    entries_.shrink_to_fit();
  }

 private:
  struct Entry {
    APMPRuntimeValue name;
    APMPRuntimeValue value;
    // The name's hash, kept from the moment the map is indexed: growing the index, or building it
    // again once removed entries are dropped, reads no name again (a name may be a megabyte).
    size_t hash = 0;
    bool immutable = false;
    bool removed = false;
  };
  // The index's key: a name and its kept hash, which the index reads instead of the name.
  struct IndexKey {
    std::u16string_view name;
    size_t hash;
  };
  struct IndexKeyHash {
    size_t operator()(const IndexKey& key) const { return key.hash; }
  };
  struct IndexKeyEq {
    bool operator()(const IndexKey& a, const IndexKey& b) const {
      return a.hash == b.hash && APMPSameUnits(a.name, b.name);
    }
  };
  using Index = absl::flat_hash_map<IndexKey, size_t, IndexKeyHash, IndexKeyEq,
                                    APMPCountingAllocator<std::pair<const IndexKey, size_t>>>;
  static constexpr size_t kIndexThreshold = 8;
  Entry* findEntry(std::u16string_view name);
  const Entry* findEntry(std::u16string_view name) const;
  Entry* findEntry(const APMPString* name) {
    return const_cast<Entry*>(static_cast<const APMPPropertyMap*>(this)->findEntry(name));
  }
  const Entry* findEntry(const APMPString* name) const {
    if (index_ != nullptr) return findEntry(std::u16string_view(name->text()));
    for (const Entry& entry : entries_) {
      if (!entry.removed && APMPString::sameText(entry.name.stringRep(), name)) return &entry;
    }
    return nullptr;
  }
  size_t store(const APMPRuntimeValue& name, APMPRuntimeValue value, bool immutable);
  // Indexes the names when the map passes a few of them: each name is hashed then, once. The
  // index's storage is charged as a new object, and each name longer than kAPMPShortName its
  // length, and so is the index's growth past its room, each to the run of the runtime whose
  // memory budget the name is charged to (chargeTo).
  void indexNames();
  static void chargeTo(const APMPRuntimeValue& name, uint64_t units);
  // Builds the index again from the kept hashes.
  void rebuildIndex();
  // Frees the index, its block given back to the tally.
  void dropIndex();

  APMPHeldTally* tally() const { return entries_.get_allocator().tally(); }

  std::vector<Entry, APMPCountingAllocator<Entry>> entries_;
  // Built once the map holds more than a few names; its own block counted in the tally where it
  // is made and freed (rebuildIndex, dropIndex).
  std::unique_ptr<Index> index_;
  uint32_t removed_ = 0;
  bool immutable_ = false;
};

#endif  // MEASUREMENT_RULES_OBJECT_TABLES_H_
