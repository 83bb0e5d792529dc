/*
 * Exercises the text helpers against fixed multi-unit characters: counting in each unit, trimming
 * to a limit, UTF-8 validation, strict and lossy UTF-16 conversion, normalization, case mapping
 * and ordering. The byte constants are combined into composite texts (a joined family, a flag, a
 * letter with a mark), so one input has different lengths in different units. Table-driven tests
 * run each row under a SCOPED_TRACE carrying its name, so a failure reports which row broke. The
 * trim and ordering tests also check properties that must hold for every row, not only the
 * expected output.
 */
#include "platform/text/unicode.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace platform::text {
namespace {

using ::testing::HasSubstr;

// Multi-unit characters used below.
constexpr char kEAcute[] = "\xC3\xA9";            // U+00E9, precomposed
constexpr char kCombiningAcute[] = "\xCC\x81";    // U+0301
// Four UTF-8 bytes, two UTF-16 units and one code point, so it separates the counts: "a" + it +
// "b" is 6 bytes, 4 units and 3 code points.
constexpr char kGrinning[] = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
constexpr char kZwj[] = "\xE2\x80\x8D";           // U+200D
constexpr char kMan[] = "\xF0\x9F\x91\xA8";       // U+1F468
constexpr char kWoman[] = "\xF0\x9F\x91\xA9";     // U+1F469
constexpr char kGirl[] = "\xF0\x9F\x91\xA7";      // U+1F467
// Two 4-byte code points forming one cluster: 8 bytes, 4 UTF-16 units, 2 code points, 1 grapheme
// cluster.
constexpr char kFlagDE[] = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two regional indicators
// The same four bytes as the first half of kFlagDE, which is what a code-point cut after one code
// point leaves.
constexpr char kRegionalD[] = "\xF0\x9F\x87\xA9";

// Three 4-byte people joined by two 3-byte joiners: 12 + 6 = 18 bytes, 3×2 + 2 = 8 UTF-16 units
// and 5 code points, yet one grapheme cluster.
std::string family() { return std::string(kMan) + kZwj + kWoman + kZwj + kGirl; }

// One text with its expected length in each of the four units, so a single row shows where the
// units differ.
struct CountCase {
  std::string name;
  std::string text;
  size_t bytes, utf16, code_points, clusters;
};

TEST(TextCountTest, CountsEachUnit) {
  const std::vector<CountCase> cases = {
      {"empty", "", 0, 0, 0, 0},
      {"ascii", "abc", 3, 3, 3, 3},
      {"precomposed", kEAcute, 2, 1, 1, 1},
      {"combining mark", std::string("e") + kCombiningAcute, 3, 2, 2, 1},
      {"surrogate pair", kGrinning, 4, 2, 1, 1},
      {"zwj sequence", family(), 18, 8, 5, 1},
      {"flag", kFlagDE, 8, 4, 2, 1},
      {"mixed", std::string("a") + kGrinning + "b", 6, 4, 3, 3},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count(c.text, TextUnit::kBytes).value(), c.bytes);
    EXPECT_EQ(count(c.text, TextUnit::kUtf16).value(), c.utf16);
    EXPECT_EQ(count(c.text, TextUnit::kCodePoints).value(), c.code_points);
    EXPECT_EQ(count(c.text, TextUnit::kGraphemeClusters).value(), c.clusters);
  }
}

// One trim: the limit, the unit it is counted in, the boundary the cut must end on, and the exact
// prefix expected.
struct TrimCase {
  std::string name;
  std::string text;
  size_t max;
  TextUnit unit;
  TrimBoundary boundary;
  std::string expected;
};

TEST(TextTrimTest, NeverCutsACodePointAndKeepsClustersWhenAsked) {
  const std::string fam = family();
  const std::string e_combining = std::string("e") + kCombiningAcute;
  const auto cp = TrimBoundary::kCodePoint;
  const auto gc = TrimBoundary::kGraphemeCluster;
  // Worked limits: for "a" + kGrinning + "b", 2 UTF-16 units stops after "a" because the pair
  // would make 3, while 3 units keeps the pair. The family needs 8 units, so 7 units cut by code
  // points keeps man, joiner, woman, joiner (6 units), and cut by clusters after "x" keeps only
  // "x". For "a" + "e" + mark + "x", 2 code points keeps "ae" by code points but only "a" by
  // clusters, since "e" with its mark needs 3.
  const std::vector<TrimCase> cases = {
      {"fits", "abc", 10, TextUnit::kCodePoints, cp, "abc"},
      {"exact", "abc", 3, TextUnit::kUtf16, cp, "abc"},
      {"zero", "abc", 0, TextUnit::kBytes, cp, ""},
      {"utf16 limit inside a surrogate pair", std::string("a") + kGrinning + "b", 2,
       TextUnit::kUtf16, cp, "a"},
      {"utf16 limit after a surrogate pair", std::string("a") + kGrinning + "b", 3,
       TextUnit::kUtf16, cp, std::string("a") + kGrinning},
      {"byte limit inside a 4-byte sequence", std::string("a") + kGrinning, 4, TextUnit::kBytes, cp,
       "a"},
      {"byte limit inside a 2-byte sequence", kEAcute, 1, TextUnit::kBytes, cp, ""},
      {"code point cut drops a combining mark", "a" + e_combining + "x", 2, TextUnit::kCodePoints,
       cp, "ae"},
      {"cluster cut keeps the mark with its letter", "a" + e_combining + "x", 2,
       TextUnit::kCodePoints, gc, "a"},
      {"cluster cut keeps a whole letter with mark", "a" + e_combining + "x", 3,
       TextUnit::kCodePoints, gc, "a" + e_combining},
      {"code point cut inside a zwj sequence", fam, 7, TextUnit::kUtf16, cp,
       std::string(kMan) + kZwj + kWoman + kZwj},
      {"cluster cut drops a partial zwj sequence", "x" + fam, 7, TextUnit::kUtf16, gc, "x"},
      {"cluster cut keeps a zwj sequence that fits", "x" + fam + "y", 9, TextUnit::kUtf16, gc,
       "x" + fam},
      {"counting clusters", fam + "ab", 2, TextUnit::kGraphemeClusters, cp, fam + "a"},
      {"flag cut by code points", kFlagDE, 1, TextUnit::kCodePoints, cp, kRegionalD},
      {"flag cut by clusters", kFlagDE, 1, TextUnit::kCodePoints, gc, ""},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> trimmed = trimmedToCount(c.text, c.max, c.unit, c.boundary);
    // ASSERT rather than EXPECT: a failed trim has no value to dereference below.
    ASSERT_TRUE(trimmed.ok()) << trimmed.status();
    EXPECT_EQ(*trimmed, c.expected);
    // Every result must still be well-formed and fit the limit in the unit it was counted in.
    EXPECT_TRUE(isValidUtf8(*trimmed));
    EXPECT_LE(count(*trimmed, c.unit).value(), c.max);
  }
}

TEST(TextValidationTest, RejectsIllFormedUtf8WithTheOffset) {
  struct Case {
    std::string name;
    std::string text;
    std::string offset;
  };
  // Each offset names the first byte of the bad sequence: the truncated and encoded-surrogate rows
  // point at their lead byte (offset 1), not at a later byte.
  const std::vector<Case> cases = {
      {"stray continuation byte", "ab\x80", "offset 2"},
      {"invalid byte", "\xFF", "offset 0"},
      {"truncated sequence at end", "a\xC3", "offset 1"},
      {"overlong slash", "\xC0\xAF", "offset 0"},
      {"encoded surrogate", "x\xED\xA0\x80", "offset 1"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(isValidUtf8(c.text));
    absl::Status status = validateUtf8(c.text);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(status.message(), HasSubstr("not valid UTF-8"));
    EXPECT_THAT(status.message(), HasSubstr(c.offset));
    // Every operation that reads text refuses it the same way.
    EXPECT_EQ(count(c.text, TextUnit::kUtf16).status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(count(c.text, TextUnit::kGraphemeClusters).status().code(),
              absl::StatusCode::kInvalidArgument);
    // Refused even with a one-byte limit, which for "ab\x80" would end before the bad byte: the
    // whole text is checked, not only the kept prefix.
    EXPECT_EQ(trimmedToCount(c.text, 1, TextUnit::kBytes).status().code(),
              absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(normalize(c.text).status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(toLower(c.text).status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(toUtf16(c.text).status().code(), absl::StatusCode::kInvalidArgument);
  }
}

TEST(TextUtf16Test, RoundTripsAndRefusesUnpairedSurrogates) {
  const std::string text = std::string("a") + kEAcute + kGrinning;
  absl::StatusOr<std::u16string> utf16 = toUtf16(text);
  ASSERT_TRUE(utf16.ok());
  // U+1F600 becomes the pair 0xD83D 0xDE00; the other two characters take one unit each.
  EXPECT_EQ(*utf16, (std::u16string{u'a', 0x00E9, 0xD83D, 0xDE00}));
  EXPECT_EQ(fromUtf16(*utf16).value(), text);

  const std::u16string lone_lead{u'a', 0xD83D, u'b'};
  absl::StatusOr<std::string> bad = fromUtf16(lone_lead);
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);
  // The lone lead sits at index 1, so the error names a UTF-16 unit index, not a byte offset.
  EXPECT_THAT(bad.status().message(), HasSubstr("unit 1"));
  // A trail unit with no lead before it is refused as well.
  EXPECT_FALSE(fromUtf16(std::u16string{0xDE00}).ok());

  // The lossy forms replace what is ill-formed with U+FFFD and keep everything else.
  EXPECT_EQ(fromUtf16Lossy(*utf16), text);
  EXPECT_EQ(fromUtf16Lossy(lone_lead),
            "a\xEF\xBF\xBD"
            "b");
  // A trail before a lead does not pair: each is unpaired and becomes its own U+FFFD of three
  // bytes.
  EXPECT_EQ(fromUtf16Lossy(std::u16string{0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(toUtf16Lossy(text), *utf16);
  EXPECT_EQ(toUtf16Lossy("a\xFF"
                         "b"),
            (std::u16string{u'a', 0xFFFD, u'b'}));

  // A run of ASCII goes over unit by unit, up to the first unit that is not ASCII, wherever the
  // text has one (none, first, last, right past the range's edge).
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  // Rows put the first non-ASCII unit nowhere, right at the edge (0x7F is still ASCII, 0x80 is not
  // and takes two bytes), or last; a lone lead at the end becomes U+FFFD.
  const Case cases[] = {
      {u"", ""},
      {u"purchase_edited", "purchase_edited"},
      {std::u16string{0x7F, u'a'},
       "\x7F"
       "a"},
      {std::u16string{0x80, u'a'},
       "\xC2\x80"
       "a"},
      {std::u16string{u'a', u'b', 0x00E9}, "ab\xC3\xA9"},
      {std::u16string{u'a', u'b', 0xD83D}, "ab\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fromUtf16Lossy(c.utf16), c.utf8);
    // Only rows without U+FFFD can round-trip: a replaced unit cannot be recovered from the UTF-8.
    if (c.utf8.find("\xEF\xBF\xBD") == std::string::npos) {
      EXPECT_EQ(toUtf16Lossy(c.utf8), c.utf16);
    }
  }
  // A stray continuation byte after an ASCII run becomes one U+FFFD unit.
  EXPECT_EQ(toUtf16Lossy("ab\x80"), (std::u16string{u'a', u'b', 0xFFFD}));
}

TEST(TextNormalizationTest, ConvertsBetweenForms) {
  const std::string decomposed = std::string("e") + kCombiningAcute;
  EXPECT_EQ(normalize(decomposed).value(), kEAcute);
  EXPECT_EQ(normalize(kEAcute, NormalizationForm::kNFD).value(), decomposed);
  // The compatibility form expands the ligature; the canonical form on the next line keeps it.
  EXPECT_EQ(normalize("\xEF\xAC\x81", NormalizationForm::kNFKC).value(), "fi");  // U+FB01 ligature
  EXPECT_EQ(normalize("\xEF\xAC\x81", NormalizationForm::kNFC).value(), "\xEF\xAC\x81");
  // isNormalized defaults to NFC, so the decomposed pair fails here but passes for NFD below.
  EXPECT_FALSE(isNormalized(decomposed).value());
  EXPECT_TRUE(isNormalized(kEAcute).value());
  EXPECT_TRUE(isNormalized(decomposed, NormalizationForm::kNFD).value());
}

TEST(TextCaseTest, MapsCaseWithAndWithoutLocale) {
  struct Case {
    std::string name;
    absl::StatusOr<std::string> actual;
    std::string expected;
  };
  // Each StatusOr is computed while the vector is built, so every call runs before the loop checks
  // any of them.
  const std::vector<Case> cases = {
      {"lower",
       toLower("\xC3\x80"
               "BC"),
       "\xC3\xA0"
       "bc"},
      {"upper expands sharp s",
       toUpper("stra\xC3\x9F"
               "e"),
       "STRASSE"},
      {"dotted I without locale", toLower("I"), "i"},
      {"Turkish dotless i", toLower("I", "tr"), "\xC4\xB1"},
      {"Turkish dotted capital I", toUpper("i", "tr"), "\xC4\xB0"},
      {"fold",
       foldCase("Stra\xC3\x9F"
                "e"),
       "strasse"},
      {"emoji unchanged", toLower(kGrinning), kGrinning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.actual.ok()) << c.actual.status();
    EXPECT_EQ(*c.actual, c.expected);
  }
}

// A text of ASCII alone is folded without ICU: every ASCII character folds as it does beside a
// character past ASCII, which ICU folds with it.
TEST(TextCaseTest, FoldsAsciiAsIcuDoes) {
  std::string ascii;
  // All 128 ASCII values, control characters included, so the character at index c has the value
  // c.
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  absl::StatusOr<std::string> alone = foldCase(ascii);
  // The added character past ASCII sends the whole text through ICU, giving the reference that the
  // ASCII-only result is compared with.
  absl::StatusOr<std::string> withAccent = foldCase(ascii + "\xC3\x89");
  ASSERT_TRUE(alone.ok()) << alone.status();
  ASSERT_TRUE(withAccent.ok()) << withAccent.status();
  EXPECT_EQ(*alone + "\xC3\xA9", *withAccent);
  // 'A' (65) serves as a start index, which works because each index equals its value; the 26
  // characters from there are the letters.
  EXPECT_EQ(alone->substr('A', 26), "abcdefghijklmnopqrstuvwxyz");
}

// The same mappings over UTF-16 units, where an unpaired surrogate is no character and stays.
TEST(TextCaseTest, MapsCaseOverUtf16Units) {
  struct Case {
    std::string name;
    absl::StatusOr<std::u16string> actual;
    std::u16string expected;
  };
  // The pair row maps a character above U+FFFF, so its two units must be read as one; the
  // lone-surrogate rows show that the letters around an unpaired unit are still mapped.
  const std::vector<Case> cases = {
      {"lower", toLower(std::u16string_view(u"\u00C0BC")), u"\u00E0bc"},
      {"upper expands sharp s", toUpper(std::u16string_view(u"stra\u00DFe")), u"STRASSE"},
      {"Turkish dotless i", toLower(std::u16string_view(u"I"), "tr"), u"\u0131"},
      {"Turkish dotted capital I", toUpper(std::u16string_view(u"i"), "tr"), u"\u0130"},
      {"pair outside the first plane", toLower(std::u16string_view(u"\U00010400")), u"\U00010428"},
      {"lone lead kept", toUpper(std::u16string{u'a', 0xD800, u'b'}),
       std::u16string{u'A', 0xD800, u'B'}},
      {"lone trail kept", toLower(std::u16string{0xDC00, u'Z'}), std::u16string{0xDC00, u'z'}},
      {"empty", toUpper(std::u16string_view()), u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.actual.ok()) << c.actual.status();
    EXPECT_EQ(*c.actual, c.expected);
  }
}

TEST(TextCompareTest, ComparesCanonicallyAndCaselessly) {
  const std::string decomposed = std::string("e") + kCombiningAcute;
  EXPECT_EQ(compareCanonical(kEAcute, decomposed), 0);
  EXPECT_EQ(compareCanonical("a", "b"), -1);
  EXPECT_EQ(compareCanonical("b", "a"), 1);
  // No folding here: "A" (0x41) sorts before "a" (0x61) by code point.
  EXPECT_EQ(compareCanonical("A", "a"), -1);
  // Code point order, not UTF-16 unit order: U+FF61 sorts before U+1F600 although the latter's
  // first UTF-16 unit (0xD83D) is smaller.
  EXPECT_EQ(compareCanonical("\xEF\xBD\xA1", kGrinning), -1);

  EXPECT_EQ(compareCaseInsensitive("STRASSE",
                                   "stra\xC3\x9F"
                                   "e"),
            0);
  // Equal only because folding and canonical equivalence both apply: the capital folds to lower
  // case, and the precomposed form matches "e" plus the combining mark.
  EXPECT_EQ(compareCaseInsensitive("\xC3\x89", decomposed), 0);  // É vs e + acute
  EXPECT_EQ(compareCaseInsensitive("Abc", "abd"), -1);
  EXPECT_TRUE(equalsCaseInsensitive("HELLO", "hello"));
  EXPECT_FALSE(equalsCanonical("HELLO", "hello"));
}

TEST(TextCompareTest, OrdersIllFormedTextTotally) {
  // Equal once the bad bytes become U+FFFD, but still distinct and consistently ordered.
  EXPECT_NE(compareCanonical("a\xFF", "a\xFE"), 0);
  // Swapping the arguments flips the sign, which a sort relies on.
  EXPECT_EQ(compareCanonical("a\xFF", "a\xFE"), -compareCanonical("a\xFE", "a\xFF"));
  // Both read as "a" + U+FFFD, so the tie goes to well-formedness: the ill-formed text sorts after
  // the real U+FFFD.
  EXPECT_EQ(compareCanonical("a\xFF", "a\xEF\xBF\xBD"), 1);  // after a real U+FFFD
  EXPECT_EQ(compareCanonical("a\xFF", "a\xFF"), 0);
  // The folded first characters already differ ('a' < 'b'), so the bad byte is never reached.
  EXPECT_EQ(compareCaseInsensitive("A\xFF", "b"), -1);

  std::vector<std::string> names = {"b", "a\xFF", "A", "a\xFE", "a", "a\xEF\xBF\xBD"};
  // stable_sort keeps input order among equals: "A" and "a" compare equal caselessly, and "A"
  // comes first in the input, so it stays first.
  std::stable_sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
    return compareCaseInsensitive(x, y) < 0;
  });
  // "a" sorts before its longer extensions, and "a\xFE" precedes "a\xFF" by bytes although it came
  // later in the input.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "a\xEF\xBF\xBD", "a\xFE", "a\xFF", "b"}));
}

}  // namespace
}  // namespace platform::text
