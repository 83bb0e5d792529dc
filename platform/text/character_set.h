// Sets of Unicode code points ("character classes"): the predefined classes the system asks for
// (white space, new lines, digits, letters, ...) and sets built from ICU set patterns or from a
// list of characters, with the text operations that take a set (trimming, membership).
//
// A CharacterSet is an immutable value, cheap to copy and safe to share between threads.
// Real implementation (ICU UnicodeSet, frozen).
#ifndef PLATFORM_TEXT_CHARACTER_SET_H_
#define PLATFORM_TEXT_CHARACTER_SET_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform::text {

class CharacterSet {
 public:
  // The empty set.
  CharacterSet();

  // Space separators (general category Zs) and the tab.
  static const CharacterSet& whitespaces();
  // U+000A to U+000D, U+0085, U+2028 and U+2029.
  static const CharacterSet& newlines();
  // The union of the two above.
  static const CharacterSet& whitespacesAndNewlines();
  // Decimal digits of every script (Nd).
  static const CharacterSet& decimalDigits();
  // Letters and marks (L*, M*).
  static const CharacterSet& letters();
  static const CharacterSet& lowercaseLetters();  // Ll
  static const CharacterSet& uppercaseLetters();  // Lu, Lt
  // Letters, marks and numbers (L*, M*, N*).
  static const CharacterSet& alphanumerics();
  static const CharacterSet& punctuation();        // P*
  static const CharacterSet& symbols();            // S*
  static const CharacterSet& controlCharacters();  // Cc, Cf

  // An ICU set pattern such as "[a-z0-9_]" or "[[:L:]-[:Lu:]]"; InvalidArgument when it does not
  // parse.
  static absl::StatusOr<CharacterSet> fromPattern(std::string_view pattern);
  // Every code point of `characters` (UTF-8).
  static absl::StatusOr<CharacterSet> fromCharacters(std::string_view characters);

  bool contains(char32_t code_point) const;
  // True when every code point of `text` is in the set (true for the empty text). False for
  // ill-formed UTF-8.
  bool containsAll(std::string_view text) const;

  CharacterSet inverted() const;
  CharacterSet unionWith(const CharacterSet& other) const;
  CharacterSet subtracting(const CharacterSet& other) const;
  CharacterSet intersecting(const CharacterSet& other) const;

  bool operator==(const CharacterSet& other) const;

 private:
  struct Impl;
  explicit CharacterSet(std::shared_ptr<const Impl> impl);
  // A copy of this set changed by `change` (which takes the ICU set).
  template <typename Change>
  CharacterSet modified(Change change) const;
  std::shared_ptr<const Impl> impl_;
};

// `text` without the leading and trailing code points that are in `set`.
absl::StatusOr<std::string> trimming(std::string_view text, const CharacterSet& set);

}  // namespace platform::text

#endif  // PLATFORM_TEXT_CHARACTER_SET_H_
