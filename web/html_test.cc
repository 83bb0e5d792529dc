/*
 * Checks escaping and UTF-8 repair byte by byte, and the number format used in CSS.
 */
#include "web/html.h"

#include <string>

#include "gtest/gtest.h"

namespace web {
namespace {

TEST(EscapeHtml, MarkupCharactersBecomeReferencesAndBadBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Text already escaped is escaped again, since input is never markup; each byte of a rejected
  // sequence becomes its own U+FFFD, so an overlong '<' gives two, an encoded surrogate three, and
  // a value past U+10FFFF four.
  const Case cases[] = {
      {"plain name.jpg", "plain name.jpg"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"a & b", "a &amp; b"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x92", "caf\xC3\xA9 \xF0\x9F\x94\x92"},  // kept as it is
      {"tab\tline\nend", "tab\tline\nend"},
      {std::string("nul\0byte", 8),
       "nul\xEF\xBF\xBD"
       "byte"},
      {"bell\x07", "bell\xEF\xBF\xBD"},
      {"del\x7F", "del\xEF\xBF\xBD"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},                                  // truncated sequence
      {"over \xC0\xBC", "over \xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong '<'
      {"sur \xED\xA0\x80", "sur \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"big \xF4\x90\x80\x80", "big \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeHtml(c.in), c.out) << c.in;
}

// Unlike escaping, markup characters are kept; only the bad byte and the NUL change.
TEST(SanitizeUtf8, KeepsMarkupButReplacesBadBytes) {
  EXPECT_EQ(sanitizeUtf8("<b>&\xFF"), "<b>&\xEF\xBF\xBD");
  EXPECT_EQ(sanitizeUtf8(std::string("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
}

// Values are rounded to three decimals and clamped to a million, and NaN or infinity give "0".
TEST(CssNumber, PrintsShortFiniteNumbersOnly) {
  EXPECT_EQ(cssNumber(165), "165");
  EXPECT_EQ(cssNumber(0.5), "0.5");
  EXPECT_EQ(cssNumber(1.0 / 3), "0.333");
  EXPECT_EQ(cssNumber(-0.0001), "0");
  EXPECT_EQ(cssNumber(1e300), "1000000");
  EXPECT_EQ(cssNumber(std::numeric_limits<double>::quiet_NaN()), "0");
  EXPECT_EQ(cssNumber(-std::numeric_limits<double>::infinity()), "0");
}

}  // namespace
}  // namespace web
