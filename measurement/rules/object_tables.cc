// The named values of an object (APMPPropertyMap) and the manager's table of its objects: see
// object_tables.h for the rules and their rows.
#include "measurement/rules/object_tables.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <type_traits>
#include <utility>

#include "measurement/rules/object_manager.h"
#include "platform/security/secure_random.h"

namespace {

// What an entry of a property map costs, roughly, in memory.
constexpr size_t kEntryBytes = sizeof(APMPRuntimeValue) * 2 + 16;

}  // namespace

// ---- Property map ----

size_t APMPNameHash::operator()(std::u16string_view name) const {
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (!platform::security::secureRandomBytes(k.data(), k.size()).ok()) {
      // No system generator through libsodium: the standard library's source of randomness.
      std::random_device device;
      for (unsigned char& byte : k) byte = static_cast<unsigned char>(device());
    }
    return k;
  }();
  static_assert(crypto_shorthash_BYTES == sizeof(uint64_t));
  uint64_t hash = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&hash),
                   reinterpret_cast<const unsigned char*>(name.data()),
                   name.size() * sizeof(char16_t), key.data());
  return static_cast<size_t>(hash);
}

APMPPropertyMap::Entry* APMPPropertyMap::findEntry(std::u16string_view name) {
  return const_cast<Entry*>(static_cast<const APMPPropertyMap*>(this)->findEntry(name));
}

const APMPPropertyMap::Entry* APMPPropertyMap::findEntry(std::u16string_view name) const {
  if (index_ != nullptr) {
    auto it = index_->find(IndexKey{name, APMPNameHash{}(name)});
    return it == index_->end() ? nullptr : &entries_[it->second];
  }
  for (const Entry& entry : entries_) {
    const std::u16string_view key = entry.name.stringPayload();
    if (key.size() != name.size() || entry.removed) continue;
    if (key.data() == name.data() ||
        std::memcmp(key.data(), name.data(), name.size() * sizeof(char16_t)) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

const APMPRuntimeValue* APMPPropertyMap::find(std::u16string_view name) const {
  const Entry* entry = findEntry(name);
  return entry == nullptr ? nullptr : &entry->value;
}

APMPRuntimeValue APMPPropertyMap::valueForName(std::u16string_view name) const {
  const APMPRuntimeValue* value = find(name);
  return value == nullptr ? APMPRuntimeValue() : *value;
}

size_t APMPPropertyMap::store(const APMPRuntimeValue& name, APMPRuntimeValue value,
                              bool immutable) {
  if (immutable_) return 0;
  const std::u16string_view text = name.stringPayload();
  // Indexed: the name is hashed once, for the look-up and for the new entry.
  const size_t hash = index_ != nullptr ? APMPNameHash{}(text) : 0;
  Entry* entry = nullptr;
  if (index_ != nullptr) {
    auto it = index_->find(IndexKey{text, hash});
    if (it != index_->end()) entry = &entries_[it->second];
  } else {
    entry = findEntry(name.stringRep());
  }
  if (entry != nullptr) {
    if (entry->immutable) return 0;
    entry->value = std::move(value);
    entry->immutable = immutable;
    return 0;
  }
  entries_.push_back(Entry{name, std::move(value), hash, immutable, false});
  if (index_ != nullptr) {
    const size_t capacity = index_->capacity();
    index_->emplace(IndexKey{entries_.back().name.stringPayload(), hash}, entries_.size() - 1);
    // Grown past its room: new storage, as a new object's (the kept hashes moved, no name read).
    if (index_->capacity() != capacity) chargeTo(name, APMPObjectManager::kObjectWork);
  } else if (entries_.size() > kIndexThreshold) {
    indexNames();
  }
  return kEntryBytes + text.size() * 2;
}

size_t APMPPropertyMap::setValue(const APMPRuntimeValue& name, APMPRuntimeValue value) {
  return store(name, std::move(value), false);
}

size_t APMPPropertyMap::setImmutableValue(const APMPRuntimeValue& name, APMPRuntimeValue value) {
  return store(name, std::move(value), true);
}

void APMPPropertyMap::removeValueForName(std::u16string_view name) {
  if (immutable_) return;
  Entry* entry = findEntry(name);
  if (entry == nullptr || entry->immutable) return;
  if (index_ != nullptr) index_->erase(IndexKey{entry->name.stringPayload(), entry->hash});
  entry->removed = true;
  entry->value = APMPRuntimeValue();
  ++removed_;
  // Drop removed entries once they are half the list, so the list stays proportional.
  if (removed_ * 2 > entries_.size()) {
    std::erase_if(entries_, [](const Entry& e) { return e.removed; });
    removed_ = 0;
    if (index_ != nullptr) rebuildIndex();
  }
}

void APMPPropertyMap::chargeTo(const APMPRuntimeValue& name, uint64_t units) {
  if (APMPMemoryBudget* budget = name.stringRep()->budget()) {
    if (APMPObjectManager* manager = budget->workSink()) manager->chargeWork(units, nullptr);
  }
}

void APMPPropertyMap::indexNames() {
  // The index's storage, as a new object's.
  chargeTo(entries_.back().name, APMPObjectManager::kObjectWork);
  for (Entry& entry : entries_) {
    const std::u16string_view text = entry.name.stringPayload();
    entry.hash = APMPNameHash{}(text);
    if (text.size() > kAPMPShortName) chargeTo(entry.name, text.size());
  }
  rebuildIndex();
}

void APMPPropertyMap::dropIndex() {
  if (index_ == nullptr) return;
  if (tally() != nullptr) tally()->giveBack(index_.get());
  index_.reset();
}

void APMPPropertyMap::rebuildIndex() {
  dropIndex();
  index_ = std::make_unique<Index>(0, IndexKeyHash{}, IndexKeyEq{}, Index::allocator_type(tally()));
  if (tally() != nullptr) tally()->take(index_.get());
  index_->reserve(entries_.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (!entry.removed) index_->emplace(IndexKey{entry.name.stringPayload(), entry.hash}, i);
  }
}

std::vector<APMPRuntimeValue> APMPPropertyMap::allNames() const {
  std::vector<APMPRuntimeValue> names;
  names.reserve(count());
  for (const Entry& entry : entries_) {
    if (!entry.removed) names.push_back(entry.name);
  }
  return names;
}

size_t APMPPropertyMap::byteSize() const {
  // Each block as the allocator takes it (APMPAllocationBytes).
  size_t bytes =
      entries_.capacity() == 0 ? 0 : APMPAllocationBytes(entries_.capacity() * sizeof(Entry));
  // The index by the slots its table holds (a slot and a control byte each, and the table's own
  // header and cloned control bytes), not by the names in it: a table holds up to twice as many
  // slots as names.
  if (index_ != nullptr) {
    bytes += APMPAllocationBytes(sizeof(Index));
    if (index_->capacity() > 0) {
      bytes += APMPAllocationBytes(index_->capacity() * (sizeof(Index::slot_type) + 1) + 32);
    }
  }
  return bytes;
}

void APMPPropertyMap::clear() {
  entries_.clear();
  dropIndex();
  removed_ = 0;
}

// ---- The manager's table of objects ----

size_t APMPObjectManager::leastObjectCharge() {
  return APMPAllocationBytes(std::min({sizeof(APMPArrayValue), sizeof(APMPMapValue),
                                       sizeof(APMPScope), sizeof(APMPFunctionValue)}));
}

size_t APMPObjectManager::tableBytes() const {
  const size_t bytes =
      objects_.capacity() * sizeof(APMPHeapObject*) +
      (marks_.capacity() + born_.capacity() + charged_.capacity() + freeSlots_.capacity()) *
          sizeof(uint32_t) +
      (markStack_.capacity() + framePool_.capacity()) * sizeof(APMPHeapObject*);
  return bytes + pooledBytes_;
}

void APMPObjectManager::addToTable(APMPHeapObject* object) {
  if (freeSlots_.size() == deadCount_) {
    if (objects_.size() == objects_.capacity()) growTables();
    object->slot_ = static_cast<uint32_t>(objects_.size());
    objects_.push_back(object);
    marks_.push_back(0);
    born_.push_back(run_);
    charged_.push_back(0);
  } else {
    // The last free slot; the first dead one (past it) takes its place in the list.
    const size_t free = freeSlots_.size() - deadCount_ - 1;
    object->slot_ = freeSlots_[free];
    freeSlots_[free] = freeSlots_.back();
    freeSlots_.pop_back();
    objects_[object->slot_] = object;
    marks_[object->slot_] = 0;
    born_[object->slot_] = run_;
  }
  // Born in a collection under way: to be marked, with what it holds, by the marking; marked
  // already once the sweep has begun (nothing it can hold is unmarked then).
  if (phase_ == Phase::kMarking) {
    markStack_.push_back(object);
  } else if (phase_ == Phase::kSweeping) {
    marks_[object->slot_] = markEpoch_;
  }
}

void APMPObjectManager::listFreeSlot(size_t slot) {
  // Never more places than the table has slots.
  if (freeSlots_.size() == freeSlots_.capacity()) {
    freeSlots_.reserve(
        std::min(std::max(freeSlots_.capacity() * 2, kLeastSlots), objects_.capacity()));
  }
  freeSlots_.push_back(static_cast<uint32_t>(slot));
}

void APMPObjectManager::growTables() {
  const size_t slots = objects_.capacity();
  size_t grown = std::max(slots * 2, kLeastSlots);
  if (slots < slotBound_) {
    grown = std::min(grown, slotBound_);
  } else {
    grown = slots + slots / 8;
  }
  objects_.reserve(grown);
  marks_.reserve(grown);
  born_.reserve(grown);
  charged_.reserve(grown);
}

void APMPObjectManager::fitTables(size_t garbage) {
  // A collection that freed nothing changes nothing here (one right after another, or over a
  // program that made nothing since).
  if (garbage == 0) return;
  // What the live objects need, with the garbage the last two collections that freed any found,
  // the least of them: a program that drops most of its objects once gets its tables back at
  // once, one that makes and drops as many at every event keeps them.
  const size_t live = objects_.size() - freeSlots_.size();
  const size_t need = std::max(live + std::min(garbage, lastGarbage_), kLeastSlots);
  lastGarbage_ = garbage;
  if (objects_.capacity() > 4 * need) {
    compactTables();
    const size_t slots = std::max(objects_.size(), need);
    auto fit = [slots](auto& table) {
      std::remove_reference_t<decltype(table)> fitted;
      fitted.reserve(slots);
      fitted.assign(table.begin(), table.end());
      table.swap(fitted);
    };
    fit(objects_);
    fit(marks_);
    fit(born_);
    fit(charged_);
    ++tableShrinks_;
  }
  // The free slots' list and the marking's stack likewise (the stack is empty between
  // collections).
  if (freeSlots_.capacity() > 4 * std::max(freeSlots_.size(), need)) {
    std::vector<uint32_t>(freeSlots_.begin(), freeSlots_.end()).swap(freeSlots_);
  }
  if (markStack_.capacity() > 4 * need) {
    std::vector<APMPHeapObject*>().swap(markStack_);
    markStack_.reserve(need);
  }
}

bool APMPObjectManager::compactTables() {
  const size_t live = objects_.size() - freeSlots_.size();
  // The free slots below `live`: as many as the live objects at or past it.
  std::erase_if(freeSlots_, [live](uint32_t slot) { return slot >= live; });
  size_t moved = 0;
  while (objects_.size() > live) {
    const size_t from = objects_.size() - 1;
    if (APMPHeapObject* object = objects_[from]) {
      const uint32_t to = freeSlots_.back();
      freeSlots_.pop_back();
      objects_[to] = object;
      // Its mark stays behind: the tables are fitted once a collection has ended, and the next
      // marking reads no mark but its own.
      born_[to] = born_[from];
      charged_[to] = charged_[from];
      object->slot_ = to;
      if (++moved % kCollectionStep == 0 && collectionCut()) {
        // The table stays as long as it is, its free slots past `live` listed again.
        objects_[from] = nullptr;
        for (size_t slot = live; slot < objects_.size(); ++slot) {
          if (objects_[slot] == nullptr) listFreeSlot(slot);
        }
        return false;
      }
    }
    objects_.pop_back();
    marks_.pop_back();
    born_.pop_back();
    charged_.pop_back();
  }
  return true;
}
