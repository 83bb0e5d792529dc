// Plain-text search against the standard library's find and rfind, over every start and end of
// generated texts and needles on a two-letter alphabet (short needles take the library's path,
// long ones the table's; repeated units make the table's fallbacks matter).
#include "measurement/rules/text_search.h"

#include <random>
#include <string>

#include "gtest/gtest.h"

namespace {

std::u16string RandomText(std::mt19937* random, size_t length) {
  std::u16string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char16_t>(u'a' + (*random)() % 2);
  return text;
}

TEST(TextSearchTest, FindsWhatTheLibraryFinds) {
  std::mt19937 random(59);
  for (int round = 0; round < 400; ++round) {
    const std::u16string needle = RandomText(&random, 1 + random() % 24);
    // Texts made of the needle's own pieces match often and nearly.
    std::u16string text;
    while (text.size() < 60) {
      text += random() % 3 == 0 ? RandomText(&random, 3)
                                : needle.substr(0, random() % (needle.size() + 1));
    }
    const APMPTextSearch forward(needle, APMPTextSearch::Direction::kForward);
    const APMPTextSearch backward(needle, APMPTextSearch::Direction::kBackward);
    const std::u16string_view view(text);
    for (size_t at = 0; at <= text.size() + 1; ++at) {
      ASSERT_EQ(forward.find(text, at), view.find(needle, at))
          << "needle " << needle.size() << " from " << at << " round " << round;
      ASSERT_EQ(backward.findLast(text, at), view.substr(0, at).rfind(needle))
          << "needle " << needle.size() << " end " << at << " round " << round;
    }
  }
}

TEST(TextSearchTest, EdgesOfTextAndNeedle) {
  const std::u16string longNeedle(20, u'a');
  struct Row {
    std::u16string text, needle;
    size_t first, last;
  } rows[] = {
      {u"", u"a", APMPTextSearch::npos, APMPTextSearch::npos},
      {u"abc", u"", APMPTextSearch::npos, APMPTextSearch::npos},
      {longNeedle, longNeedle, 0, 0},
      {longNeedle + u"a", longNeedle, 0, 1},
      {longNeedle.substr(1), longNeedle, APMPTextSearch::npos, APMPTextSearch::npos},
      {u"b" + longNeedle + u"b" + longNeedle, longNeedle, 1, 22},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(APMPTextSearch(row.needle, APMPTextSearch::Direction::kForward).find(row.text, 0),
              row.first);
    EXPECT_EQ(APMPTextSearch(row.needle, APMPTextSearch::Direction::kBackward)
                  .findLast(row.text, row.text.size()),
              row.last);
  }
}

}  // namespace
