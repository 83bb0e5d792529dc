/*
 * Checks terminalText, first against named byte strings and then against every two-byte prefix
 * followed by a chosen third byte. Every output must give an empty firstActedOn result. In the
 * exhaustive test, a text whose own result is empty must also come out unchanged.
 */
#include "platform/foundation/log.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "testing/terminal_check.h"

namespace platform {
namespace {

using testing_support::firstActedOn;

TEST(TerminalTextTest, WhatATerminalActsOnIsEscapedAndTheRestKept) {
  const struct {
    const char* label;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text", "a name.txt: it is gone", "a name.txt: it is gone"},
      {"a backslash and quotes", "a\\b \"c\" 'd'", "a\\b \"c\" 'd'"},
      {"ESC: a window title set", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"ESC: the screen cleared", "\x1b[2J", "\\x1b[2J"},
      {"CR and LF", "one\rtwo\nthree", "one\\x0dtwo\\x0athree"},
      {"BEL, TAB, NUL and DEL", std::string("\x07\t\0\x7f", 4), "\\x07\\x09\\x00\\x7f"},
      {"C1 controls in UTF-8 (CSI, NEL, OSC)",
       "\xc2\x9b"
       "2J\xc2\x85\xc2\x9d",
       "\\u009b2J\\u0085\\u009d"},
      {"the first and last C1 controls", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"a raw C1 byte (CSI to an 8-bit terminal)",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"no-break space and accents kept", "\xc2\xa0\xc3\xa9t\xc3\xa9", "\xc2\xa0\xc3\xa9t\xc3\xa9"},
      {"three- and four-byte characters kept", "\xe6\x97\xa5\xf0\x9f\x93\x81",
       "\xe6\x97\xa5\xf0\x9f\x93\x81"},
      {"an overlong encoding", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80\xf5", "\\xf4\\x90\\x80\\x80\\xf5"},
      {"a sequence cut short, then ESC", "\xe6\x97\x1b", "\\xe6\\x97\\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case checks the exact escaped form, and then requires an empty firstActedOn result for
    // it.
    EXPECT_EQ(terminalText(c.text), c.shown);
    EXPECT_EQ(firstActedOn(terminalText(c.text)), "");
  }
}

// Every pair of bytes, each followed by a byte that starts, continues or breaks a sequence:
// nothing a terminal acts on comes out, and a text without any comes out as it went in.
TEST(TerminalTextTest, NoTextOfTwoBytesAndAThirdLetsAnythingThrough) {
  // The third bytes cover C0 controls, space, backslash, DEL, continuation bytes on both sides of
  // the C1 range, the leads with narrowed second-byte ranges (E0, ED, F0, F4), C2, and FF, which
  // never appears in UTF-8. That makes 256 × 256 × 19 = 1,245,184 texts.
  const unsigned char kThird[] = {0x00, 0x07, 0x0a, 0x1b, 0x20, 0x5c, 0x7f, 0x80, 0x85, 0x9b,
                                  0x9f, 0xa0, 0xbf, 0xc2, 0xe0, 0xed, 0xf0, 0xf4, 0xff};
  std::string text(3, '\0');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (unsigned char c : kThird) {
        text[0] = static_cast<char>(a);
        text[1] = static_cast<char>(b);
        text[2] = static_cast<char>(c);
        const std::string shown = terminalText(text);
        // ASSERT stops at the first failing triple, and the message names its three bytes.
        ASSERT_EQ(firstActedOn(shown), "") << a << " " << b << " " << int{c};
        if (firstActedOn(text).empty()) {
          ASSERT_EQ(shown, text) << a << " " << b << " " << int{c};
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform
