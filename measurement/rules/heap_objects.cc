// Lists, maps, functions and scopes: see heap_objects.h for the rules and their rows.
#include "measurement/rules/heap_objects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "measurement/rules/evaluator.h"
#include "measurement/rules/object_manager.h"
#include "measurement/rules/statement.h"
#include "platform/foundation/process_allocator.h"

namespace {

// Elements a list grows by between two counts toward the fuse (a megabyte).
constexpr size_t kGrowthStep = size_t{1} << 16;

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
              : APMPAllocationBytes(parameterNames_.capacity() * APMPArrayValue::kElementBytes)) +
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
