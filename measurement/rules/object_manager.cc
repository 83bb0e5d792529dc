#include "measurement/rules/object_manager.h"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <type_traits>
#include <utility>

#include "measurement/rules/evaluator.h"
#include "measurement/rules/statement.h"
#include "platform/foundation/process_allocator.h"
#include "platform/security/secure_random.h"

namespace {

// What an entry of a property map or an element costs, roughly, in memory.
constexpr size_t kEntryBytes = sizeof(APMPRuntimeValue) * 2 + 16;
constexpr size_t kElementBytes = sizeof(APMPRuntimeValue);
// Elements a list grows by between two counts toward the fuse (a megabyte).
constexpr size_t kGrowthStep = size_t{1} << 16;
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

// A method call on a map or a function: a property holding a function is called, any other
// property is not a method, "hasOwnProperty" asks the properties, and the rest is the base methods.
APMPRuntimeValue ApplyPropertyMethod(APMPHeapObject* self, const APMPPropertyMap& properties,
                                     std::u16string_view name,
                                     std::span<const APMPRuntimeValue> arguments, APMPScope* scope,
                                     APMPError* error) {
  if (const APMPRuntimeValue* property = properties.find(name)) {
    APMPRuntimeValue callee = *property;
    if (APMPFunctionValue* function = callee.asFunction()) {
      return function->invokeWithArguments(arguments, scope, error);
    }
    APMPSetError(error, kAPMPErrorUnknownMethod);
    return APMPRuntimeValue();
  }
  if (name == u"hasOwnProperty") {
    APMPValueList values;
    if (!APMPEvaluateArguments(arguments, scope, &values, error)) return APMPRuntimeValue();
    if (!APMPArgumentCountEquals(values.size(), 1, error)) return APMPRuntimeValue();
    APMPText key = scope->objectManager()->textOf(values[0], error);
    if (error->isSet()) return APMPRuntimeValue();
    return APMPRuntimeValue::boolean(properties.hasName(key));
  }
  return APMPApplyBaseMethod(APMPRuntimeValue::object(self), name, scope, error);
}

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

// ---- Marking ----

void APMPMarkValue(const APMPRuntimeValue& value, std::vector<APMPHeapObject*>* stack) {
  const APMPRuntimeValue* v = &value;
  // Return data may nest; walk it without recursion.
  while (v->isReturn()) v = &v->controlData();
  if (v->isHeapObject()) stack->push_back(v->heapObject());
}

// ---- Maps ----

void APMPMapValue::setValue(APMPRuntimeValue value, const APMPRuntimeValue& name) {
  APMPObjectManager* manager = objectManager();
  manager->noteWrite(this, value);
  properties_.setValue(name, std::move(value));
  manager->recharge(this, APMPMapValue::byteSize());
}

void APMPMapValue::removeValueForProperty(std::u16string_view name) {
  objectManager()->noteChange(this);
  properties_.removeValueForName(name);
}

APMPRuntimeValue APMPMapValue::applyWithName(std::u16string_view name,
                                             std::span<const APMPRuntimeValue> arguments,
                                             APMPScope* scope, APMPError* error) {
  return ApplyPropertyMethod(this, properties_, name, arguments, scope, error);
}

size_t APMPMapValue::byteSize() const {
  return APMPAllocationBytes(sizeof(*this)) + properties_.byteSize();
}

APMPHeldTally* APMPHeapObject::heldTally() const { return manager_->tallyOf(this); }

// ---- Arrays ----

APMPArrayValue::APMPArrayValue(APMPObjectManager* manager, APMPValueVector elements)
    : APMPHeapObject(Type::kArray, manager), elements_(std::move(elements)) {}

APMPArrayValue::~APMPArrayValue() {
  if (named_) objectManager()->dropListProperties(this);
}

const APMPPropertyMap* APMPArrayValue::namedProperties() const {
  return named_ ? objectManager()->listProperties(this) : nullptr;
}

APMPPropertyMap& APMPArrayValue::properties() {
  if (named_) return *const_cast<APMPPropertyMap*>(objectManager()->listProperties(this));
  named_ = true;
  return objectManager()->makeListProperties(this);
}

APMPPropertyMap& APMPObjectManager::makeListProperties(const APMPArrayValue* list) {
  auto properties = std::make_unique<APMPPropertyMap>(tallyOf(list));
  tallyOf(list)->take(properties.get());
  APMPPropertyMap& made = *properties;
  listProperties_[list] = std::move(properties);
  return made;
}

void APMPObjectManager::dropListProperties(const APMPArrayValue* list) {
  auto it = listProperties_.find(list);
  if (it == listProperties_.end()) return;
  tallyOf(list)->giveBack(it->second.get());
  listProperties_.erase(it);
}

std::vector<APMPRuntimeValue> APMPArrayValue::allElements() const {
  std::vector<APMPRuntimeValue> out;
  out.reserve(elements_.size());
  for (const APMPRuntimeValue& v : elements_) {
    out.push_back(v.isHole() ? APMPRuntimeValue() : v);
  }
  return out;
}

bool APMPArrayValue::reserveFor(size_t length, APMPError* error) {
  if (length > objectManager()->limits().arrayLength) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  if (length > elements_.size()) {
    // Checked before the elements are taken, and only what is not taken yet: the storage a list
    // holds past its elements (reserved, or left by a growth) was checked and charged when it
    // was taken, so appends into it ask for nothing again. The slots are charged once taken
    // (recharge), at the size the storage then has (growthCapacity keeps that within the room
    // the check saw).
    const size_t added = length - elements_.size();
    const size_t taken = length > elements_.capacity() ? length - elements_.capacity() : 0;
    if (taken > 0 && !objectManager()->memoryFits(taken * kElementBytes, error)) return false;
    if (!objectManager()->chargeWork(added * APMPObjectManager::kElementWork, error)) return false;
  }
  return true;
}

size_t APMPArrayValue::growthCapacity(size_t length) const {
  const size_t capacity = elements_.capacity();
  if (length <= capacity) return capacity;
  // Twice the storage, as a vector grows, but never past the longest list or the room the
  // memory budget has left: a list that grows near the budget's edge takes what it needs, not
  // twice what it holds, and its charge stays what its check let through.
  const APMPMemoryBudget* budget = objectManager()->memoryBudget();
  const size_t room =
      budget->used() < budget->limit() ? (budget->limit() - budget->used()) / kElementBytes : 0;
  const size_t doubled = std::min(2 * capacity, objectManager()->limits().arrayLength);
  return std::max(length, std::min(doubled, capacity + room));
}

void APMPArrayValue::growStorage(size_t length) {
  if (length > elements_.capacity()) {
    elements_.reserve(growthCapacity(length));
    platform::adviseLargePages(elements_.data(), elements_.capacity() * kElementBytes);
  }
}

namespace {

// The index a key names, when it is an array index that fits in memory at all.
bool keyIndex(const APMPRuntimeValue& key, double* index) { return APMPArrayIndexOf(key, index); }

}  // namespace

// An index ("length" is none) reaches its element without a text; any other key is looked up by
// its text.
bool APMPArrayValue::hasProperty(const APMPRuntimeValue& key, APMPError* error) const {
  double index;
  if (keyIndex(key, &index)) {
    return index < static_cast<double>(elements_.size()) &&
           !elements_[static_cast<size_t>(index)].isHole();
  }
  APMPText name = objectManager()->textOf(key, error);
  if (error->isSet()) return false;
  if (key.isString() && name == u"length") return true;
  const APMPPropertyMap* properties = namedProperties();
  return properties != nullptr && properties->hasName(name);
}

APMPRuntimeValue APMPArrayValue::valueForProperty(const APMPRuntimeValue& key,
                                                  APMPError* error) const {
  double index;
  if (keyIndex(key, &index)) {
    if (index >= static_cast<double>(elements_.size())) return APMPRuntimeValue();
    const APMPRuntimeValue& v = elements_[static_cast<size_t>(index)];
    return v.isHole() ? APMPRuntimeValue() : v;
  }
  APMPText name = objectManager()->textOf(key, error);
  if (error->isSet()) return APMPRuntimeValue();
  if (key.isString() && name == u"length") {
    return APMPRuntimeValue::number(static_cast<double>(elements_.size()));
  }
  const APMPPropertyMap* properties = namedProperties();
  return properties == nullptr ? APMPRuntimeValue() : properties->valueForName(name);
}

void APMPArrayValue::setValue(APMPRuntimeValue value, const APMPRuntimeValue& key,
                              APMPError* error) {
  double index;
  if (keyIndex(key, &index)) {
    if (index >= static_cast<double>(objectManager()->limits().arrayLength)) {
      APMPSetError(error, kAPMPErrorResourceLimit);
      return;
    }
    setElement(static_cast<size_t>(index), std::move(value), error);
    return;
  }
  APMPText name = objectManager()->textOf(key, error);
  if (error->isSet()) return;
  if (key.isString() && name == u"length") {
    double length;
    if (!APMPArrayIndexOf(value, &length)) {
      APMPSetError(error, kAPMPErrorInvalidLength);
      return;
    }
    if (length > static_cast<double>(objectManager()->limits().arrayLength)) {
      APMPSetError(error, kAPMPErrorResourceLimit);
      return;
    }
    setLength(static_cast<size_t>(length), error);
    return;
  }
  APMPRuntimeValue nameValue =
      key.isString() ? key : objectManager()->makeString(std::move(name).take(), error);
  if (error->isSet()) return;
  objectManager()->noteWrite(this, value);
  properties().setValue(nameValue, std::move(value));
  objectManager()->recharge(this, APMPArrayValue::byteSize());
}

void APMPArrayValue::removeValueForProperty(const APMPRuntimeValue& key, APMPError* error) {
  double index;
  objectManager()->noteChange(this);
  if (keyIndex(key, &index)) {
    if (index < static_cast<double>(elements_.size())) {
      objectManager()->listWillChange(this);
      elements_[static_cast<size_t>(index)] = APMPRuntimeValue::hole();
    }
    return;
  }
  APMPText name = objectManager()->textOf(key, error);
  if (error->isSet()) return;
  if (named_) properties().removeValueForName(name);
}

std::vector<APMPRuntimeValue> APMPArrayValue::allPropertyNames() const {
  std::vector<APMPRuntimeValue> names;
  if (const APMPPropertyMap* properties = namedProperties()) names = properties->allNames();
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (elements_[i].isHole()) continue;
    std::string digits = std::to_string(i);
    names.push_back(
        objectManager()->makeString(std::u16string(digits.begin(), digits.end()), nullptr));
  }
  return names;
}

bool APMPArrayValue::setLength(size_t length, APMPError* error) {
  // Each element made or dropped is work, beside the memory the longer list takes: a program that
  // grows a list to millions of holes and cuts it back in a loop holds little memory at a time.
  const size_t size = elements_.size();
  if (!objectManager()->chargeWork(length > size ? length - size : size - length, error)) {
    return false;
  }
  if (!reserveFor(length, error)) return false;
  objectManager()->listWillChange(this);
  objectManager()->noteChange(this);
  if (length <= size + kGrowthStep) {
    // A long list that moves to larger storage moves in steps.
    if (length > elements_.capacity() && size > kGrowthStep) {
      const std::vector<APMPRuntimeValue> holes(length - size, APMPRuntimeValue::hole());
      return insertInSteps(size, holes, error);
    }
    noteGrowth(length);
    growStorage(length);
    elements_.resize(length, APMPRuntimeValue::hole());
    objectManager()->recharge(this, APMPArrayValue::byteSize());
    return true;
  }
  // A long growth touches megabytes of fresh pages, which cost far more than their work: it goes
  // a step at a time, each counted toward the fuse, into storage kept only once it is whole (the
  // list's own when it has room), and is undone when the fuse blows meanwhile.
  APMPObjectManager* manager = objectManager();
  APMPValueVector grown(elements_.get_allocator());
  const bool inPlace = length <= elements_.capacity();
  APMPValueVector* into = inPlace ? &elements_ : &grown;
  bool whole = true;
  if (!inPlace) {
    grown.reserve(length);
    platform::adviseLargePages(grown.data(), grown.capacity() * kElementBytes);
    whole = copyInSteps(elements_, &grown);
  }
  for (size_t at = size; whole && at < length;) {
    const size_t next = std::min(length, at + kGrowthStep);
    manager->noteTransientCopy((next - at) * kElementBytes);
    whole = !manager->fuseBlown();
    if (whole) into->resize(next, APMPRuntimeValue::hole());
    at = next;
  }
  if (!whole) {
    elements_.resize(size);
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  if (!inPlace) elements_.swap(grown);
  manager->recharge(this, APMPArrayValue::byteSize());
  return true;
}

bool APMPArrayValue::setElement(size_t index, APMPRuntimeValue value, APMPError* error) {
  if (index >= elements_.size()) {
    if (!setLength(index + 1, error)) return false;
  }
  objectManager()->listWillChange(this);
  objectManager()->noteWrite(this, value);
  elements_[index] = std::move(value);
  return true;
}

void APMPArrayValue::reverse() {
  objectManager()->listWillChange(this);
  objectManager()->noteChange(this);
  std::reverse(elements_.begin(), elements_.end());
}

// A list that grows past its storage moves to storage twice as large: fresh pages the budget
// does not see (the elements were charged), which count toward the next look at the fuse.
void APMPArrayValue::noteGrowth(size_t length) {
  if (length > elements_.capacity()) {
    objectManager()->noteTransientCopy(growthCapacity(length) * kElementBytes);
  }
}

bool APMPArrayValue::copyInSteps(std::span<const APMPRuntimeValue> from,
                                 APMPValueVector* to) const {
  APMPObjectManager* manager = objectManager();
  for (size_t done = 0; done < from.size();) {
    const size_t next = std::min(from.size(), done + kGrowthStep);
    manager->noteTransientCopy((next - done) * kElementBytes);
    if (manager->fuseBlown()) return false;
    to->insert(to->end(), from.begin() + static_cast<std::ptrdiff_t>(done),
               from.begin() + static_cast<std::ptrdiff_t>(next));
    done = next;
  }
  return true;
}

bool APMPArrayValue::insertInSteps(size_t at, std::span<const APMPRuntimeValue> values,
                                   APMPError* error) {
  APMPObjectManager* manager = objectManager();
  const size_t size = elements_.size();
  const size_t length = size + values.size();
  manager->listWillChange(this);
  manager->noteWrites(this, values);
  if (length <= size + kGrowthStep && (length <= elements_.capacity() || size <= kGrowthStep)) {
    noteGrowth(length);
    growStorage(length);
    elements_.insert(elements_.begin() + static_cast<std::ptrdiff_t>(at), values.begin(),
                     values.end());
    manager->recharge(this, APMPArrayValue::byteSize());
    return true;
  }
  auto copy = [this](std::span<const APMPRuntimeValue> from, APMPValueVector* to) {
    return copyInSteps(from, to);
  };
  bool whole;
  if (at == size && length <= elements_.capacity()) {
    whole = copy(values, &elements_);
    if (!whole) elements_.resize(size);
  } else {
    // New storage, filled in order and kept only when whole; as large as the old when the
    // elements fit in it (an insertion before the end would otherwise double it every time).
    APMPValueVector grown(elements_.get_allocator());
    grown.reserve(growthCapacity(length));
    platform::adviseLargePages(grown.data(), grown.capacity() * kElementBytes);
    const std::span<const APMPRuntimeValue> held(elements_);
    whole = copy(held.first(at), &grown) && copy(values, &grown) && copy(held.subspan(at), &grown);
    if (whole) elements_.swap(grown);
  }
  manager->recharge(this, APMPArrayValue::byteSize());
  if (!whole) APMPSetError(error, kAPMPErrorResourceLimit);
  return whole;
}

bool APMPArrayValue::reserveStorage(size_t length, APMPError* error) {
  length = std::min(length, objectManager()->limits().arrayLength);
  if (length <= elements_.capacity()) return true;
  // Checked and charged here, where the storage is taken: the appends that fill it take nothing.
  if (!objectManager()->memoryFits((length - elements_.capacity()) * kElementBytes, error)) {
    return false;
  }
  objectManager()->noteTransientCopy(length * kElementBytes);
  elements_.reserve(length);
  platform::adviseLargePages(elements_.data(), elements_.capacity() * kElementBytes);
  objectManager()->recharge(this, APMPArrayValue::byteSize());
  return true;
}

size_t APMPArrayValue::appendElements(std::span<const APMPRuntimeValue> values, APMPError* error) {
  if (!reserveFor(elements_.size() + values.size(), error)) return elements_.size();
  insertInSteps(elements_.size(), values, error);
  return elements_.size();
}

size_t APMPArrayValue::prependElements(std::span<const APMPRuntimeValue> values, APMPError* error) {
  if (!reserveFor(elements_.size() + values.size(), error)) return elements_.size();
  if (!objectManager()->chargeWork(elements_.size(), error)) return elements_.size();
  insertInSteps(0, values, error);
  return elements_.size();
}

APMPRuntimeValue APMPArrayValue::removeFirstElement() {
  if (elements_.empty()) return APMPRuntimeValue();
  objectManager()->listWillChange(this);
  objectManager()->noteChange(this);
  objectManager()->chargeWork(elements_.size(), nullptr);
  APMPRuntimeValue first = std::move(elements_.front());
  elements_.erase(elements_.begin());
  return first;
}

APMPRuntimeValue APMPArrayValue::removeLastElement() {
  if (elements_.empty()) return APMPRuntimeValue();
  objectManager()->listWillChange(this);
  objectManager()->noteChange(this);
  APMPRuntimeValue last = std::move(elements_.back());
  elements_.pop_back();
  return last;
}

APMPValueVector APMPArrayValue::subarray(size_t location, size_t length, APMPError* error) const {
  location = std::min(location, elements_.size());
  length = std::min(length, elements_.size() - location);
  if (!objectManager()->memoryFits(length * kElementBytes, error)) return {};
  if (!objectManager()->chargeWork(length * APMPObjectManager::kElementWork, error)) return {};
  APMPValueVector part(elements_.get_allocator());
  part.reserve(length);
  if (!copyInSteps(std::span<const APMPRuntimeValue>(elements_).subspan(location, length), &part)) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return {};
  }
  return part;
}

APMPValueVector APMPArrayValue::spliceFrom(int64_t start, int64_t deleteCount,
                                           std::span<const APMPRuntimeValue> values,
                                           APMPError* error) {
  int64_t count = static_cast<int64_t>(elements_.size());
  start = std::clamp<int64_t>(start, 0, count);
  deleteCount = std::clamp<int64_t>(deleteCount, 0, count - start);
  size_t newLength = elements_.size() - static_cast<size_t>(deleteCount) + values.size();
  if (!reserveFor(newLength, error)) return {};
  if (!objectManager()->chargeWork(elements_.size() + values.size(), error)) return {};
  objectManager()->listWillChange(this);
  objectManager()->noteWrites(this, values);
  auto first = elements_.begin() + start;
  APMPValueVector removed(std::make_move_iterator(first),
                          std::make_move_iterator(first + deleteCount), elements_.get_allocator());
  first = elements_.erase(first, first + deleteCount);
  if (newLength > elements_.capacity()) {
    const size_t at = static_cast<size_t>(first - elements_.begin());
    noteGrowth(newLength);
    growStorage(newLength);
    first = elements_.begin() + static_cast<std::ptrdiff_t>(at);
  }
  elements_.insert(first, values.begin(), values.end());
  objectManager()->recharge(this, APMPArrayValue::byteSize());
  return removed;
}

bool APMPArrayValue::concat(const APMPRuntimeValue& value, APMPError* error) {
  if (value.isControl()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return false;
  }
  if (APMPArrayValue* other = value.asArray()) {
    // Charged, and checked against the limits, before anything is copied; a copy first only when
    // the argument is this array.
    if (!objectManager()->chargeWork(other->elements_.size(), error)) return false;
    if (other == this) {
      const APMPValueVector copy = other->elements_;
      appendElements(copy, error);
    } else {
      appendElements(other->elements_, error);
    }
  } else {
    appendElements(std::span<const APMPRuntimeValue>(&value, 1), error);
  }
  return !error->isSet();
}

int64_t APMPArrayValue::indexOfValue(const APMPRuntimeValue& value, int64_t fromIndex,
                                     APMPError* error) const {
  if (!objectManager()->chargeWork(elements_.size(), error)) return -1;
  APMPObjectManager* manager = objectManager();
  for (size_t i = static_cast<size_t>(std::max<int64_t>(fromIndex, 0)); i < elements_.size(); ++i) {
    if (!manager->chargeComparison(elements_[i], value, error)) return -1;
    if (APMPValuesStrictlyEqual(elements_[i], value)) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t APMPArrayValue::lastIndexOfValue(const APMPRuntimeValue& value, int64_t fromIndex,
                                         APMPError* error) const {
  if (!objectManager()->chargeWork(elements_.size(), error)) return -1;
  if (fromIndex < 0 || elements_.empty()) return -1;
  size_t i = std::min(static_cast<size_t>(fromIndex), elements_.size() - 1) + 1;
  APMPObjectManager* manager = objectManager();
  while (i-- > 0) {
    if (!manager->chargeComparison(elements_[i], value, error)) return -1;
    if (APMPValuesStrictlyEqual(elements_[i], value)) return static_cast<int64_t>(i);
  }
  return -1;
}

std::u16string APMPArrayValue::stringValueWithSeparator(std::u16string_view separator,
                                                        APMPError* error) const {
  return joinBounded(separator, 0, error);
}

std::u16string APMPArrayValue::joinBounded(std::u16string_view separator, int depth,
                                           APMPError* error) const {
  // Arrays inside arrays join recursively; a cycle or very deep nesting ends at the depth bound.
  static constexpr int kMaxJoinDepth = 32;
  APMPError local;
  if (depth > kMaxJoinDepth) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return u"";
  }
  const size_t limit = objectManager()->limits().stringLength;
  std::u16string out;
  const size_t n = elements_.size();
  // Charged in batches: an element without a text (a hole, undefined, null, or a string, whose
  // units are charged with the result) costs its separator's append and the step, five units (a
  // join of 2^20 holes took 4.5 ms warm, 5.4 ns an element when joins of them ran again and
  // again); any other element is converted, kConversionWork.
  uint64_t pending = 0;
  for (size_t i = 0; i < n; ++i) {
    const APMPRuntimeValue& v = elements_[i];
    bool converted = false;
    if (!v.isHole() && !v.isNullOrUndefined()) {
      if (APMPArrayValue* inner = v.asArray()) {
        out += inner->joinBounded(u",", depth + 1, &local);
      } else {
        out += v.stringValueOrError(&local);
      }
      if (local) {
        if (error != nullptr && !error->isSet()) *error = local;
        return u"";
      }
      converted = !v.isString();
    }
    if (i + 1 < n) out += separator;
    pending += converted ? APMPObjectManager::kConversionWork : 5;
    if (out.size() > limit || ((converted || pending >= 4096 || i + 1 == n) &&
                               !objectManager()->chargeWork(std::exchange(pending, 0), &local))) {
      if (!local) APMPSetError(&local, kAPMPErrorResourceLimit);
      if (error != nullptr && !error->isSet()) *error = local;
      return u"";
    }
  }
  objectManager()->chargeWork(out.size(), nullptr);
  return out;
}

namespace {

// A stable merge sort that never trusts the comparator: whatever it answers, every index stays in
// range and the sort ends after O(n log n) comparisons.
template <typename T, typename A, typename Less>
void mergeSort(std::vector<T, A>& items, Less less) {
  const size_t n = items.size();
  std::vector<T, A> scratch(n, items.get_allocator());
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n);
      size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right only when it is strictly smaller, which keeps equal items in order.
        if (less(items[j], items[i])) {
          scratch[k++] = std::move(items[j++]);
        } else {
          scratch[k++] = std::move(items[i++]);
        }
      }
      while (i < mid) scratch[k++] = std::move(items[i++]);
      while (j < hi) scratch[k++] = std::move(items[j++]);
    }
    items.swap(scratch);
  }
}

}  // namespace

void APMPArrayValue::sortUsingFunctionValue(APMPFunctionValue* comparator, APMPScope* scope,
                                            APMPError* error) {
  APMPObjectManager* manager = objectManager();
  const size_t n = elements_.size();
  if (n < 2) return;
  // The sort works on a copy, with a scratch list as long, and without a comparator on a key per
  // element too: memory held while it runs.
  struct Transient {
    APMPObjectManager* manager;
    size_t bytes;
    ~Transient() { manager->giveTransientMemory(bytes); }
  } transient{manager, n * (2 * sizeof(APMPRuntimeValue) +
                            (comparator == nullptr ? 2 * sizeof(APMPRuntimeValue) : 0))};
  manager->chargeTransientMemory(transient.bytes);
  if (!manager->checkMemory(error)) return;
  // The merges move and compare each element once per level (kMergeWork). Comparisons that read
  // longer texts or call the comparator are charged as they are made.
  size_t levels = 1;
  while ((size_t{1} << levels) < n) ++levels;
  if (!manager->chargeWork(APMPObjectManager::kMergeWork * n * levels, error)) return;
  // The sort's copy and its scratch, counted in no tally: what it holds while it runs is charged
  // as work, and the sorted elements are moved into the list's own storage.
  APMPValueVector items(elements_.begin(), elements_.end());

  // Rank: 0 ordinary, 1 undefined, 2 hole. Returns <0, 0, >0.
  auto rank = [](const APMPRuntimeValue& v) { return v.isHole() ? 2 : (v.isUndefined() ? 1 : 0); };
  if (comparator != nullptr) {
    mergeSort(items, [&](const APMPRuntimeValue& a, const APMPRuntimeValue& b) {
      if (error->isSet()) return false;
      int ra = rank(a), rb = rank(b);
      if (ra != 0 || rb != 0) return ra < rb;
      APMPRuntimeValue args[2] = {a, b};
      APMPRuntimeValue result = comparator->invokeWithArguments(args, scope, error);
      if (error->isSet()) return false;
      double order = result.doubleValueOrError(error);
      return !error->isSet() && order < 0;
    });
  } else {
    // Without a comparator the texts decide. Each element is converted once; a string is its own
    // key, shared rather than copied.
    struct Keyed {
      APMPRuntimeValue key;
      APMPRuntimeValue value;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(n);
    size_t undefinedCount = 0, holeCount = 0;
    for (APMPRuntimeValue& v : items) {
      int r = rank(v);
      if (r == 1) {
        ++undefinedCount;
      } else if (r == 2) {
        ++holeCount;
      } else if (v.isString()) {
        keyed.push_back(Keyed{v, std::move(v)});
      } else {
        if (!manager->chargeWork(APMPObjectManager::kConversionWork, error)) return;
        std::u16string text = v.stringValueOrError(error);
        if (error->isSet()) return;
        APMPRuntimeValue key = manager->makeString(std::move(text), error);
        if (error->isSet()) return;
        keyed.push_back(Keyed{std::move(key), std::move(v)});
      }
    }
    // A comparison reads the units the two texts share, and is charged them: sorting long texts
    // with long common prefixes is bounded by the work budget, not by their count alone.
    uint64_t compared = 0;
    bool stopped = false;
    mergeSort(keyed, [&](const Keyed& a, const Keyed& b) {
      if (stopped) return false;
      const std::u16string_view x = a.key.stringPayload();
      const std::u16string_view y = b.key.stringPayload();
      const size_t shorter = std::min(x.size(), y.size());
      const size_t common = static_cast<size_t>(
          std::mismatch(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(shorter), y.begin())
              .first -
          x.begin());
      compared += common + 1;
      if (compared >= 4096) {
        stopped = !manager->chargeWork(compared, error);
        compared = 0;
      }
      return common < shorter ? x[common] < y[common] : x.size() < y.size();
    });
    if (stopped || !manager->chargeWork(compared, error)) return;
    items.clear();
    for (Keyed& k : keyed) items.push_back(std::move(k.value));
    items.insert(items.end(), undefinedCount, APMPRuntimeValue());
    items.insert(items.end(), holeCount, APMPRuntimeValue::hole());
  }
  // The comparator may have changed the array meanwhile; the sorted copy replaces it.
  manager->listWillChange(this);
  manager->noteWrites(this, items);
  elements_ = std::move(items);
  manager->recharge(this, APMPArrayValue::byteSize());
}

APMPRuntimeValue APMPArrayValue::applyWithName(std::u16string_view name,
                                               std::span<const APMPRuntimeValue> arguments,
                                               APMPScope* scope, APMPError* error) {
  if (const APMPPropertyMap* properties = namedProperties()) {
    if (const APMPRuntimeValue* property = properties->find(name)) {
      APMPRuntimeValue callee = *property;
      if (APMPFunctionValue* function = callee.asFunction()) {
        return function->invokeWithArguments(arguments, scope, error);
      }
      APMPSetError(error, kAPMPErrorUnknownMethod);
      return APMPRuntimeValue();
    }
  }
  return APMPEvaluateArrayCommand(name, this, arguments, scope, error);
}

size_t APMPArrayValue::byteSize() const {
  return APMPAllocationBytes(sizeof(*this)) +
         (elements_.capacity() == 0 ? 0
                                    : APMPAllocationBytes(elements_.capacity() * kElementBytes)) +
         (named_ ? APMPAllocationBytes(sizeof(APMPPropertyMap)) + namedProperties()->byteSize()
                 : 0);
}

// ---- Functions ----

APMPFunctionValue::APMPFunctionValue(APMPObjectManager* manager, APMPRuntimeValue functionName,
                                     std::vector<APMPRuntimeValue> parameterNames,
                                     std::span<const APMPRuntimeValue> statements,
                                     APMPScope* definingScope)
    : APMPHeapObject(Type::kFunction, manager),
      functionName_(std::move(functionName)),
      parameterNames_(parameterNames.begin(), parameterNames.end(),
                      APMPCountingAllocator<APMPRuntimeValue>(heldTally())),
      statements_(statements),
      definingScope_(definingScope),
      properties_(heldTally()) {}

APMPFunctionValue::APMPFunctionValue(APMPObjectManager* manager, std::u16string_view functionName)
    : APMPHeapObject(Type::kFunction, manager),
      functionName_(
          APMPRuntimeValue::string(std::u16string(functionName), manager->memoryBudget())),
      parameterNames_(APMPCountingAllocator<APMPRuntimeValue>(heldTally())),
      definingScope_(manager->scope(nullptr)),
      properties_(heldTally()) {}

void APMPFunctionValue::setValue(APMPRuntimeValue value, const APMPRuntimeValue& name) {
  APMPObjectManager* manager = objectManager();
  manager->noteWrite(this, value);
  properties_.setValue(name, std::move(value));
  manager->recharge(this, APMPFunctionValue::byteSize());
}

void APMPFunctionValue::removeValueForProperty(std::u16string_view name) {
  objectManager()->noteChange(this);
  properties_.removeValueForName(name);
}

APMPRuntimeValue APMPFunctionValue::invokeWithArguments(std::span<const APMPRuntimeValue> arguments,
                                                        APMPScope* scope, APMPError* error) {
  APMPValueList values;
  if (!APMPEvaluateArguments(arguments, scope, &values, error)) return APMPRuntimeValue();
  return invokeWithEvaluatedArguments(values, error);
}

APMPRuntimeValue APMPFunctionValue::invokeWithEvaluatedArguments(
    std::span<const APMPRuntimeValue> arguments, APMPError* error) {
  APMPObjectManager* manager = objectManager();
  struct Frame {
    APMPObjectManager* manager;
    APMPScope* scope;
    ~Frame() { manager->releaseFrame(scope); }
  } frame{manager, manager->acquireFrame(definingScope_)};
  APMPScope* callScope = frame.scope;
  for (size_t i = 0; i < parameterNames_.size(); ++i) {
    callScope->addValue(i < arguments.size() ? arguments[i] : APMPRuntimeValue(),
                        parameterNames_[i]);
  }
  return APMPExecuteFunctionBody(statements_, callScope, error);
}

APMPRuntimeValue APMPFunctionValue::applyWithName(std::u16string_view name,
                                                  std::span<const APMPRuntimeValue> arguments,
                                                  APMPScope* scope, APMPError* error) {
  return ApplyPropertyMethod(this, properties_, name, arguments, scope, error);
}

void APMPFunctionValue::markChildren(std::vector<APMPHeapObject*>* stack) const {
  if (definingScope_ != nullptr) stack->push_back(definingScope_);
  // The statements belong to the loaded program, not to the manager.
  markNative(stack);
}

size_t APMPFunctionValue::byteSize() const {
  return APMPAllocationBytes(sizeof(*this)) +
         (parameterNames_.capacity() == 0
              ? 0
              : APMPAllocationBytes(parameterNames_.capacity() * kElementBytes)) +
         properties_.byteSize();
}

// ---- Scopes ----

APMPScope* APMPScope::createChildScope() { return objectManager()->scope(this); }

namespace {

// What looking a name up in one scope of a chain costs, in work units: the step to the scope,
// then the name's hash in an indexed scope (a unit a UTF-16 unit of the name, and the probe, which
// misses the cache on long chains: 25-30 ns in bench/rules_budget_bench)
// or a comparison with each name of a small one (a unit each, more for long names of one length).
// A walk is charged every scope it looks at, so a chain grown thousands deep costs its depth at
// every look-up that walks it.
uint64_t lookupWork(const APMPPropertyMap& contents, size_t length) {
  if (contents.isIndexed()) return APMPObjectManager::kScopeStepWork + 32 + length;
  return APMPObjectManager::kScopeStepWork + contents.slotCount() * (1 + length / 16);
}

}  // namespace

bool APMPScope::hasName(std::u16string_view name) const {
  uint64_t work = 0;
  bool found = false;
  for (const APMPScope* s = this; s != nullptr && !found; s = s->parent_) {
    work += lookupWork(s->contents_, name.size());
    found = s->contents_.hasName(name);
  }
  objectManager()->chargeWork(work, nullptr);
  return found;
}

APMPRuntimeValue APMPScope::valueForName(std::u16string_view name) const {
  uint64_t work = 0;
  const APMPRuntimeValue* value = nullptr;
  for (const APMPScope* s = this; s != nullptr && value == nullptr; s = s->parent_) {
    work += lookupWork(s->contents_, name.size());
    value = s->contents_.find(name);
  }
  objectManager()->chargeWork(work, nullptr);
  return value == nullptr ? APMPRuntimeValue() : *value;
}

bool APMPScope::hasName(const APMPRuntimeValue& name) const {
  return declaringScope(name) != nullptr;
}

APMPRuntimeValue APMPScope::valueForName(const APMPRuntimeValue& name) const {
  const APMPScope* s = declaringScope(name);
  if (s == nullptr) return APMPRuntimeValue();
  return *s->contents_.find(name);
}

const APMPScope* APMPScope::declaringScope(const APMPRuntimeValue& name) const {
  const size_t length = name.stringPayload().size();
  uint64_t work = 0;
  const APMPScope* s = this;
  for (; s != nullptr; s = s->parent_) {
    work += lookupWork(s->contents_, length);
    if (s->contents_.hasName(name)) break;
  }
  objectManager()->chargeWork(work, nullptr);
  return s;
}

const APMPScope* APMPScope::slotScope(const APMPRuntimeValue& name,
                                      const APMPNameSlot& slot) const {
  const size_t length = name.stringPayload().size();
  uint64_t work = APMPObjectManager::kScopeStepWork;
  const APMPScope* s = this;
  for (uint32_t d = 0; d < slot.depth && s != nullptr; ++d) {
    work += lookupWork(s->contents_, length);
    s = s->contents_.hasName(name) ? nullptr : s->parent_;
  }
  objectManager()->chargeWork(work, nullptr);
  return s != nullptr && s->contents_.namesAt(slot.index, name) ? s : nullptr;
}

const APMPScope* APMPScope::findDeclaring(const APMPRuntimeValue& name, APMPNameSlot* slot) const {
  const size_t length = name.stringPayload().size();
  uint64_t work = 0;
  uint32_t depth = 0;
  const APMPScope* found = nullptr;
  for (const APMPScope* s = this; s != nullptr; s = s->parent_, ++depth) {
    work += lookupWork(s->contents_, length);
    size_t index = s->contents_.indexOf(name);
    if (index != APMPPropertyMap::npos) {
      slot->depth = depth;
      slot->index = static_cast<uint32_t>(index);
      found = s;
      break;
    }
  }
  objectManager()->chargeWork(work, nullptr);
  return found;
}

const APMPRuntimeValue& APMPScope::valueThroughSlot(const APMPRuntimeValue& name,
                                                    APMPNameSlot* slot) const {
  static constinit const APMPRuntimeValue kNoValue;
  const APMPScope* s = slotScope(name, *slot);
  if (s == nullptr) s = findDeclaring(name, slot);
  return s == nullptr ? kNoValue : s->contents_.valueAt(slot->index);
}

bool APMPScope::assignThroughSlot(const APMPRuntimeValue& name, APMPRuntimeValue value,
                                  APMPNameSlot* slot) {
  const APMPScope* found = slotScope(name, *slot);
  if (found == nullptr) found = findDeclaring(name, slot);
  if (found == nullptr) return false;
  // A frozen scope on the way out, the declaring one included, stops the assignment. The way is
  // the one the look-up walked, and paid for.
  for (const APMPScope* s = this; s != found; s = s->parent_) {
    if (s->contents_.isImmutable()) return true;
  }
  if (found->contents_.isImmutable()) return true;
  APMPScope* target = const_cast<APMPScope*>(found);
  APMPObjectManager* manager = objectManager();
  if (manager->olderThanRun(target)) manager->journal(target, slot->index);
  manager->shade(value);
  manager->noteScopeWrite(target);
  target->contents_.replaceAt(slot->index, std::move(value));
  return true;
}

void APMPScope::store(APMPRuntimeValue value, const APMPRuntimeValue& name, bool immutable) {
  APMPObjectManager* manager = objectManager();
  if (manager->olderThanRun(this)) {
    // An older scope: a name it declares is overwritten as the journal can undo; a new name, or
    // a constant, cannot be.
    const size_t index = contents_.indexOf(name);
    if (index == APMPPropertyMap::npos || immutable) {
      manager->noteStateChanged();
    } else {
      manager->journal(this, index);
    }
  }
  manager->shade(value);
  manager->noteScopeWrite(this);
  if (immutable) {
    contents_.setImmutableValue(name, std::move(value));
  } else {
    contents_.setValue(name, std::move(value));
  }
  manager->recharge(this, APMPScope::byteSize());
}

void APMPScope::addValue(APMPRuntimeValue value, const APMPRuntimeValue& name) {
  store(std::move(value), name, false);
}

void APMPScope::addImmutableValue(APMPRuntimeValue value, const APMPRuntimeValue& name) {
  store(std::move(value), name, true);
}

void APMPScope::makeImmutable() {
  objectManager()->noteChange(this);
  contents_.makeImmutable();
}

void APMPScope::setValue(APMPRuntimeValue value, const APMPRuntimeValue& name) {
  // One walk outward to the nearest scope that declares the name (this one when none does); a
  // frozen scope on the way, the declaring one included, stops the assignment, as it would if
  // each scope handed it to its parent.
  const APMPScope* declaring = declaringScope(name);
  APMPScope* target = declaring == nullptr ? this : const_cast<APMPScope*>(declaring);
  for (const APMPScope* s = this;; s = s->parent_) {
    if (s->contents_.isImmutable()) return;
    if (s == target) break;
  }
  target->store(std::move(value), name, false);
}

void APMPScope::markChildren(std::vector<APMPHeapObject*>* stack) const {
  if (parent_ != nullptr) stack->push_back(parent_);
}

size_t APMPScope::byteSize() const {
  return APMPAllocationBytes(sizeof(*this)) + contents_.byteSize();
}

// ---- Manager ----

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
  if (!memoryFits(elements.capacity() * kElementBytes, error)) return nullptr;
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

bool APMPObjectManager::stringFits(size_t length, APMPError* error) {
  if (length > limits_.stringLength) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  // Checked here, where the memory is taken: a native loop that makes strings (splitting, the
  // items of a loop) stops at the memory or work budget, not one evaluation later. Callers without
  // an error out-parameter leave the check to the next evaluation.
  if (error != nullptr) {
    if (!memoryFits(APMPString::chargeFor(length), error)) return false;
    if (work_ > limits_.work || fuseBlown()) {
      stopNextEvaluation();
      APMPSetError(error, kAPMPErrorResourceLimit);
      return false;
    }
  }
  chargeNewString(length);
  return true;
}

APMPRuntimeValue APMPObjectManager::makeString(std::u16string text, APMPError* error,
                                               APMPTextMaker maker) {
  if (!stringFits(text.size(), error)) return APMPRuntimeValue();
  return APMPRuntimeValue::string(std::move(text), budget_, maker);
}

APMPRuntimeValue APMPObjectManager::makeConcatenation(std::u16string_view head,
                                                      std::u16string_view tail, APMPError* error,
                                                      APMPTextMaker maker) {
  if (!stringFits(head.size() + tail.size(), error)) return APMPRuntimeValue();
  return APMPRuntimeValue::concatenation(head, tail, budget_, maker);
}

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

void APMPObjectManager::tellListWalks(const APMPArrayValue* list) {
  // Told once: a walk reads its own copy from then on.
  std::erase_if(listWalks_, [&](APMPListWalk* walk) {
    if (walk->list() != list) return false;
    ++listWalksCopied_;
    walk->listWillChange();
    return true;
  });
}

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

void APMPObjectManager::noteRunEnded() {
  const size_t peak = budget_->peak();
  size_t need = peak > runStart_ ? peak - runStart_ : 0;
  if (runRefusedForMemory_) {
    const size_t room = budget_->limit() > runStart_ ? budget_->limit() - runStart_ : 0;
    need = std::max(need, room + 1);
  }
  runNeed_ = std::max(runNeed_, need);
}

void APMPObjectManager::journal(APMPScope* scope, size_t index) {
  if (!journaling_ || stateChanged_) return;
  if (!journaled_.insert({scope, index}).second) return;
  if (journal_.size() >= kJournalLength) {
    stateChanged_ = true;
    return;
  }
  journal_.push_back(JournalEntry{scope, index, scope->contents_.valueAt(index)});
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

void APMPObjectManager::undoRun() {
  for (auto entry = journal_.rbegin(); entry != journal_.rend(); ++entry) {
    // Put back into a scope a marking under way may have marked already.
    shade(entry->value);
    entry->scope->contents_.replaceAt(entry->index, std::move(entry->value));
  }
  forgetRun();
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

APMPText APMPObjectManager::textOf(const APMPRuntimeValue& value, APMPError* error) {
  if (value.isString()) {
    const std::u16string_view text = value.stringPayload();
    chargeLongText(text.size());
    return APMPText::of(text);
  }
  // Without an error to report, the next evaluation stops the run instead.
  if (value.isNumber() && !APMPNumberTextIsShort(value.numberPayload()) &&
      !chargeWork(kConversionWork, error) && error != nullptr) {
    return APMPText::owning(u"");
  }
  return APMPText::owning(value.stringValueOrError(error));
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
