/*
 * Implements the interpreter's value layer: first-error reporting, budget-charged strings,
 * construction and conversion of runtime values, bounded structural equality, and number text.
 * Each APMPString charges its budget when made, through charge(), and gives the same figure back
 * when destroyed. The held-check hook compares what a tally truly holds with what it was charged.
 * Control values share APMPReturnData through a count that is released iteratively. Conversions to
 * numbers charge the parse's work to the run that owns the string or array.
 */
#include "measurement/rules/runtime_value.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "measurement/foundation/event_editing.h"
#include "measurement/rules/object_manager.h"
#include "measurement/rules/statement.h"
#include "platform/foundation/process_allocator.h"
#include "platform/text/character_set.h"

// ---- Errors ----

platform::Error APMPError::toError() const {
  // A non-empty detail becomes the error's description; otherwise only the domain and code are
  // carried.
  if (!detail.empty()) {
    return platform::Error::withDescription(std::string(domain), code, detail);
  }
  return platform::Error(std::string(domain), code);
}

void APMPSetError(APMPError* error, int32_t code) {
  // The first error wins: a set error is never overwritten, and a null error pointer is ignored,
  // so callers may pass nullptr to discard failures.
  if (error == nullptr || error->isSet()) return;
  error->domain = kAPMPRuntimeErrorDomain;
  error->code = code;
}

void APMPSetEditingError(APMPError* error, int32_t code) {
  // Same first-error rule as APMPSetError, but under the event-editing domain.
  if (error == nullptr || error->isSet()) return;
  error->domain = kAPMPEventEditingErrorDomain;
  error->code = code;
}

// ---- Strings ----

size_t APMPUsableHeldBytes(const void* block) {
  // The block's usable size plus one size_t, so every block counts one word more than the room it
  // offers.
  return malloc_usable_size(const_cast<void*>(block)) + sizeof(size_t);
}

const char* APMPTextMakerName(APMPTextMaker maker) {
  switch (maker) {
    case APMPTextMaker::kOther:
      return "a text made whole";
    case APMPTextMaker::kConcatenation:
      return "a concatenation";
    case APMPTextMaker::kAppend:
      return "an append in place";
    case APMPTextMaker::kConcatMethod:
      return "the text method concat";
    case APMPTextMaker::kJoin:
      return "a list's join";
    case APMPTextMaker::kSplit:
      return "the pieces of split";
    case APMPTextMaker::kCount:
      break;
  }
  // kCount and any out-of-range value fall through to "?".
  return "?";
}

const char* APMPTallyName(size_t tally) {
  // Tally indices run text makers first, then the four object kinds, then call frames; for
  // example, index kAPMPTextTallies names "lists".
  if (tally < kAPMPTextTallies) return APMPTextMakerName(static_cast<APMPTextMaker>(tally));
  static constexpr const char* kObjects[] = {"lists", "maps", "functions", "scopes"};
  static_assert(std::size(kObjects) == kAPMPObjectTallies);
  if (tally < kAPMPFrameTally) return kObjects[tally - kAPMPTextTallies];
  return "call frames";
}

bool APMPMemoryBudget::underCharged(size_t* tally) const {
  // Scans every tally in order and reports the first under-charged index through *tally; on false,
  // *tally is left untouched.
  for (size_t i = 0; i < kAPMPTallies; ++i) {
    // held <= charged / 0.9 + slack, in integers.
    if (underCharged(i)) {
      *tally = i;
      return true;
    }
  }
  return false;
}

namespace {
// A process-wide hook; relaxed ordering suffices because only the function pointer itself is
// published.
std::atomic<APMPHeldCheck> heldCheck{nullptr};
}  // namespace

void APMPSetHeldCheck(APMPHeldCheck check) { heldCheck.store(check, std::memory_order_relaxed); }

void APMPCheckHeld(const APMPMemoryBudget& budget, size_t tally) {
  const APMPHeldCheck check = heldCheck.load(std::memory_order_relaxed);
  if (check == nullptr) [[likely]]
    return;
  // Reports only this tally, with its name, held bytes and charged bytes.
  if (budget.underCharged(tally)) {
    check(APMPTallyName(tally), budget.tally(tally).held, budget.tally(tally).charged);
  }
}

void APMPCheckHeld(const APMPMemoryBudget& budget) {
  const APMPHeldCheck check = heldCheck.load(std::memory_order_relaxed);
  if (check == nullptr) [[likely]]
    return;
  size_t tally;
  if (budget.underCharged(&tally)) {
    check(APMPTallyName(tally), budget.tally(tally).held, budget.tally(tally).charged);
  }
}

APMPString::APMPString(std::u16string text, APMPMemoryBudget* budget, APMPTextMaker maker)
    : maker_(maker), budget_(budget) {
  // A long text goes to large-block storage of its own; a short one stays in the inline
  // std::u16string.
  if (isLong(text.size())) {
    takeUnits(text, {});
  } else {
    // Room past the units left by the way the text was built (a doubling append) is given back
    // where it is more than an eighth: the text is charged what its storage takes.
    if (text.capacity() > kInlineUnits && text.capacity() - text.size() > text.size() / 8 + 8) {
      text.shrink_to_fit();
    }
    // text_ shares storage with units_ (long_ chooses which), so it is constructed in place here
    // and destroyed by hand in the destructor.
    new (&text_) std::u16string(std::move(text));
  }
  charge();
}

APMPString::APMPString(std::u16string_view head, std::u16string_view tail, APMPMemoryBudget* budget,
                       APMPTextMaker maker)
    : maker_(maker), budget_(budget) {
  const size_t length = head.size() + tail.size();
  // The joined text is never built first: the long branch copies both parts straight into its
  // blocks.
  if (isLong(length)) {
    takeUnits(head, tail);
  } else {
    // Reserved, then appended: the units are written once.
    new (&text_) std::u16string();
    text_.reserve(length);
    text_.append(head).append(tail);
  }
  charge();
}

void APMPString::takeUnits(std::u16string_view head, std::u16string_view tail) {
  const size_t length = head.size() + tail.size();
  // Storage comes from storageFor(length), the same size the destructor gives back and
  // chargedBytes charges.
  units_.data = static_cast<char16_t*>(platform::takeLargeBlocks(storageFor(length)));
  units_.length = length;
  long_ = true;
  // Empty parts are skipped, so memcpy never sees an empty view's data pointer.
  if (!head.empty()) std::memcpy(units_.data, head.data(), head.size() * sizeof(char16_t));
  if (!tail.empty()) {
    std::memcpy(units_.data + head.size(), tail.data(), tail.size() * sizeof(char16_t));
  }
}

void APMPString::charge() {
  if (budget_ != nullptr) {
    // The retain here is paired with the release in the destructor; the charge is unchecked, so
    // making a string never fails, and noteHeld records actual against charged bytes per maker.
    budget_->retain();
    const size_t charged = chargedBytes();
    budget_->chargeUnchecked(charged);
    budget_->noteHeld(maker_, heldBytes(), charged);
  }
}

void APMPString::append(std::u16string_view tail) {
  // Reached only through appendToUnsharedString, which has already required a short text, a
  // non-null budget, one reference and the same budget.
  const size_t charged = chargedBytes();
  const size_t held = heldBytes();
  // The old figures are noted as given before the append, then the new ones as held, so the
  // per-maker tallies move the string from its old maker to kAppend.
  budget_->noteGiven(maker_, held, charged);
  text_.append(tail);
  maker_ = APMPTextMaker::kAppend;
  const size_t now = chargedBytes();
  // The storage grew by what the append took (its capacity doubles as it fills).
  budget_->chargeUnchecked(now - charged);
  budget_->noteHeld(maker_, heldBytes(), now);
}

APMPString::~APMPString() {
  if (budget_ != nullptr) {
    const size_t charged = chargedBytes();
    // Undoes charge() in reverse: notes given, gives back exactly chargedBytes(), then releases
    // the budget.
    budget_->noteGiven(maker_, heldBytes(), charged);
    budget_->give(charged);
    budget_->release();
  }
  if (long_) {
    platform::giveLargeBlocks(units_.data, storageFor(units_.length));
  } else {
    text_.~basic_string();
  }
}

size_t APMPString::chargedBytes() const {
  // The string object's allocation plus its storage: storageFor for a long text, unitsCharge of
  // size and capacity for a short one.
  return APMPAllocationBytes(sizeof(APMPString)) +
         (long_ ? storageFor(units_.length) : unitsCharge(text_.size(), text_.capacity()));
}

size_t APMPString::heldBytes() const {
  // Measures what the allocator actually holds, as opposed to chargedBytes' computed figure.
  const size_t own = APMPHeldBytes(this);
  if (long_) return own + storageFor(units_.length);
  // A short text sits inside the string.
  const auto* units = reinterpret_cast<const char*>(text_.data());
  const auto* inside = reinterpret_cast<const char*>(&text_);
  // With the small-string layout the units lie inside text_ itself and occupy no block of their
  // own.
  if (units >= inside && units < inside + sizeof(text_)) return own;
  return own + APMPHeldBytes(units);
}

// ---- Value ----

void APMPRuntimeValue::retainControl() const {
  // Only return values carry shared APMPReturnData; break and continue have none.
  if (kind_ == Kind::kControl && return_ != nullptr) {
    ++return_->refs_;
  }
}

void APMPRuntimeValue::releaseControl() {
  if (kind_ == Kind::kControl && return_ != nullptr) {
    // Return values can wrap return values to any depth (a loop can keep wrapping one), so the
    // chain is released in a loop rather than by recursive destructors.
    APMPReturnData* data = return_;
    kind_ = Kind::kUndefined;
    // Each pass drops one reference; at zero, the inner value is moved out before the delete. If
    // the inner value is itself a return, its reference passes to the next pass and the inner
    // value is emptied so its destructor does nothing. For example, return(return(5)) with single
    // references frees both records here, and the 5 is released by inner's destructor.
    while (data != nullptr && --data->refs_ == 0) {
      APMPRuntimeValue inner = std::move(data->data_);
      delete data;
      data = nullptr;
      if (inner.kind_ == Kind::kControl && inner.return_ != nullptr) {
        data = inner.return_;  // take over inner's reference
        inner.kind_ = Kind::kUndefined;
      }
    }
  }
  kind_ = Kind::kUndefined;
}

APMPRuntimeValue APMPRuntimeValue::string(std::u16string text, APMPMemoryBudget* budget,
                                          APMPTextMaker maker) {
  APMPRuntimeValue v(Kind::kString);
  v.string_ = new APMPString(std::move(text), budget, maker);
  return v;
}

APMPRuntimeValue APMPRuntimeValue::concatenation(std::u16string_view head, std::u16string_view tail,
                                                 APMPMemoryBudget* budget, APMPTextMaker maker) {
  APMPRuntimeValue v(Kind::kString);
  v.string_ = new APMPString(head, tail, budget, maker);
  return v;
}

bool APMPRuntimeValue::appendToUnsharedString(std::u16string_view tail, APMPMemoryBudget* budget) {
  // Returns false whenever the caller must build a new string instead: not a string, no budget,
  // shared, a literal, another budget, or a result that would be long.
  if (kind_ != Kind::kString || budget == nullptr) return false;
  APMPString* s = string_;
  // A literal of the programs is never unshared: the runtime keeps it.
  if (s->refs_ != 1 || s->unique_ || s->budget_ != budget) return false;
  // A text that would be long is made anew, in storage of its own (a long one already is, so
  // it is never appended to in place).
  if (APMPString::isLong(s->text().size() + tail.size())) return false;
  s->append(tail);
  return true;
}

APMPRuntimeValue APMPRuntimeValue::object(APMPHeapObject* object) {
  // A null object gives the undefined value rather than failing.
  if (object == nullptr) return APMPRuntimeValue();
  Kind kind;
  switch (object->type()) {
    case APMPHeapObject::Type::kArray:
      kind = Kind::kArray;
      break;
    case APMPHeapObject::Type::kMap:
      kind = Kind::kMap;
      break;
    case APMPHeapObject::Type::kFunction:
      kind = Kind::kFunction;
      break;
    default:
      return APMPRuntimeValue();  // scopes are never values
  }
  APMPRuntimeValue v(kind);
  v.object_ = object;
  return v;
}

APMPRuntimeValue APMPRuntimeValue::statement(const APMPStatementValue* statement) {
  // Statements are not counted: the value only points at a statement owned elsewhere.
  APMPRuntimeValue v(Kind::kStatement);
  v.statement_ = statement;
  return v;
}

APMPRuntimeValue APMPRuntimeValue::breakValue() {
  APMPRuntimeValue v(Kind::kControl);
  v.aux_ = static_cast<uint8_t>(Control::kBreak);
  // A null return_ marks control values without data; controlData then answers undefined.
  v.return_ = nullptr;
  return v;
}

APMPRuntimeValue APMPRuntimeValue::continueValue() {
  APMPRuntimeValue v(Kind::kControl);
  v.aux_ = static_cast<uint8_t>(Control::kContinue);
  v.return_ = nullptr;
  return v;
}

APMPRuntimeValue APMPRuntimeValue::returnValue(APMPRuntimeValue data) {
  APMPRuntimeValue v(Kind::kControl);
  v.aux_ = static_cast<uint8_t>(Control::kReturn);
  // Every return value allocates fresh data with a count, released by releaseControl.
  v.return_ = new APMPReturnData(std::move(data));
  return v;
}

const APMPRuntimeValue& APMPRuntimeValue::controlData() const {
  // Allocated once and never destroyed, so the returned reference stays valid through shutdown.
  static const APMPRuntimeValue* const kUndefined = new APMPRuntimeValue();
  if (kind_ == Kind::kControl && return_ != nullptr) return return_->data();
  return *kUndefined;
}

APMPArrayValue* APMPRuntimeValue::asArray() const {
  // Each typed accessor gives null for any other kind, so callers test the result rather than the
  // kind.
  return kind_ == Kind::kArray ? static_cast<APMPArrayValue*>(object_) : nullptr;
}
APMPMapValue* APMPRuntimeValue::asMap() const {
  return kind_ == Kind::kMap ? static_cast<APMPMapValue*>(object_) : nullptr;
}
APMPFunctionValue* APMPRuntimeValue::asFunction() const {
  return kind_ == Kind::kFunction ? static_cast<APMPFunctionValue*>(object_) : nullptr;
}

bool APMPRuntimeValue::isIdenticalTo(const APMPRuntimeValue& other) const {
  // Identity means same kind and same payload: strings by pointer, so two equal texts in different
  // objects are not identical, and control values by control kind and return-data pointer.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::kUndefined:
    case Kind::kNull:
    case Kind::kHole:
      return true;
    case Kind::kBoolean:
      return bits_ == other.bits_;
    case Kind::kNumber:
      // Numbers are new objects each time; identity only holds for the same object, which a
      // value copy cannot tell apart from an equal number.
      return number_ == other.number_ || (std::isnan(number_) && std::isnan(other.number_));
    case Kind::kString:
      return string_ == other.string_;
    case Kind::kArray:
    case Kind::kMap:
    case Kind::kFunction:
      return object_ == other.object_;
    case Kind::kStatement:
      return statement_ == other.statement_;
    case Kind::kControl:
      return aux_ == other.aux_ && return_ == other.return_;
  }
  return false;
}

// ---- Conversions ----

std::u16string APMPRuntimeValue::stringValueOrError(APMPError* error) const {
  // Arrays are joined with "," (the join may set the error), maps read "[object Object]" and
  // functions give their name; statements, control values and holes set kAPMPErrorNoString and
  // give an empty text.
  switch (kind_) {
    case Kind::kUndefined:
      return u"undefined";
    case Kind::kNull:
      return u"null";
    case Kind::kBoolean:
      return bits_ ? u"true" : u"false";
    case Kind::kNumber:
      return APMPNumberToString(number_);
    case Kind::kString:
      return std::u16string(string_->text());
    case Kind::kArray:
      return asArray()->stringValueWithSeparator(u",", error);
    case Kind::kMap:
      return u"[object Object]";
    case Kind::kFunction:
      return std::u16string(asFunction()->functionName());
    default:
      APMPSetError(error, kAPMPErrorNoString);
      return u"";
  }
}

double APMPRuntimeValue::convertToDouble(APMPError* error) const {
  // Undefined reads NaN, null 0, a boolean 1 or 0; strings and arrays are parsed as text, maps and
  // functions read NaN, and any other kind sets kAPMPErrorNoNumber.
  switch (kind_) {
    case Kind::kUndefined:
      return NAN;
    case Kind::kNull:
      return 0;
    case Kind::kBoolean:
      return bits_ ? 1 : 0;
    case Kind::kNumber:
      return number_;
    case Kind::kString: {
      // Reading a number scans the whole text: the run that made the string pays by its length.
      const std::u16string_view text = string_->text();
      if (string_->budget_ != nullptr) {
        // The work is charged only when the string's budget has a work sink, and the charge is
        // made without an error.
        if (APMPObjectManager* manager = string_->budget_->workSink()) {
          manager->chargeWork(APMPObjectManager::numberTextWork(text.size()), nullptr);
        }
      }
      return APMPStringToNumber(text);
    }
    case Kind::kArray: {
      APMPError inner;
      std::u16string text = asArray()->stringValueWithSeparator(u",", &inner);
      if (inner) {
        // The inner error is copied only when the caller's is unset, keeping the first error.
        if (error != nullptr && !error->isSet()) *error = inner;
        return NAN;
      }
      // An array's parse is charged to the array's own object manager by the joined text's length.
      asArray()->objectManager()->chargeWork(APMPObjectManager::numberTextWork(text.size()),
                                             nullptr);
      return APMPStringToNumber(text);
    }
    case Kind::kMap:
    case Kind::kFunction:
      return NAN;
    default:
      APMPSetError(error, kAPMPErrorNoNumber);
      return NAN;
  }
}

bool APMPRuntimeValue::convertToBoolean(APMPError* error) const {
  switch (kind_) {
    case Kind::kUndefined:
    case Kind::kNull:
      return false;
    case Kind::kBoolean:
      return bits_ != 0;
    case Kind::kNumber:
      // Both zeros and NaN are false; every other number is true.
      return !(number_ == 0 || std::isnan(number_));
    case Kind::kString:
      // Only the empty text is false; "0" and "false" are true.
      return !string_->text().empty();
    case Kind::kArray:
    case Kind::kMap:
    case Kind::kFunction:
      return true;
    default:
      APMPSetError(error, kAPMPErrorNoBoolean);
      return false;
  }
}

// ---- Structural equality ----

namespace {

// Bounds one structural comparison: cyclic or very wide containers end it with "not equal".
struct EqualityBudget {
  int depth = 0;
  size_t visits = 0;
  // At most 64 containers deep and 100000 values visited in all; meeting either bound answers
  // false, even for values that are equal.
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kMaxVisits = 100000;
};

bool structurallyEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b,
                       EqualityBudget& budget) {
  // Every value compared counts a visit, leaves included, so a wide container also meets the
  // bound.
  if (++budget.visits > EqualityBudget::kMaxVisits) return false;
  // Identical non-number values are equal without descending, so an array compared with itself is
  // equal even when it contains itself.
  if (a.isIdenticalTo(b) && a.kind() != APMPRuntimeValue::Kind::kNumber) return true;
  if (a.kind() != b.kind()) return false;
  using Kind = APMPRuntimeValue::Kind;
  switch (a.kind()) {
    case Kind::kUndefined:
    case Kind::kNull:
    case Kind::kHole:
      return true;
    case Kind::kBoolean:
      return a.booleanPayload() == b.booleanPayload();
    case Kind::kNumber:
      return a.numberPayload() == b.numberPayload() ||
             (std::isnan(a.numberPayload()) && std::isnan(b.numberPayload()));
    case Kind::kString:
      return a.stringPayload() == b.stringPayload();
    case Kind::kFunction:
      // Functions are equal only by a shared non-empty name; two distinct unnamed functions never
      // are.
      return !a.asFunction()->functionName().empty() &&
             a.asFunction()->functionName() == b.asFunction()->functionName();
    default:
      break;
  }
  // Depth is checked only for containers, statements and control values, which are the kinds that
  // recurse.
  if (budget.depth >= EqualityBudget::kMaxDepth) return false;
  ++budget.depth;
  bool equal = true;
  switch (a.kind()) {
    case Kind::kArray: {
      const APMPArrayValue* x = a.asArray();
      const APMPArrayValue* y = b.asArray();
      if (x->count() != y->count()) {
        equal = false;
        break;
      }
      for (size_t i = 0; i < x->count() && equal; ++i) {
        const APMPRuntimeValue& p = x->elementAt(i);
        const APMPRuntimeValue& q = y->elementAt(i);
        // A hole matches only a hole: [1, hole] and [1, undefined] differ.
        if (p.isHole() || q.isHole()) {
          equal = p.isHole() && q.isHole();
        } else {
          equal = structurallyEqual(p, q, budget);
        }
      }
      break;
    }
    case Kind::kMap: {
      const APMPPropertyMap& x = a.asMap()->properties();
      const APMPPropertyMap& y = b.asMap()->properties();
      // With equal counts and every name of x found in y with an equal value, the maps match
      // whatever their order.
      if (x.count() != y.count()) {
        equal = false;
        break;
      }
      for (const APMPRuntimeValue& name : x.allNames()) {
        const APMPRuntimeValue* other = y.find(name.stringPayload());
        if (other == nullptr || !structurallyEqual(*x.find(name.stringPayload()), *other, budget)) {
          equal = false;
          break;
        }
      }
      break;
    }
    case Kind::kStatement: {
      const APMPStatementValue* x = a.statementPayload();
      const APMPStatementValue* y = b.statementPayload();
      // Statement names compare as values, then the arguments are compared position by position.
      if (x->name() != y->name() || x->arguments().size() != y->arguments().size()) {
        equal = false;
        break;
      }
      for (size_t i = 0; i < x->arguments().size() && equal; ++i) {
        equal = structurallyEqual(x->arguments()[i], y->arguments()[i], budget);
      }
      break;
    }
    case Kind::kControl:
      // Break against break is equal, since both have undefined data.
      equal =
          a.control() == b.control() && structurallyEqual(a.controlData(), b.controlData(), budget);
      break;
    default:
      equal = false;
  }
  // Every case leaves the switch by break rather than return, so the depth is always restored
  // here.
  --budget.depth;
  return equal;
}

}  // namespace

bool APMPRuntimeValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  // A fresh budget for each top-level comparison.
  EqualityBudget budget;
  return structurallyEqual(*this, other, budget);
}

// ---- Shared routines ----

double APMPToInteger(double x) {
  // NaN reads 0, zeros and infinities are kept, and anything else is truncated toward zero: -2.7
  // becomes -2.
  if (std::isnan(x)) return 0;
  if (x == 0 || std::isinf(x)) return x;
  return std::trunc(x);
}

uint32_t APMPToUint32(double x) {
  // Modulo 2^32: -1 truncates to -1, and fmod leaves -1, which plus 2^32 gives 4294967295; 2^32+5
  // gives 5.
  if (std::isnan(x) || std::isinf(x)) return 0;
  double t = std::trunc(x);
  double m = std::fmod(t, 4294967296.0);  // keeps the sign of t
  if (m < 0) m += 4294967296.0;
  return static_cast<uint32_t>(m);
}

// The unsigned result is reinterpreted modulo 2^32: 4294967295 becomes -1.
int32_t APMPToInt32(double x) { return static_cast<int32_t>(APMPToUint32(x)); }

bool APMPArrayIndexOf(const APMPRuntimeValue& value, double* index) {
  if (!value.isNumber() && !value.isString()) return false;
  // A string's number is read (and charged) as every conversion is.
  const double n = value.doubleValueOrError(nullptr);
  // Only a finite, non-negative integer is an index: 4 and "4" are, 2.5 and -1 are not.
  if (!(std::isfinite(n) && n >= 0 && std::trunc(n) == n)) return false;
  *index = n;
  return true;
}

bool APMPIsArrayIndex(const APMPRuntimeValue& value) {
  double index;
  return APMPArrayIndexOf(value, &index);
}

bool APMPIsConcatenationOperand(const APMPRuntimeValue& value) {
  return value.isArray() || value.isFunction() || value.isMap() || value.isString();
}

bool APMPValuesStrictlyEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case APMPRuntimeValue::Kind::kNumber:
      // Numbers by ==, so NaN never equals itself and +0 equals -0, unlike isIdenticalTo.
      return a.numberPayload() == b.numberPayload();
    case APMPRuntimeValue::Kind::kBoolean:
      return a.booleanPayload() == b.booleanPayload();
    case APMPRuntimeValue::Kind::kString:
      return APMPString::sameText(a.stringRep(), b.stringRep());
    default:
      return a.isIdenticalTo(b);
  }
}

size_t APMPStrictEqualityUnits(const APMPRuntimeValue& a, const APMPRuntimeValue& b) {
  // Zero unless both are strings: the units a strict comparison reads, for charging.
  if (!a.isString() || !b.isString()) return 0;
  return APMPString::comparedUnits(a.stringRep(), b.stringRep());
}

bool APMPNumberValuesEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error) {
  APMPError local;
  double x = a.doubleValueOrError(&local);
  if (local) {
    if (error != nullptr && !error->isSet()) *error = local;
    return false;
  }
  // local is reused: it is still unset here, because the first conversion returned early on error.
  double y = b.doubleValueOrError(&local);
  if (local) {
    if (error != nullptr && !error->isSet()) *error = local;
    return false;
  }
  return x == y;
}

bool APMPStringValuesEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error) {
  // Two strings compare where they are, without copies.
  if (a.isString() && b.isString()) return APMPString::sameText(a.stringRep(), b.stringRep());
  APMPError local;
  std::u16string x = a.stringValueOrError(&local);
  if (local) {
    if (error != nullptr && !error->isSet()) *error = local;
    return false;
  }
  std::u16string y = b.stringValueOrError(&local);
  if (local) {
    if (error != nullptr && !error->isSet()) *error = local;
    return false;
  }
  return APMPSameUnits(x, y);
}

int APMPCompareText(std::u16string_view a, std::u16string_view b) {
  // Stretches both texts hold alike are passed over as bytes (see APMPSameUnits); the first that
  // differs is compared unit by unit, since bytes in memory order do not order 16-bit units.
  constexpr size_t kStretch = 256;
  // For example, two 600-unit texts differing at unit 300 pass over units 0 to 255, stop at the
  // stretch from 256, and compare from there.
  const size_t common = std::min(a.size(), b.size());
  size_t i = 0;
  while (i + kStretch <= common && APMPSameUnits(a.substr(i, kStretch), b.substr(i, kStretch))) {
    i += kStretch;
  }
  // char16_t comparison orders by unit value; the result is folded to -1, 0 or 1.
  int c = a.substr(i).compare(b.substr(i));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool APMPIsWhitespaceOrNewline(char16_t unit) {
  // One bit a UTF-16 unit, looked up once: scans of long texts (trimming, reading numbers) cost
  // a load a unit rather than a set look-up.
  static const std::vector<bool>* const kTable = [] {
    // 65536 entries, one per unit, built once on first use; a surrogate half is looked up as
    // itself, so characters beyond the basic plane never count as whitespace.
    auto* table = new std::vector<bool>(0x10000);
    const platform::text::CharacterSet& set =
        platform::text::CharacterSet::whitespacesAndNewlines();
    for (char32_t c = 0; c < 0x10000; ++c) (*table)[c] = set.contains(c);
    return table;
  }();
  return (*kTable)[unit];
}

// ---- Number text ----

bool APMPNumberTextIsShort(double x) {
  // Short means not finite, or an integer of magnitude below 1e17.
  return !std::isfinite(x) || (x == std::trunc(x) && std::fabs(x) < 1e17);
}

std::u16string APMPNumberToString(double x) {
  // NaN fails the trunc test and infinities the magnitude test; zero, negative zero included, also
  // takes the general path. For example, 42 gives "42".
  if (x == std::trunc(x) && std::fabs(x) < 1e17 && x != 0) {
    // An integer of at most 17 digits, the common case: its digits, without a detour.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(x));
    return std::u16string(buffer, result.ptr);
  }
  std::string text = APMPNumberText(x);
  // Each byte is widened to one unit.
  return std::u16string(text.begin(), text.end());
}

namespace {

bool isWhitespaceOrNewline(char16_t c) { return APMPIsWhitespaceOrNewline(c); }

}  // namespace

double APMPStringToNumber(std::u16string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isWhitespaceOrNewline(text[begin])) ++begin;
  while (end > begin && isWhitespaceOrNewline(text[end - 1])) --end;
  std::u16string_view t = text.substr(begin, end - begin);
  // An empty or all-whitespace text reads 0.
  if (t.empty()) return 0;
  // Only these exact spellings are accepted: "+Infinity" reaches the scan, finds a sign with no
  // digits, and reads NaN.
  if (t == u"NaN") return NAN;
  if (t == u"Infinity") return INFINITY;
  if (t == u"-Infinity") return -INFINITY;
  // Decimal only: [+-] digits [. digits] [(e|E) [+-] digits], with digits on at least one side
  // of the point.
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++fracDigits;
  }
  // "." and "-" alone have no digits on either side and read NaN.
  if (intDigits + fracDigits == 0) return NAN;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    size_t mark = i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) i = mark;  // "1e" is not a number as a whole
  }
  // Trailing text of any kind makes the whole NaN: "12px" and "0x10" are not numbers.
  if (i != t.size()) return NAN;
  std::string narrow;
  narrow.reserve(t.size());
  // from_chars rejects a leading plus sign, so it is dropped; a minus sign is kept.
  size_t from = (t[0] == '+') ? 1 : 0;
  // Every remaining unit has been checked above to be an ASCII digit, sign, point or exponent
  // mark, so narrowing loses nothing.
  for (size_t k = from; k < t.size(); ++k) narrow.push_back(static_cast<char>(t[k]));
  double value = 0;
  auto result = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the scan still names a number.
    return std::strtod(narrow.c_str(), nullptr);
  }
  // Any other parse failure, or a parse that stops short, reads NaN.
  if (result.ec != std::errc() || result.ptr != narrow.data() + narrow.size()) return NAN;
  return value;
}
