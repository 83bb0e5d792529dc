// Unicode text helpers over ICU for strings held as UTF-8 in std::string: validation, conversion to
// and from UTF-16, counting in the unit a limit is defined in, trimming to a count, normalization,
// case mapping and comparison.
//
// Limits in the system are counted in different units (bytes on the wire, UTF-16 units where the
// design's strings count them, code points where it counts scalar values), so every count and trim
// names its unit. Input that is not well-formed UTF-8 is refused with InvalidArgument naming the
// byte offset; nothing here guesses or silently repairs.
//
// Real implementation (ICU); all functions are thread-safe.
#ifndef PLATFORM_TEXT_UNICODE_H_
#define PLATFORM_TEXT_UNICODE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform::text {

// OK for well-formed UTF-8 (no overlong forms, no encoded surrogates, nothing above U+10FFFF);
// otherwise InvalidArgument with the offset of the first bad byte.
absl::Status validateUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

absl::StatusOr<std::u16string> toUtf16(std::string_view text);
// Refuses unpaired surrogates.
absl::StatusOr<std::string> fromUtf16(std::u16string_view text);
// The same conversions for text that may be ill-formed (an interpreter's UTF-16 strings, which
// programs can cut between the halves of a surrogate pair): each ill-formed byte sequence or
// unpaired surrogate becomes U+FFFD.
std::u16string toUtf16Lossy(std::string_view text);
std::string fromUtf16Lossy(std::u16string_view text);

enum class TextUnit {
  kBytes,             // UTF-8 bytes
  kUtf16,             // UTF-16 code units (a character above U+FFFF counts 2)
  kCodePoints,        // Unicode scalar values
  kGraphemeClusters,  // user-perceived characters (extended grapheme clusters)
};

absl::StatusOr<size_t> count(std::string_view text, TextUnit unit);

// Where a trimmed text may end.
enum class TrimBoundary {
  // After any whole code point: a combining mark or a joined emoji part may be dropped from the
  // end of the last character. This is how stored values are cut, so counts stay what the unit
  // says.
  kCodePoint,
  // After a whole grapheme cluster only: what is shown never ends in half a character.
  kGraphemeCluster,
};

// The longest prefix of `text` whose length in `unit` is at most `max_count` and that ends on the
// given boundary. A code point is never cut: a UTF-16 limit never splits a surrogate pair and a
// byte limit never splits a UTF-8 sequence. Counting in kGraphemeClusters always keeps clusters
// whole.
absl::StatusOr<std::string> trimmedToCount(std::string_view text, size_t max_count, TextUnit unit,
                                           TrimBoundary boundary = TrimBoundary::kCodePoint);

enum class NormalizationForm { kNFC, kNFD, kNFKC, kNFKD };

absl::StatusOr<std::string> normalize(std::string_view text,
                                      NormalizationForm form = NormalizationForm::kNFC);
absl::StatusOr<bool> isNormalized(std::string_view text,
                                  NormalizationForm form = NormalizationForm::kNFC);

// Full Unicode case mappings (one character may become several: "ß" upper-cases to "SS"). An empty
// `locale` means no locale (the root rules); a locale such as "tr" or "lt" applies its own rules.
absl::StatusOr<std::string> toLower(std::string_view text, std::string_view locale = {});
absl::StatusOr<std::string> toUpper(std::string_view text, std::string_view locale = {});
// The same over UTF-16 units: an unpaired surrogate is not a character and stays as it is.
absl::StatusOr<std::u16string> toLower(std::u16string_view text, std::string_view locale = {});
absl::StatusOr<std::u16string> toUpper(std::u16string_view text, std::string_view locale = {});
// Case folding for caseless matching (locale-independent).
absl::StatusOr<std::string> foldCase(std::string_view text);

// Comparisons return -1, 0 or 1 and order by code point. Canonically equivalent texts compare equal
// ("é" precomposed equals "e" + combining acute). They never fail, because lists of names read from
// disk must always sort: an ill-formed byte sequence compares as U+FFFD, and a text that holds one
// sorts after every well-formed text that compares equal to it, then by its bytes. This keeps the
// order total and consistent.
int compareCanonical(std::string_view a, std::string_view b);
// The same after full case folding: "STRASSE" equals "straße".
int compareCaseInsensitive(std::string_view a, std::string_view b);
inline bool equalsCanonical(std::string_view a, std::string_view b) {
  return compareCanonical(a, b) == 0;
}
inline bool equalsCaseInsensitive(std::string_view a, std::string_view b) {
  return compareCaseInsensitive(a, b) == 0;
}

}  // namespace platform::text

#endif  // PLATFORM_TEXT_UNICODE_H_
