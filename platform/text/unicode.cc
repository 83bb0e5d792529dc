/*
 * Converts between UTF-8 and UTF-16, validates UTF-8, counts and trims text in bytes, UTF-16
 * units, code points or grapheme clusters, and normalizes, case-maps, case-folds and compares
 * text, mostly through ICU. Entry points that take UTF-8 validate it first, then call
 * ensureIcuReady and checkIcuLength before handing bytes to ICU, whose lengths are int32. Grapheme
 * work shares one thread-local break iterator, and lower and upper casing share the CaseMapping
 * tables so each direction has one code path per encoding. Errors come back as absl::Status rather
 * than replacement characters, except in the Lossy conversions.
 */
#include "platform/text/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/unorm.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "platform/text/icu_util.h"

namespace platform::text {
namespace {

// Decodes the code point at `*i` and advances past it; negative for an ill-formed sequence (then
// `*i` points past the bytes that were examined).
int32_t nextCodePoint(std::string_view text, int64_t* i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t length = static_cast<int64_t>(text.size());
  int64_t pos = *i;
  UChar32 c;
  // U8_NEXT reads one to four bytes starting at pos, never past length, and moves pos forward even
  // when the sequence is ill-formed.
  U8_NEXT(s, pos, length, c);
  *i = pos;
  return c;
}

// Size of one code point in unit: for example U+00E9 is 2 bytes and 1 UTF-16 unit, while a code
// point above U+FFFF is 4 bytes and 2 units.
size_t unitsOf(UChar32 c, TextUnit unit) {
  switch (unit) {
    case TextUnit::kBytes:
      return static_cast<size_t>(U8_LENGTH(c));
    case TextUnit::kUtf16:
      return static_cast<size_t>(U16_LENGTH(c));
    case TextUnit::kCodePoints:
    case TextUnit::kGraphemeClusters:
      return 1;
  }
  // Reached only for a value outside the enum.
  return 1;
}

// Length of text[begin, end) in `unit`; the range holds well-formed UTF-8.
size_t unitsOf(std::string_view text, TextUnit unit) {
  // Byte length needs no decoding.
  if (unit == TextUnit::kBytes) return text.size();
  size_t n = 0;
  for (int64_t i = 0; i < static_cast<int64_t>(text.size());)
    n += unitsOf(nextCodePoint(text, &i), unit);
  return n;
}

// Calls `visit(begin, end)` with the byte range of each grapheme cluster of well-formed `text`
// until it returns false.
template <typename Visit>
absl::Status forEachGraphemeCluster(std::string_view text, Visit visit) {
  ensureIcuReady();
  // ICU takes int32 lengths and offsets, so longer text is refused here.
  if (absl::Status s = checkIcuLength(text.size()); !s.ok()) return s;
  UErrorCode status = U_ZERO_ERROR;
  // Making a break iterator loads rules; keep one per thread (they are not thread-safe).
  thread_local std::unique_ptr<icu::BreakIterator> iterator;
  // Created lazily on first use in each thread; reset on failure so a later call tries again.
  if (!iterator) {
    iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
      iterator.reset();
      return icuError("cannot create the character break iterator", status);
    }
  }
  // The iterator reports native indices of this UTF-8 text, so begin and end below are byte
  // offsets.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return icuError("cannot open the text", status);
  iterator->setText(utext, status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    return icuError("cannot iterate the text", status);
  }
  // Boundaries run from 0 to the text's end; for "ab" followed by a four-byte sequence they are 0,
  // 1, 2, 6, giving the ranges (0,1), (1,2), (2,6).
  int32_t begin = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       begin = end, end = iterator->next()) {
    if (!visit(static_cast<size_t>(begin), static_cast<size_t>(end))) break;
  }
  // Leave the iterator on an empty text so it never refers to the caller's bytes afterwards.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  iterator->setText(empty, status);
  utext_close(empty);
  utext_close(utext);
  return absl::OkStatus();
}

// The returned normalizer is an ICU singleton, not owned by the caller.
const icu::Normalizer2* normalizer(NormalizationForm form, UErrorCode& status) {
  switch (form) {
    case NormalizationForm::kNFC:
      return icu::Normalizer2::getNFCInstance(status);
    case NormalizationForm::kNFD:
      return icu::Normalizer2::getNFDInstance(status);
    case NormalizationForm::kNFKC:
      return icu::Normalizer2::getNFKCInstance(status);
    case NormalizationForm::kNFKD:
      return icu::Normalizer2::getNFKDInstance(status);
  }
  // Reached only for a value outside the enum.
  return icu::Normalizer2::getNFCInstance(status);
}

icu::StringPiece piece(std::string_view text) {
  // The int32 cast holds because every caller has checked or truncated the length to kMaxIcuLength
  // first.
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// Runs an ICU UTF-8 -> UTF-8 transformation into a std::string.
template <typename Transform>
absl::StatusOr<std::string> transformUtf8(std::string_view text, std::string_view what,
                                          Transform transform) {
  ensureIcuReady();
  // Checked here so ill-formed input is rejected rather than silently replaced by ICU.
  if (absl::Status s = validateUtf8(text); !s.ok()) return s;
  if (absl::Status s = checkIcuLength(text.size()); !s.ok()) return s;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  transform(piece(text), sink, status);
  // On failure the partial output is discarded.
  if (U_FAILURE(status)) return icuError(what, status);
  return out;
}

int compareWithOptions(std::string_view a, std::string_view b, uint32_t options) {
  ensureIcuReady();
  // Validity is recorded before conversion, because fromUTF8 turns ill-formed bytes into U+FFFD
  // and the converted strings alone can no longer tell them apart.
  const bool a_valid = isValidUtf8(a);
  const bool b_valid = isValidUtf8(b);
  icu::UnicodeString ua = icu::UnicodeString::fromUTF8(piece(a.substr(0, kMaxIcuLength)));
  icu::UnicodeString ub = icu::UnicodeString::fromUTF8(piece(b.substr(0, kMaxIcuLength)));
  UErrorCode status = U_ZERO_ERROR;
  int32_t result = unorm_compare(ua.getBuffer(), ua.length(), ub.getBuffer(), ub.length(),
                                 options | U_COMPARE_CODE_POINT_ORDER, &status);
  // On an ICU failure, falls back to a plain code point comparison without the options.
  if (U_FAILURE(status)) result = ua.compareCodePointOrder(ub);
  if (result == 0 && (!a_valid || !b_valid)) {
    // Equal up to replacement characters: a well-formed text first, then by the raw bytes.
    if (a_valid != b_valid) return a_valid ? -1 : 1;
    result = a.compare(b);
  }
  // Callers get exactly -1, 0 or 1 whatever magnitude ICU or compare returned.
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

}  // namespace

absl::Status validateUtf8(std::string_view text) {
  for (int64_t i = 0; i < static_cast<int64_t>(text.size());) {
    // Kept because nextCodePoint moves i past the bad bytes; a text whose third byte starts a bad
    // sequence reports offset 2.
    const int64_t start = i;
    if (nextCodePoint(text, &i) < 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("text is not valid UTF-8 (bad byte sequence at offset ", start, ")"));
    }
  }
  return absl::OkStatus();
}

bool isValidUtf8(std::string_view text) { return validateUtf8(text).ok(); }

absl::StatusOr<std::u16string> toUtf16(std::string_view text) {
  if (absl::Status s = validateUtf8(text); !s.ok()) return s;
  // Well-formed: the lossy conversion replaces nothing.
  return toUtf16Lossy(text);
}

namespace {

// Appends the UTF-8 form of `text`; an unpaired surrogate is handed to `onSurrogate(unit index)`,
// which gives the code point to write instead, or a negative number to stop there (false).
template <typename OnSurrogate>
bool appendUtf8(std::u16string_view text, std::string* out, OnSurrogate onSurrogate) {
  const size_t n = text.size();
  // The ASCII units that begin it, the commonest text, go over a byte a unit.
  size_t ascii = 0;
  while (ascii < n && text[ascii] < 0x80) ++ascii;
  // Output is appended after whatever out already holds.
  const size_t had = out->size();
  // At least one byte per unit is needed, so this reserve is never an overestimate.
  out->reserve(had + n);
  out->resize(had + ascii);
  char* to = out->data() + had;
  for (size_t k = 0; k < ascii; ++k) to[k] = static_cast<char>(text[k]);
  for (size_t i = ascii; i < n;) {
    const size_t start = i;
    UChar32 c;
    // U16_NEXT joins a valid surrogate pair into one code point and returns a lone surrogate as
    // its own value.
    U16_NEXT(text.data(), i, n, c);
    if (U_IS_SURROGATE(c)) {
      // start is the index of the unpaired unit; on a stop, out keeps the bytes already written.
      c = onSurrogate(start);
      if (c < 0) return false;
    }
    char buffer[4];
    int32_t length = 0;
    // Safe only for a real code point, which holds because every surrogate was replaced above;
    // four bytes is the longest UTF-8 sequence.
    U8_APPEND_UNSAFE(buffer, length, c);
    out->append(buffer, static_cast<size_t>(length));
  }
  return true;
}

}  // namespace

absl::StatusOr<std::string> fromUtf16(std::u16string_view text) {
  std::string out;
  size_t unpaired = 0;
  // For u"ab" followed by a lone surrogate the error names unit 2.
  if (!appendUtf8(text, &out, [&unpaired](size_t at) {
        unpaired = at;
        return UChar32{-1};
      })) {
    return absl::InvalidArgumentError(
        absl::StrCat("text has an unpaired UTF-16 surrogate at unit ", unpaired));
  }
  return out;
}

std::u16string toUtf16Lossy(std::string_view text) {
  std::u16string out;
  // Every UTF-8 sequence, including an ill-formed one replaced by a single U+FFFD, yields no more
  // UTF-16 units than it has bytes, so this reserve is enough.
  out.reserve(text.size());
  // The ASCII bytes that begin it, the commonest text, go over a unit a byte.
  size_t ascii = 0;
  while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  out.resize(ascii);
  for (size_t k = 0; k < ascii; ++k) out[k] = static_cast<char16_t>(text[k]);
  const int64_t n = static_cast<int64_t>(text.size());
  for (int64_t i = static_cast<int64_t>(ascii); i < n;) {
    UChar32 c;
    // Ill-formed bytes become U+FFFD instead of stopping the conversion.
    U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
    if (U_IS_BMP(c)) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Code points above U+FFFF need a surrogate pair.
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

std::string fromUtf16Lossy(std::u16string_view text) {
  std::string out;
  // Every unpaired surrogate becomes U+FFFD, so appendUtf8 never stops and its result need not be
  // checked.
  appendUtf8(text, &out, [](size_t) { return UChar32{0xFFFD}; });
  return out;
}

absl::StatusOr<size_t> count(std::string_view text, TextUnit unit) {
  if (absl::Status s = validateUtf8(text); !s.ok()) return s;
  // "Item 0" followed by a four-byte sequence is 10 bytes, 8 UTF-16 units, 7 code points and 7
  // clusters.
  if (unit != TextUnit::kGraphemeClusters) return unitsOf(text, unit);
  size_t clusters = 0;
  absl::Status s = forEachGraphemeCluster(text, [&](size_t, size_t) {
    ++clusters;
    return true;
  });
  if (!s.ok()) return s;
  return clusters;
}

absl::StatusOr<std::string> trimmedToCount(std::string_view text, size_t max_count, TextUnit unit,
                                           TrimBoundary boundary) {
  if (absl::Status s = validateUtf8(text); !s.ok()) return s;
  size_t used = 0;
  size_t end = 0;
  // Clusters are walked whenever either the boundary or the unit is the cluster, so a cluster is
  // never split.
  if (boundary == TrimBoundary::kGraphemeCluster || unit == TextUnit::kGraphemeClusters) {
    absl::Status s = forEachGraphemeCluster(text, [&](size_t begin, size_t cluster_end) {
      const size_t cost = unit == TextUnit::kGraphemeClusters
                              ? 1
                              : unitsOf(text.substr(begin, cluster_end - begin), unit);
      // Written as a subtraction because used never exceeds max_count, so it cannot overflow; with
      // max_count 5 in bytes, "abc" plus a four-byte cluster stops at 3 since 4 > 2.
      if (cost > max_count - used) return false;
      used += cost;
      end = cluster_end;
      return true;
    });
    if (!s.ok()) return s;
  } else {
    // Stops at the first code point that does not fit, so a code point is never split.
    for (int64_t i = 0; i < static_cast<int64_t>(text.size());) {
      const size_t cost = unitsOf(nextCodePoint(text, &i), unit);
      if (cost > max_count - used) break;
      used += cost;
      end = static_cast<size_t>(i);
    }
  }
  // Always a prefix of text; a max_count of 0 gives an empty string.
  return std::string(text.substr(0, end));
}

absl::StatusOr<std::string> normalize(std::string_view text, NormalizationForm form) {
  return transformUtf8(text, "cannot normalize the text",
                       [form](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
                         // Looked up inside the transform so a lookup failure goes through the
                         // same error path as normalizing.
                         const icu::Normalizer2* n = normalizer(form, status);
                         if (U_SUCCESS(status)) n->normalizeUTF8(0, src, sink, nullptr, status);
                       });
}

absl::StatusOr<bool> isNormalized(std::string_view text, NormalizationForm form) {
  ensureIcuReady();
  if (absl::Status s = validateUtf8(text); !s.ok()) return s;
  if (absl::Status s = checkIcuLength(text.size()); !s.ok()) return s;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = normalizer(form, status);
  if (U_FAILURE(status)) return icuError("cannot load the normalizer", status);
  const bool result = n->isNormalizedUTF8(piece(text), status);
  if (U_FAILURE(status)) return icuError("cannot check the normalization", status);
  return result;
}

namespace {

// One full case mapping (lower or upper) in both encodings ICU offers it in.
struct CaseMapping {
  // Message handed to icuError when either function fails.
  const char* failure;
  void (*utf8)(const char* locale, uint32_t options, icu::StringPiece src, icu::ByteSink& sink,
               icu::Edits* edits, UErrorCode& status);
  int32_t (*utf16)(const char* locale, uint32_t options, const UChar* src, int32_t length,
                   UChar* dest, int32_t capacity, icu::Edits* edits, UErrorCode& status);
};
constexpr CaseMapping kLowerCase{"cannot lower-case the text", &icu::CaseMap::utf8ToLower,
                                 &icu::CaseMap::toLower};
constexpr CaseMapping kUpperCase{"cannot upper-case the text", &icu::CaseMap::utf8ToUpper,
                                 &icu::CaseMap::toUpper};

absl::StatusOr<std::string> mapCase(const CaseMapping& mapping, std::string_view text,
                                    std::string_view locale) {
  // ICU wants a NUL-terminated locale id, which a string_view does not guarantee.
  const std::string id(locale);
  return transformUtf8(text, mapping.failure,
                       [&](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
                         mapping.utf8(id.c_str(), 0, src, sink, nullptr, status);
                       });
}

// Over UTF-16 units, measuring first: one unit may map to up to three.
absl::StatusOr<std::u16string> mapCase(const CaseMapping& mapping, std::u16string_view text,
                                       std::string_view locale) {
  ensureIcuReady();
  if (absl::Status s = checkIcuLength(text.size()); !s.ok()) return s;
  // ICU refuses a null source, which is what an empty view may point at.
  if (text.empty()) return std::u16string();
  const std::string id(locale);
  const auto* src = reinterpret_cast<const UChar*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  // A first pass with no destination and capacity 0 only measures: it returns the needed length
  // and sets U_BUFFER_OVERFLOW_ERROR.
  const int32_t needed = mapping.utf16(id.c_str(), 0, src, length, nullptr, 0, nullptr, status);
  // The overflow error is the expected outcome of measuring; anything else is a real failure.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return icuError(mapping.failure, status);
  }
  std::u16string out(static_cast<size_t>(needed), u'\0');
  // ICU functions do nothing when given a failing status, so the overflow error must be cleared
  // before the second pass.
  status = U_ZERO_ERROR;
  mapping.utf16(id.c_str(), 0, src, length, reinterpret_cast<UChar*>(out.data()), needed, nullptr,
                status);
  if (U_FAILURE(status)) return icuError(mapping.failure, status);
  return out;
}

}  // namespace

absl::StatusOr<std::string> toLower(std::string_view text, std::string_view locale) {
  return mapCase(kLowerCase, text, locale);
}

absl::StatusOr<std::string> toUpper(std::string_view text, std::string_view locale) {
  return mapCase(kUpperCase, text, locale);
}

absl::StatusOr<std::u16string> toLower(std::u16string_view text, std::string_view locale) {
  return mapCase(kLowerCase, text, locale);
}

absl::StatusOr<std::u16string> toUpper(std::u16string_view text, std::string_view locale) {
  return mapCase(kUpperCase, text, locale);
}

absl::StatusOr<std::string> foldCase(std::string_view text) {
  // ASCII folds to its lower case and nothing else (every other mapping starts past it): the
  // common text is folded without a call into ICU.
  if (text.size() <= kMaxIcuLength &&
      std::all_of(text.begin(), text.end(), [](char c) { return absl::ascii_isascii(c); })) {
    std::string out(text);
    absl::AsciiStrToLower(&out);
    return out;
  }
  return transformUtf8(text, "cannot fold the case of the text",
                       [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
                         icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, src, sink, nullptr, status);
                       });
}

// With no options, text that is canonically equivalent, such as a precomposed letter and its
// decomposed form, compares equal.
int compareCanonical(std::string_view a, std::string_view b) { return compareWithOptions(a, b, 0); }

int compareCaseInsensitive(std::string_view a, std::string_view b) {
  // Both sides are case-folded with the default folding before the canonical comparison.
  return compareWithOptions(a, b, U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT);
}

}  // namespace platform::text
