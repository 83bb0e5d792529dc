/*
 * Checks accepted texts against their bytes and rejected ones for false, with out starting as
 * "old" so that clearing shows.
 */
#include "platform/foundation/base64.h"

#include <string>

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(Base64Test, DecodesURLSafeTextWithOrWithoutPadding) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"QQ", "A"},
      {"QQ==", "A"},
      {"QUI", "AB"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"-_8", std::string("\xfb\xff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "old";
    ASSERT_TRUE(decodeURLSafeBase64(c.text, &out));
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(Base64Test, RefusesEverythingElse) {
  // For example, "QQ=" is padded but 3 long, "QUJDR" leaves a remainder of 1, and "Q=Q=" keeps an
  // '=' inside the body.
  for (const char* text : {"Q", "QUJDR", "QQ=", "QQ===", "QUJD=", "Q=Q=", "+/8", "QU JD", "QUJD\n",
                           "QQ==QQ==", "=", "==", "QUI\x01"}) {
    SCOPED_TRACE(text);
    std::string out = "old";
    EXPECT_FALSE(decodeURLSafeBase64(text, &out));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace platform
