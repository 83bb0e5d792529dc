/*
 * Checks the predefined classes, the builders and the set algebra against chosen code points,
 * including boundary members that tell neighbouring classes apart. Each predefined class is run
 * through a table of expected members and non-members. The error paths of the builders, the
 * immutability of combined sets and trimming are then tested one by one.
 */
#include "platform/text/character_set.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace platform::text {
namespace {

// One class under test, with the code points it must hold and those it must not.
struct MembershipCase {
  std::string name;
  const CharacterSet* set;
  std::vector<char32_t> in;
  std::vector<char32_t> out;
};

TEST(CharacterSetTest, PredefinedClassesHoldWhatTheySay) {
  // The cases pick neighbours on purpose: tab is white space but newline and U+2028 are not,
  // U+01C5 is uppercase but not lowercase, U+00BD is alphanumeric but not a decimal digit, and
  // U+200B is a control character but not white space.
  const std::vector<MembershipCase> cases = {
      {"whitespaces",
       &CharacterSet::whitespaces(),
       {U' ', U'\t', 0x00A0, 0x3000, 0x2009},
       {U'\n', U'\r', 0x2028, U'a'}},
      {"newlines",
       &CharacterSet::newlines(),
       {U'\n', U'\r', 0x000B, 0x000C, 0x0085, 0x2028, 0x2029},
       {U' ', U'\t'}},
      {"whitespaces and newlines",
       &CharacterSet::whitespacesAndNewlines(),
       {U' ', U'\t', U'\n', 0x2029, 0x00A0},
       {U'x', 0x200B}},
      {"decimal digits",
       &CharacterSet::decimalDigits(),
       {U'0', U'9', 0x0663},
       {U'a', 0x00BD /* one half */}},
      {"letters", &CharacterSet::letters(), {U'a', U'Z', 0x00E9, 0x0301, 0x4E2D}, {U'1', U'_'}},
      {"lowercase", &CharacterSet::lowercaseLetters(), {U'a', 0x00DF}, {U'A', 0x01C5}},
      {"uppercase", &CharacterSet::uppercaseLetters(), {U'A', 0x01C5}, {U'a', U'1'}},
      {"alphanumerics", &CharacterSet::alphanumerics(), {U'a', U'7', 0x00BD, 0x0301}, {U'-', U' '}},
      {"punctuation", &CharacterSet::punctuation(), {U'!', U'-', U'_', 0x00BF}, {U'+', U'a'}},
      {"symbols", &CharacterSet::symbols(), {U'+', U'$', 0x1F600}, {U'!', U'a'}},
      {"control",
       &CharacterSet::controlCharacters(),
       {0x0000, 0x001F, 0x200B, 0x200D},
       {U' ', U'a'}},
  };
  for (const MembershipCase& c : cases) {
    // Names the failing case in each message, which prints the code point in hex.
    SCOPED_TRACE(c.name);
    for (char32_t cp : c.in) EXPECT_TRUE(c.set->contains(cp)) << std::hex << uint32_t(cp);
    for (char32_t cp : c.out) EXPECT_FALSE(c.set->contains(cp)) << std::hex << uint32_t(cp);
  }
}

TEST(CharacterSetTest, BuildsFromPatternsAndCharacters) {
  absl::StatusOr<CharacterSet> range = CharacterSet::fromPattern("[a-c_]");
  ASSERT_TRUE(range.ok()) << range.status();
  EXPECT_TRUE(range->contains(U'b'));
  EXPECT_TRUE(range->contains(U'_'));
  EXPECT_FALSE(range->contains(U'd'));

  // A truncated range and trailing text after a set are both rejected.
  absl::StatusOr<CharacterSet> bad = CharacterSet::fromPattern("[a-");
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(bad.status().message(), testing::HasSubstr("[a-"));
  EXPECT_FALSE(CharacterSet::fromPattern("[a]junk").ok());

  // The text mixes one-byte and multi-byte UTF-8 sequences, and each sequence becomes one member
  // rather than separate bytes.
  absl::StatusOr<CharacterSet> chars = CharacterSet::fromCharacters("x\xC3\xA9\xF0\x9F\x98\x80");
  ASSERT_TRUE(chars.ok());
  EXPECT_TRUE(chars->contains(U'x'));
  EXPECT_TRUE(chars->contains(0x00E9));
  EXPECT_TRUE(chars->contains(0x1F600));
  EXPECT_FALSE(chars->contains(U'e'));
  // A byte that cannot start UTF-8 fails the build instead of adding anything.
  EXPECT_FALSE(CharacterSet::fromCharacters("\xFF").ok());
  // Above U+10FFFF, so the range guard in contains() rejects it.
  EXPECT_FALSE(chars->contains(0x110000));
}

TEST(CharacterSetTest, CombinesWithoutChangingTheOriginals) {
  const CharacterSet digits = CharacterSet::decimalDigits();
  const CharacterSet abc = CharacterSet::fromCharacters("abc").value();
  const CharacterSet both = digits.unionWith(abc);
  EXPECT_TRUE(both.contains(U'5'));
  EXPECT_TRUE(both.contains(U'a'));
  // Combining returns a new set, and digits is checked again to show it did not change.
  EXPECT_FALSE(digits.contains(U'a'));

  const CharacterSet not_digits = digits.inverted();
  EXPECT_FALSE(not_digits.contains(U'5'));
  EXPECT_TRUE(not_digits.contains(U'a'));
  EXPECT_TRUE(digits.contains(U'5'));

  // Removing the digits from the union gives exactly abc, so the union added nothing else.
  EXPECT_EQ(both.subtracting(digits), abc);
  EXPECT_EQ(both.intersecting(abc), abc);
  EXPECT_TRUE(abc.containsAll("cab"));
  EXPECT_TRUE(abc.containsAll(""));
  EXPECT_FALSE(abc.containsAll("abd"));
  // Ill-formed UTF-8 gives false, not an error.
  EXPECT_FALSE(abc.containsAll("a\xFF"));
}

TEST(CharacterSetTest, TrimsBothEndsOnly) {
  const CharacterSet& ws = CharacterSet::whitespacesAndNewlines();
  // Only the outer runs are cut, and the double space between the words stays.
  EXPECT_EQ(trimming(" \t h\xC3\xA9llo  w\xC3\xB6rld \xE3\x80\x80\n", ws).value(),
            "h\xC3\xA9llo  w\xC3\xB6rld");
  EXPECT_EQ(trimming(" \n\t ", ws).value(), "");
  EXPECT_EQ(trimming("", ws).value(), "");
  EXPECT_EQ(trimming("none", ws).value(), "none");
  // The trimmed member is a multi-byte character, so trimming works by code point, not by byte.
  EXPECT_EQ(trimming("\xF0\x9F\x98\x80"
                     "x\xF0\x9F\x98\x80",
                     CharacterSet::fromCharacters("\xF0\x9F\x98\x80").value())
                .value(),
            "x");
  // Ill-formed input is an error here, unlike containsAll(), which only returns false.
  EXPECT_EQ(trimming(" \xFF ", ws).status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace platform::text
