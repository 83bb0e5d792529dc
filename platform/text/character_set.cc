/*
 * Wraps a frozen ICU UnicodeSet behind a shared const implementation, so a CharacterSet is an
 * immutable handle whose copies share one set. Sets come from ICU patterns, from the code points
 * of UTF-8 text, or from the predefined classes, each parsed on first use and kept for the life of
 * the process. The combining operations clone the set thawed, change the clone and freeze it
 * again, which leaves both operands untouched. Builders and combiners call ensureIcuReady() first,
 * and text input is validated as UTF-8 before it is walked code point by code point.
 */
#include "platform/text/character_set.h"

#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/text/icu_util.h"
#include "platform/text/unicode.h"

namespace platform::text {

// The only state; copies of a CharacterSet share it, and it is never changed once frozen.
struct CharacterSet::Impl {
  icu::UnicodeSet set;
};

namespace {

// Builds one of the predefined classes from a pattern known to be valid.
CharacterSet* predefined(const char* pattern) {
  // A parse failure yields the empty set instead of an error; the pointer is never deleted, so the
  // returned references stay valid until exit.
  absl::StatusOr<CharacterSet> set = CharacterSet::fromPattern(pattern);
  return new CharacterSet(set.ok() ? *std::move(set) : CharacterSet());
}

// Calls `visit(begin, end, code_point)` for each code point of well-formed UTF-8.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    const int64_t begin = i;
    UChar32 c;
    // U8_NEXT advances i past one UTF-8 sequence, so begin and i bracket the bytes of c; every
    // caller validates the text first.
    U8_NEXT(s, i, length, c);
    visit(static_cast<size_t>(begin), static_cast<size_t>(i), c);
  }
}

}  // namespace

CharacterSet::CharacterSet() : CharacterSet(std::make_shared<const Impl>()) {}

CharacterSet::CharacterSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

const CharacterSet& CharacterSet::whitespaces() {
  // Built on the first call only; C++ runs this initialization once even when several threads call
  // at the same moment.
  static const CharacterSet* set = predefined("[\\p{Zs}\\u0009]");
  return *set;
}
const CharacterSet& CharacterSet::newlines() {
  static const CharacterSet* set = predefined("[\\u000A-\\u000D\\u0085\\u2028\\u2029]");
  return *set;
}
const CharacterSet& CharacterSet::whitespacesAndNewlines() {
  static const CharacterSet* set = new CharacterSet(whitespaces().unionWith(newlines()));
  return *set;
}
const CharacterSet& CharacterSet::decimalDigits() {
  static const CharacterSet* set = predefined("[:Nd:]");
  return *set;
}
const CharacterSet& CharacterSet::letters() {
  static const CharacterSet* set = predefined("[[:L:][:M:]]");
  return *set;
}
const CharacterSet& CharacterSet::lowercaseLetters() {
  static const CharacterSet* set = predefined("[:Ll:]");
  return *set;
}
const CharacterSet& CharacterSet::uppercaseLetters() {
  static const CharacterSet* set = predefined("[[:Lu:][:Lt:]]");
  return *set;
}
const CharacterSet& CharacterSet::alphanumerics() {
  static const CharacterSet* set = predefined("[[:L:][:M:][:N:]]");
  return *set;
}
const CharacterSet& CharacterSet::punctuation() {
  static const CharacterSet* set = predefined("[:P:]");
  return *set;
}
const CharacterSet& CharacterSet::symbols() {
  static const CharacterSet* set = predefined("[:S:]");
  return *set;
}
const CharacterSet& CharacterSet::controlCharacters() {
  static const CharacterSet* set = predefined("[[:Cc:][:Cf:]]");
  return *set;
}

absl::StatusOr<CharacterSet> CharacterSet::fromPattern(std::string_view pattern) {
  ensureIcuReady();
  // Both checks run before the conversion below, whose StringPiece takes the size as int32_t.
  if (absl::Status s = validateUtf8(pattern); !s.ok()) return s;
  if (absl::Status s = checkIcuLength(pattern.size()); !s.ok()) return s;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  UErrorCode status = U_ZERO_ERROR;
  auto impl = std::make_shared<Impl>();
  impl->set.applyPattern(text, status);
  if (U_FAILURE(status)) {
    // icuError maps the ICU code to a status; the test expects InvalidArgument for "[a-", with the
    // pattern quoted in the message.
    return icuError(absl::StrCat("invalid character set pattern \"",
                                 absl::string_view(pattern.data(), pattern.size()), "\""),
                    status);
  }
  // Freezing makes the set read-only, so one Impl can be read from several threads at once.
  impl->set.freeze();
  return CharacterSet(std::move(impl));
}

absl::StatusOr<CharacterSet> CharacterSet::fromCharacters(std::string_view characters) {
  ensureIcuReady();
  if (absl::Status s = validateUtf8(characters); !s.ok()) return s;
  auto impl = std::make_shared<Impl>();
  forEachCodePoint(characters, [&](size_t, size_t, UChar32 c) { impl->set.add(c); });
  impl->set.freeze();
  return CharacterSet(std::move(impl));
}

bool CharacterSet::contains(char32_t code_point) const {
  // UChar32 is signed, so values above U+10FFFF are rejected before the cast; 0x110000 gives
  // false.
  return code_point <= 0x10FFFF && impl_->set.contains(static_cast<UChar32>(code_point));
}

bool CharacterSet::containsAll(std::string_view text) const {
  if (!isValidUtf8(text)) return false;
  bool all = true;
  // After the first miss, && skips further lookups, but the walk still runs to the end.
  forEachCodePoint(text, [&](size_t, size_t, UChar32 c) { all = all && impl_->set.contains(c); });
  return all;
}

template <typename Change>
CharacterSet CharacterSet::modified(Change change) const {
  ensureIcuReady();
  // Copies of a frozen ICU set stay frozen (and ignore changes); start from a thawed clone.
  std::unique_ptr<icu::UnicodeSet> thawed(impl_->set.cloneAsThawed());
  // The Impl copies the thawed clone, which is freed on return; change edits that copy, and freeze
  // locks it before it is shared.
  auto impl = std::make_shared<Impl>(Impl{*thawed});
  change(impl->set);
  impl->set.freeze();
  return CharacterSet(std::move(impl));
}

CharacterSet CharacterSet::inverted() const {
  return modified([](icu::UnicodeSet& set) { set.complement(); });
}

CharacterSet CharacterSet::unionWith(const CharacterSet& other) const {
  return modified([&](icu::UnicodeSet& set) { set.addAll(other.impl_->set); });
}

CharacterSet CharacterSet::subtracting(const CharacterSet& other) const {
  return modified([&](icu::UnicodeSet& set) { set.removeAll(other.impl_->set); });
}

CharacterSet CharacterSet::intersecting(const CharacterSet& other) const {
  return modified([&](icu::UnicodeSet& set) { set.retainAll(other.impl_->set); });
}

bool CharacterSet::operator==(const CharacterSet& other) const {
  return impl_->set == other.impl_->set;
}

absl::StatusOr<std::string> trimming(std::string_view text, const CharacterSet& set) {
  if (absl::Status s = validateUtf8(text); !s.ok()) return s;
  // text.size() marks first as not yet set; begin is always below it, so the mark cannot be
  // mistaken for a real offset.
  size_t first = text.size();
  size_t last = text.size();
  forEachCodePoint(text, [&](size_t begin, size_t end, UChar32 c) {
    if (set.contains(static_cast<char32_t>(c))) return;
    if (first == text.size()) first = begin;
    // last moves to the end of each kept code point, so trailing members drop off: trimming " ab "
    // of spaces gives first 1 and last 3, so "ab".
    last = end;
  });
  // Nothing kept, which includes empty text, gives the empty string.
  if (first == text.size()) return std::string();
  return std::string(text.substr(first, last - first));
}

}  // namespace platform::text
