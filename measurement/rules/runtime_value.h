// The values of the event-editing interpreter.
//
// Every datum a program touches, its own statements included, is an APMPRuntimeValue: a small
// tagged value of one of these kinds
//   undefined, null, boolean, number (IEEE double), string (UTF-16 text), array, map, function,
//   statement (a node of a loaded program), control (break, continue, return with a datum),
//   and the hole marker, which stands for a missing array element and never escapes an array.
// Undefined, null, the two booleans, break, continue and the hole exist once each; comparing them
// by identity is comparing their kinds.
//
// Strings and return values are immutable and shared by reference counting; the runtime that
// made a string is charged for its memory until the last reference goes. Arrays, maps, functions
// and scopes live in the runtime's object manager (object_manager.h), which owns them and frees
// them in its collector; a value only points at them. Reference counts are not atomic: a runtime
// and its values belong to one queue at a time.
#ifndef MEASUREMENT_RULES_RUNTIME_VALUE_H_
#define MEASUREMENT_RULES_RUNTIME_VALUE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "measurement/rules/rules_error.h"
#include "platform/foundation/process_allocator.h"
#include "platform/text/unicode.h"

class APMPHeapObject;
class APMPArrayValue;
class APMPMapValue;
class APMPFunctionValue;
class APMPStatementValue;
class APMPMemoryBudget;
class APMPObjectManager;
class APMPRuntimeValue;

// Whether two texts hold the same units, compared as bytes: the standard library's comparison of
// 16-bit texts reads a unit at a time (about 0.8 ns a unit, ten times a byte compare's), and equal
// bytes are equal units.
inline bool APMPSameUnits(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

// What the process's allocator takes for a block of `bytes`: the block with its header word,
// rounded up to 16 bytes, at least 32 (the C library's allocator on 64-bit Linux; the address
// sanitizer's counts less). What storage taken from the allocator is charged.
constexpr size_t APMPAllocationBytes(size_t bytes) {
  return std::max<size_t>(32, (bytes + sizeof(size_t) + 15) & ~size_t{15});
}
// What the allocator holds for a block it handed out: its usable bytes and its header word, as
// the allocator itself says (its public call; its header is not read behind its back).
size_t APMPUsableHeldBytes(const void* block);
inline size_t APMPHeldBytes(const void* block) {
  return block == nullptr ? 0 : APMPUsableHeldBytes(block);
}

// The makers of texts, each counted apart where its storage is taken (APMPMemoryBudget::held):
// a maker that charges less than its texts take is told by its name.
enum class APMPTextMaker : uint8_t {
  kOther,          // a text made whole (a literal, a conversion, a slice, a method's result)
  kConcatenation,  // `+` of two texts, copied once into a new string
  kAppend,         // `+` onto a text nothing else holds, appended in place
  kConcatMethod,   // the text method concat
  kJoin,           // a list's join
  kSplit,          // the pieces of split
  kCount,
};
const char* APMPTextMakerName(APMPTextMaker maker);

// What a budget counts the allocator's bytes under: each maker of texts, then each kind of object
// (in the order of APMPHeapObject::Type: lists, maps, functions, scopes), then call frames, the
// lent ones and those kept for reuse.
inline constexpr size_t kAPMPTextTallies = static_cast<size_t>(APMPTextMaker::kCount);
inline constexpr size_t kAPMPObjectTallies = 4;
inline constexpr size_t kAPMPFrameTally = kAPMPTextTallies + kAPMPObjectTallies;
inline constexpr size_t kAPMPTallies = kAPMPFrameTally + 1;
const char* APMPTallyName(size_t tally);

// What one tally holds of the allocator's (or the system's) storage, counted where the storage is
// taken and given back, and what the budget charges for it.
struct APMPHeldTally {
  size_t held = 0;
  size_t charged = 0;
  void take(const void* block) { held += APMPHeldBytes(block); }
  void giveBack(const void* block) {
    const size_t bytes = APMPHeldBytes(block);
    held -= std::min(held, bytes);
  }
  void charge(size_t bytes) { charged += bytes; }
  void uncharge(size_t bytes) { charged -= std::min(charged, bytes); }
};

// The allocator of the storage a program's values hold (a list's elements, a map's entries and
// index, a function's parameters, a scope's names): every block it takes and gives back is counted
// in its tally, so what the values really hold is known at any moment. Without a tally (storage a
// native operation uses for a while), nothing is counted; a list adopts only storage counted in
// its own tally (APMPObjectManager::arrayValue). Storage keeps its tally: what is moved into it
// from storage of another tally (or none) is moved element by element.
template <typename T>
class APMPCountingAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  APMPCountingAllocator() = default;
  explicit APMPCountingAllocator(APMPHeldTally* tally) : tally_(tally) {}
  template <typename U>
  APMPCountingAllocator(const APMPCountingAllocator<U>& other) : tally_(other.tally()) {}
  T* allocate(size_t n) {
    T* block = std::allocator<T>().allocate(n);
    if (tally_ != nullptr) tally_->take(block);
    return block;
  }
  void deallocate(T* block, size_t n) {
    if (tally_ != nullptr) tally_->giveBack(block);
    std::allocator<T>().deallocate(block, n);
  }
  APMPHeldTally* tally() const { return tally_; }
  template <typename U>
  bool operator==(const APMPCountingAllocator<U>& other) const {
    return tally_ == other.tally();
  }

 private:
  APMPHeldTally* tally_ = nullptr;
};

// A block of one object counted in a tally (a map's index, a list's named properties).
template <typename T>
struct APMPCountedDelete {
  APMPHeldTally* tally = nullptr;
  void operator()(T* block) const {
    if (tally != nullptr) tally->giveBack(block);
    delete block;
  }
};
template <typename T>
using APMPCounted = std::unique_ptr<T, APMPCountedDelete<T>>;
template <typename T, typename... Args>
APMPCounted<T> APMPMakeCounted(APMPHeldTally* tally, Args&&... args) {
  T* block = new T(std::forward<Args>(args)...);
  if (tally != nullptr) tally->take(block);
  return APMPCounted<T>(block, APMPCountedDelete<T>{tally});
}

// The elements of a list.
using APMPValueVector = std::vector<APMPRuntimeValue, APMPCountingAllocator<APMPRuntimeValue>>;

// What the checks of the interpreter (its tests, the benchmarks and the fuzz target) are told once
// set, at the start of every run and the end of every load and event: a maker whose texts hold
// more than what they are charged allows (APMPMemoryBudget::underCharged), with what they hold and
// are charged. Unset (the program's own runs), nothing is looked at.
using APMPHeldCheck = void (*)(const char* maker, size_t held, size_t charged);
void APMPSetHeldCheck(APMPHeldCheck check);
void APMPCheckHeld(const APMPMemoryBudget& budget);
// The same for one tally.
void APMPCheckHeld(const APMPMemoryBudget& budget, size_t tally);

// An immutable UTF-16 text shared by the values that hold it.
//
// A text is kept in one of two ways, chosen by its length alone. An ordinary text is a
// std::u16string from the standard allocator. A long one, whose units fill at least fifteen
// sixteenths of a 2 MiB block, gets storage of its own from the system, starting on a block's
// edge and backed by large pages: the first touch of 2 MiB then takes one fault rather than 512,
// which on a loaded machine is tens of milliseconds for the few texts of that length a run may
// make, and more than the work of copying them. What the storage takes past the units (at most a
// sixteenth of a block, or the rest of a 4 KiB page) is charged with them. An ordinary text is
// charged what its storage takes from the allocator: the string's own block, and its units' block
// by its capacity (none for a text short enough to sit inside the string); a text moved in with
// much room past its units is trimmed first.
class APMPString {
 public:
  std::u16string_view text() const {
    return long_ ? std::u16string_view(units_.data, units_.length) : std::u16string_view(text_);
  }
  // The memory budget the string is charged to; null for texts made outside any runtime.
  APMPMemoryBudget* budget() const { return budget_; }

  // Whether a text of `length` units is kept in storage of its own, and the bytes that storage
  // takes: its whole 2 MiB blocks, and past them either one more block (when the rest fills at
  // least fifteen sixteenths of it) or the rest's 4 KiB pages.
  static constexpr size_t kBlock = platform::kLargeBlock;
  static constexpr bool isLong(size_t length) {
    return length >= kBlock / 16 * 15 / sizeof(char16_t);
  }
  static constexpr size_t storageFor(size_t length) {
    const size_t bytes = length * sizeof(char16_t);
    if (!isLong(length)) return bytes;
    const size_t whole = bytes / kBlock * kBlock;
    const size_t rest = bytes - whole;
    if (rest >= kBlock / 16 * 15) return whole + kBlock;
    return whole + (rest + 4095) / 4096 * 4096;
  }
  // Units an ordinary text holds inside the string, without storage of its own.
  static constexpr size_t kInlineUnits = 15 / sizeof(char16_t);
  // What a string of `length` UTF-16 units made to its length is charged to its runtime's memory
  // budget.
  static constexpr size_t chargeFor(size_t length) {
    return APMPAllocationBytes(sizeof(APMPString)) + unitsCharge(length, length);
  }
  // What the units' storage of a text of `length` units and room for `capacity` is charged.
  static constexpr size_t unitsCharge(size_t length, size_t capacity) {
    if (isLong(length)) return storageFor(length);
    if (capacity <= kInlineUnits) return 0;
    return APMPAllocationBytes((capacity + 1) * sizeof(char16_t));
  }

  // Whether two strings hold the same text. The pointers decide for one string, and for two
  // unique strings of one runtime (the runtime keeps one string per distinct literal text of its
  // programs, which is what variable and function names are).
  [[gnu::always_inline]] static bool sameText(const APMPString* a, const APMPString* b) {
    if (a == b) return true;
    if (a->unique_ && b->unique_ && a->budget_ == b->budget_) return false;
    return APMPSameUnits(a->text(), b->text());
  }
  // The units sameText reads: none where the pointers or the lengths decide.
  static size_t comparedUnits(const APMPString* a, const APMPString* b) {
    if (a == b || (a->unique_ && b->unique_ && a->budget_ == b->budget_)) return 0;
    const size_t length = a->text().size();
    return length == b->text().size() ? length : 0;
  }

  APMPString(const APMPString&) = delete;
  APMPString& operator=(const APMPString&) = delete;

 private:
  friend class APMPRuntimeValue;
  // The text of `text`, moved in where it is an ordinary one.
  APMPString(std::u16string text, APMPMemoryBudget* budget, APMPTextMaker maker);
  // The units of `head` followed by those of `tail`, copied once into storage of their kind.
  APMPString(std::u16string_view head, std::u16string_view tail, APMPMemoryBudget* budget,
             APMPTextMaker maker);
  ~APMPString();
  // What the string is charged: its own block and its units' storage.
  size_t chargedBytes() const;
  // What the allocator (or the system, for a long text) holds for them.
  size_t heldBytes() const;
  void charge();
  // Appends in place, charging what the storage grew by.
  void append(std::u16string_view tail);
  // Takes the storage of a long text and copies the units of `head`, then of `tail`, into it.
  void takeUnits(std::u16string_view head, std::u16string_view tail);

  struct Units {
    char16_t* data;
    size_t length;
  };

  uint32_t refs_ = 1;
  bool unique_ = false;
  bool long_ = false;
  APMPTextMaker maker_;
  APMPMemoryBudget* budget_;  // holds a reference; null for texts made outside any runtime
  union {
    std::u16string text_;  // an ordinary text
    Units units_;          // a long one
  };
};

// The datum of a return control value.
class APMPReturnData;

class APMPRuntimeValue {
 public:
  enum class Kind : uint8_t {
    kUndefined,
    kNull,
    kBoolean,
    kNumber,
    kString,
    kArray,
    kMap,
    kFunction,
    kStatement,
    kControl,
    kHole,
  };
  enum class Control : uint8_t { kBreak, kContinue, kReturn };

  // The undefined value.
  constexpr APMPRuntimeValue() : kind_(Kind::kUndefined), aux_(0), number_(0) {}
  [[gnu::always_inline]] APMPRuntimeValue(const APMPRuntimeValue& other)
      : kind_(other.kind_), aux_(other.aux_), number_(other.number_) {
    if (isCounted()) retainCounted();
  }
  APMPRuntimeValue(APMPRuntimeValue&& other) noexcept
      : kind_(other.kind_), aux_(other.aux_), number_(other.number_) {
    other.kind_ = Kind::kUndefined;
  }
  APMPRuntimeValue& operator=(const APMPRuntimeValue& other) {
    if (this != &other) {
      if (other.isCounted()) other.retain();
      if (isCounted()) release();
      kind_ = other.kind_;
      aux_ = other.aux_;
      number_ = other.number_;
    }
    return *this;
  }
  [[gnu::always_inline]] APMPRuntimeValue& operator=(APMPRuntimeValue&& other) noexcept {
    if (this != &other) {
      if (isCounted()) releaseCounted();
      kind_ = other.kind_;
      aux_ = other.aux_;
      number_ = other.number_;
      other.kind_ = Kind::kUndefined;
    }
    return *this;
  }
  [[gnu::always_inline]] ~APMPRuntimeValue() {
    if (isCounted()) releaseCounted();
  }

  static APMPRuntimeValue undefined() { return APMPRuntimeValue(); }
  static APMPRuntimeValue null() { return APMPRuntimeValue(Kind::kNull); }
  static APMPRuntimeValue hole() { return APMPRuntimeValue(Kind::kHole); }
  static APMPRuntimeValue boolean(bool value) {
    APMPRuntimeValue v(Kind::kBoolean);
    v.bits_ = value ? 1 : 0;
    return v;
  }
  static APMPRuntimeValue number(double value) {
    APMPRuntimeValue v(Kind::kNumber);
    v.number_ = value;
    return v;
  }
  // A string charged to `budget` (null: not charged). Callers inside a run use
  // APMPObjectManager::makeString, which also checks the size limits.
  static APMPRuntimeValue string(std::u16string text, APMPMemoryBudget* budget,
                                 APMPTextMaker maker = APMPTextMaker::kOther);
  // A string of the units of `head` followed by those of `tail`, copied once into its storage.
  static APMPRuntimeValue concatenation(std::u16string_view head, std::u16string_view tail,
                                        APMPMemoryBudget* budget,
                                        APMPTextMaker maker = APMPTextMaker::kOther);
  static APMPRuntimeValue object(APMPHeapObject* object);
  static APMPRuntimeValue statement(const APMPStatementValue* statement);
  static APMPRuntimeValue breakValue();
  static APMPRuntimeValue continueValue();
  static APMPRuntimeValue returnValue(APMPRuntimeValue data);

  Kind kind() const { return kind_; }
  bool isUndefined() const { return kind_ == Kind::kUndefined; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isNullOrUndefined() const { return kind_ == Kind::kUndefined || kind_ == Kind::kNull; }
  bool isBoolean() const { return kind_ == Kind::kBoolean; }
  bool isNumber() const { return kind_ == Kind::kNumber; }
  bool isString() const { return kind_ == Kind::kString; }
  bool isArray() const { return kind_ == Kind::kArray; }
  bool isMap() const { return kind_ == Kind::kMap; }
  bool isFunction() const { return kind_ == Kind::kFunction; }
  bool isStatement() const { return kind_ == Kind::kStatement; }
  bool isControl() const { return kind_ == Kind::kControl; }
  bool isHole() const { return kind_ == Kind::kHole; }
  bool isBreak() const { return kind_ == Kind::kControl && control() == Control::kBreak; }
  bool isContinue() const { return kind_ == Kind::kControl && control() == Control::kContinue; }
  bool isReturn() const { return kind_ == Kind::kControl && control() == Control::kReturn; }
  // Arrays, maps and functions: the values kept in the object manager.
  bool isHeapObject() const {
    return kind_ == Kind::kArray || kind_ == Kind::kMap || kind_ == Kind::kFunction;
  }

  bool booleanPayload() const { return bits_ != 0; }
  double numberPayload() const { return number_; }
  std::u16string_view stringPayload() const { return string_->text(); }
  const APMPString* stringRep() const { return string_; }
  // Appends to a string that no other value shares and that `budget` is charged for, in place,
  // charging the growth; false (nothing changed) for any other value. The caller checks the size
  // limits first.
  bool appendToUnsharedString(std::u16string_view tail, APMPMemoryBudget* budget);
  // Marks a string as the runtime's only string of its text (see APMPString::sameText).
  void markUniqueText() {
    if (kind_ == Kind::kString) string_->unique_ = true;
  }
  APMPHeapObject* heapObject() const { return object_; }
  APMPArrayValue* asArray() const;
  APMPMapValue* asMap() const;
  APMPFunctionValue* asFunction() const;
  const APMPStatementValue* statementPayload() const { return statement_; }
  Control control() const { return static_cast<Control>(aux_); }
  // The datum of a return value (the undefined value for break and continue).
  const APMPRuntimeValue& controlData() const;

  // Conversions (the base rules of the language). A value without the conversion (statement,
  // control, hole) sets code 5, 4 or 3 and yields "", NaN or false. Array-to-string joins with
  // "," and may fail with the first failing element's error or with the size limits.
  std::u16string stringValueOrError(APMPError* error) const;
  double doubleValueOrError(APMPError* error) const {
    return kind_ == Kind::kNumber ? number_ : convertToDouble(error);
  }
  bool booleanValueOrError(APMPError* error) const {
    return kind_ == Kind::kBoolean ? bits_ != 0 : convertToBoolean(error);
  }

  // Structural equality: kinds must match; numbers equal or both NaN; strings by text; arrays
  // element by element (holes by identity); maps by their names and values; functions by a
  // non-empty equal name; statements by name and arguments; control values by type and datum.
  // Nested comparison is bounded: a comparison that would go too deep or visit too many values
  // (cyclic containers) answers false.
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const;

  // Identity: the same kind and the same object, or the same shared instance.
  bool isIdenticalTo(const APMPRuntimeValue& other) const;

 private:
  explicit APMPRuntimeValue(Kind kind) : kind_(kind), aux_(0), number_(0) {}
  // Strings and return values hold a reference count; everything else is a plain value.
  [[gnu::always_inline]] bool isCounted() const {
    return kind_ == Kind::kString || kind_ == Kind::kControl;
  }
  void retain() const {
    if (kind_ == Kind::kString) {
      ++string_->refs_;
    } else {
      retainControl();
    }
  }
  void release() {
    if (kind_ == Kind::kString) {
      if (--string_->refs_ == 0) delete string_;
      kind_ = Kind::kUndefined;
    } else {
      releaseControl();
    }
  }
  [[gnu::noinline]] void retainCounted() const { retain(); }
  [[gnu::noinline]] void releaseCounted() { release(); }
  double convertToDouble(APMPError* error) const;
  bool convertToBoolean(APMPError* error) const;
  void retainControl() const;
  void releaseControl();

  Kind kind_;
  // The control type. Set only by constant stores, so kind and aux are written (and copied) as one
  // 16-bit word without a store-forwarding stall; the boolean payload lives in the union.
  uint8_t aux_;
  union {
    double number_;
    uint64_t bits_;  // a boolean: 0 or 1
    APMPString* string_;
    APMPHeapObject* object_;
    const APMPStatementValue* statement_;
    APMPReturnData* return_;
  };
};

class APMPReturnData {
 public:
  explicit APMPReturnData(APMPRuntimeValue data) : data_(std::move(data)) {}
  const APMPRuntimeValue& data() const { return data_; }

 private:
  friend class APMPRuntimeValue;
  uint32_t refs_ = 1;
  APMPRuntimeValue data_;
};

// The memory a runtime is charged for, shared by the runtime and every string it made, so a string
// that outlives its runtime still has somewhere to give its bytes back.
class APMPMemoryBudget {
 public:
  explicit APMPMemoryBudget(size_t limit) : limit_(limit) {}
  APMPMemoryBudget(const APMPMemoryBudget&) = delete;
  APMPMemoryBudget& operator=(const APMPMemoryBudget&) = delete;

  void retain() { ++refs_; }
  void release() {
    if (--refs_ == 0) delete this;
  }
  // Charges `bytes`; false (and nothing charged) when that would pass the limit.
  bool fits(size_t bytes) const { return bytes <= limit_ && used_ <= limit_ - bytes; }
  bool charge(size_t bytes) {
    if (bytes > limit_ || used_ > limit_ - bytes) return false;
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    return true;
  }
  void chargeUnchecked(size_t bytes) {
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    if (used_ > limit_ && overLimit_ != nullptr) *overLimit_ = 0;
  }
  // The most the budget held since resetPeak.
  size_t peak() const { return peak_; }
  void resetPeak() { peak_ = used_; }
  // Where to note that the budget went over its limit: the runtime's evaluation stop, which makes
  // the next evaluation look at every budget. Null when nobody listens.
  void setOverLimitSignal(int32_t* signal) { overLimit_ = signal; }
  // The manager whose runs pay for the work done on the strings charged here (reading a number
  // from a text); null when nobody pays (the manager is gone).
  void setWorkSink(APMPObjectManager* manager) { workSink_ = manager; }
  APMPObjectManager* workSink() const { return workSink_; }
  void give(size_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }
  size_t used() const { return used_; }
  size_t limit() const { return limit_; }

  // What each maker's texts and each kind of object hold of the allocator's (or the system's)
  // storage and what they are charged for it: the one place that knows the bytes a budget's
  // values really hold at any moment.
  using Held = APMPHeldTally;
  const Held& held(APMPTextMaker maker) const { return held_[static_cast<size_t>(maker)]; }
  APMPHeldTally* tally(size_t tally) { return &held_[tally]; }
  const APMPHeldTally& tally(size_t tally) const { return held_[tally]; }
  void noteHeld(APMPTextMaker maker, size_t held, size_t charged) {
    Held& h = held_[static_cast<size_t>(maker)];
    h.held += held;
    h.charged += charged;
  }
  void noteGiven(APMPTextMaker maker, size_t held, size_t charged) {
    Held& h = held_[static_cast<size_t>(maker)];
    h.held -= std::min(h.held, held);
    h.charged -= std::min(h.charged, charged);
  }
  // Bytes a maker may hold past what its charge allows (charged / 0.9): a few blocks whose
  // allocator's header and rounding the charge reads differently from the allocator.
  static constexpr size_t kHeldSlack = size_t{16} << 10;
  // Whether a tally holds more than charged / 0.9 + kHeldSlack; the first such tally.
  bool underCharged(size_t* tally) const;
  bool underCharged(size_t tally) const {
    return held_[tally].held * 9 > held_[tally].charged * 10 + kHeldSlack * 9;
  }

 private:
  ~APMPMemoryBudget() = default;
  Held held_[kAPMPTallies];
  uint32_t refs_ = 1;
  size_t used_ = 0;
  size_t peak_ = 0;
  size_t limit_;
  int32_t* overLimit_ = nullptr;
  APMPObjectManager* workSink_ = nullptr;
};

// ---- Shared routines of the commands ----

// NaN gives 0; 0, -0 and the infinities stay; otherwise truncation toward zero.
double APMPToInteger(double x);
// The standard 32-bit wraps: NaN and the infinities give 0.
int32_t APMPToInt32(double x);
uint32_t APMPToUint32(double x);
// A number or string whose number is finite, not negative and integral (-0 counts).
bool APMPIsArrayIndex(const APMPRuntimeValue& value);
// The same, giving the index: a string's number is read once (and charged by its length).
bool APMPArrayIndexOf(const APMPRuntimeValue& value, double* index);
// Array, function, map and string values.
bool APMPIsConcatenationOperand(const APMPRuntimeValue& value);
// The same kind, then numbers and booleans by number (NaN equals nothing), strings by text,
// everything else by identity.
bool APMPValuesStrictlyEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b);
// The UTF-16 units strict equality of the two reads (two strings of one length), to be charged
// where it is longer than a short name.
size_t APMPStrictEqualityUnits(const APMPRuntimeValue& a, const APMPRuntimeValue& b);
bool APMPNumberValuesEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error);
bool APMPStringValuesEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error);

// Number text of the language: "NaN", "Infinity", "-Infinity", "0" for both zeros; decimal with at
// most 17 significant digits for 1e-6 <= |x| < 1e21; otherwise the shortest scientific form with
// "e+" or "e-" ("1e+21", "1.5e-7"). Never grouping separators.
std::u16string APMPNumberToString(double x);
// Whether x's text is written at once: an integer of at most 17 digits, zero, NaN or an infinity.
// Any other number's text is worked out digit by digit, several times the cost.
bool APMPNumberTextIsShort(double x);
// Strict parse: surrounding whitespace and line breaks are ignored, "" gives 0, "NaN",
// "Infinity" and "-Infinity" name themselves, otherwise the whole text must be one decimal
// number (sign, digits, fraction, exponent); anything else gives NaN.
double APMPStringToNumber(std::u16string_view text);

// The whitespace-and-line-break set that trimming and number parsing skip.
bool APMPIsWhitespaceOrNewline(char16_t unit);

// Plain text order of two UTF-16 texts, by code unit: -1, 0 or 1.
int APMPCompareText(std::u16string_view a, std::u16string_view b);

// UTF-16 from UTF-8 and back, for host strings and tests. Ill-formed input becomes U+FFFD; an
// unpaired surrogate in a runtime string becomes U+FFFD on the way out.
inline std::u16string APMPUtf16(std::string_view utf8) {
  return platform::text::toUtf16Lossy(utf8);
}
inline std::string APMPUtf8(std::u16string_view utf16) {
  return platform::text::fromUtf16Lossy(utf16);
}

#endif  // MEASUREMENT_RULES_RUNTIME_VALUE_H_
