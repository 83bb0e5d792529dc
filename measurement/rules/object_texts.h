// The texts of the event-editing interpreter as a run reads and makes them.
//
// An operation reads a value's text through an APMPText: a string's own units where they are, or
// the text another value converted to. A new string is checked where its storage is taken
// (APMPObjectManager::makeString, makeConcatenation). The storage of a string itself, a long one
// on large blocks of its own included, is APMPString's (runtime_value.h).
//
// Invariants, each with the row that fails without it:
// - A string's text is read in place, never copied, and a text longer than kAPMPShortName is
//   charged its length wherever it is used (textOf, chargeLongText): a megabyte key costs a
//   megabyte of work at each look-up. CostTest.LongKeysAreChargedTheirLengthAtEachUse.
// - A number whose text is worked out digit by digit is charged kConversionWork before it is
//   converted; a short integer's digits are not.
//   WorkBudgetTest.NumbersTurnedIntoTextAreChargedTheirConversion.
// - A new string past the length limit fails with code 19 before anything is copied or charged,
//   whatever its maker checked before (a text grown in place, one made by a concatenation).
//   MathCommandsTest.ConcatenationLeavesSharedStringsAlone.
// - A new string made with an error to report is checked against the memory budget, the work
//   budget and the fuse where its storage is taken, so a native loop that makes strings stops
//   there and not one evaluation later; it is charged kStringWork and its length. The memory:
//   CostTest.StringsMadeInNativeLoopsStopAtTheMemoryBudget; the fuse:
//   FuseTest.HostConversionStopsAtTheFuse.
#ifndef MEASUREMENT_RULES_OBJECT_TEXTS_H_
#define MEASUREMENT_RULES_OBJECT_TEXTS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "measurement/rules/runtime_value.h"

// Names and keys up to this many UTF-16 units are looked up for free; longer ones are charged as
// work at each look-up, so a program cannot make every look-up hash a megabyte.
inline constexpr size_t kAPMPShortName = 64;

// The text of a value for one operation of a run: a string value's own text, read where it is
// (the value must outlive this), or the text another value converted to.
class APMPText {
 public:
  static APMPText of(std::u16string_view text) { return APMPText(text, {}, false); }
  static APMPText owning(std::u16string text) { return APMPText({}, std::move(text), true); }
  std::u16string_view str() const { return owns_ ? std::u16string_view(owned_) : text_; }
  operator std::u16string_view() const { return str(); }
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  bool operator==(std::u16string_view other) const { return APMPSameUnits(str(), other); }
  // A text to keep: the converted one is moved out, a string's own is copied.
  std::u16string take() && { return owns_ ? std::move(owned_) : std::u16string(text_); }

 private:
  APMPText(std::u16string_view text, std::u16string owned, bool owns)
      : owned_(std::move(owned)), text_(text), owns_(owns) {}
  std::u16string owned_;
  std::u16string_view text_;
  bool owns_;
};

#endif  // MEASUREMENT_RULES_OBJECT_TEXTS_H_
