/*
 * Checks the byte and string helpers against fixed inputs: MD5 against the RFC 1321 suite in both
 * raw and hex form, the 64-bit extraction on short, long and digest inputs, query building and
 * parsing including a round trip through tricky keys, URL unescaping, bit-string reads at and past
 * the ends, and the UTF-8 counting, conversion and truncation functions on ASCII, multi-byte and
 * ill-formed text. Each table-driven test streams its input on failure so the failing row can be
 * identified.
 */
#include "measurement/foundation/data_categories.h"

#include <map>
#include <string>

#include "gtest/gtest.h"

namespace {

// Turns raw digest bytes into lower-case hex, so apm_MD5Data can be compared with the same
// expected strings as apm_MD5String.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

TEST(MD5Test, RFC1321TestSuite) {
  struct Row {
    const char* input;
    const char* digest;
  };
  const Row rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(hex(apm_MD5Data(r.input)), r.digest) << r.input;
    EXPECT_EQ(apm_MD5String(r.input), r.digest) << r.input;
  }
}

// Empty input gives 0; two bytes are read whole as 0x0102 = 258; sixteen bytes keep only their
// last eight.
TEST(MD5Test, LowSixtyFourBits) {
  EXPECT_EQ(apm_64LeastSignificantBits(""), 0u);
  EXPECT_EQ(apm_64LeastSignificantBits(std::string("\x01\x02", 2)), 258u);
  std::string sixteen("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  EXPECT_EQ(apm_64LeastSignificantBits(sixteen), 0x08090a0b0c0d0e0fu);
  // These are the last 16 hex digits of the "abc" and empty-string digests from the table above,
  // since the function keeps digest bytes 8 to 15.
  EXPECT_EQ(apm_64LSBMD5("abc"), static_cast<int64_t>(0xd6963f7d28e17f72u));
  EXPECT_EQ(apm_64LSBMD5(""), static_cast<int64_t>(0xe9800998ecf8427eu));
}

TEST(QueryStringTest, BuildsAndParsesQueries) {
  EXPECT_EQ(apm_queryString({}), "");
  EXPECT_EQ(apm_queryString({{"platform", "ios"}, {"zmp_version", "120500"}}),
            "platform=ios&zmp_version=120500");
  // Separators inside keys and values are encoded, so the pairs read back unchanged.
  std::map<std::string, std::string> tricky = {{"a&b", "c=d+e f"}, {"ü", "100%"}};
  std::string query = apm_queryString(tricky);
  // "&", "=", "+" and the space are all escaped, and each of the two UTF-8 bytes of the non-ASCII
  // key is escaped separately.
  EXPECT_EQ(query, "a%26b=c%3Dd%2Be%20f&%C3%BC=100%25");
  // Parsing the built query gives back the original map exactly, which the builder's escaping is
  // there to ensure.
  EXPECT_EQ(apm_dictionaryWithHttpArgumentsString(query), tricky);
}

TEST(QueryStringTest, ParsingRules) {
  using Map = std::map<std::string, std::string>;
  struct Row {
    const char* text;
    Map expected;
  };
  // Rows cover first-occurrence-wins, empty and separator-only input, a value holding "=", "+" as
  // space, a failed unescape giving "", and an empty key.
  const Row rows[] = {
      {"a=1&b&a=2", Map{{"a", "1"}, {"b", ""}}},
      {"", Map{}},
      {"&&", Map{}},
      {"k=v=w", Map{{"k", "v=w"}}},
      {"q=hello+world%21", Map{{"q", "hello world!"}}},
      {"bad=%zz&ok=1", Map{{"bad", ""}, {"ok", "1"}}},
      {"=x", Map{{"", "x"}}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(apm_dictionaryWithHttpArgumentsString(r.text), r.expected) << r.text;
  }
}

TEST(QueryStringTest, Unescaping) {
  // Lower-case "%2b" decodes to "+" after the earlier "+" has already become a space.
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("a+b%20c%2b"), "a b c+");
  // A lone "%", a "%" with one digit and a non-hex digit each make the whole unescape fail.
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("%"), std::nullopt);
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("%4"), std::nullopt);
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("%4g"), std::nullopt);
}

TEST(BitStringTest, BitEnabledAtIndex) {
  EXPECT_TRUE(isBitEnabledAtIndex("0101", 1));
  EXPECT_FALSE(isBitEnabledAtIndex("0101", 0));
  EXPECT_TRUE(isBitEnabledAtIndex("0101", 3));
  // An index equal to the length, a negative index and any index into an empty string all read as
  // off.
  EXPECT_FALSE(isBitEnabledAtIndex("0101", 4));
  EXPECT_FALSE(isBitEnabledAtIndex("0101", -1));
  EXPECT_FALSE(isBitEnabledAtIndex("", 0));
}

}  // namespace

namespace {

TEST(UTF32Test, LengthsAndBytes) {
  EXPECT_EQ(apm_UTF32Length(""), 0);
  EXPECT_EQ(apm_UTF32Length("abc"), 3);
  EXPECT_EQ(apm_UTF32Length("caf\xC3\xA9"), 4);
  EXPECT_EQ(apm_UTF32Length("\xF0\x9F\x98\x80"), 1);  // one emoji, two UTF-16 units
  // The 0xFF byte is not part of any valid sequence, yet apm_UTF32Length still counts it as one
  // code point.
  EXPECT_EQ(apm_UTF32Length("a\xFFz"), 3);            // a stray byte counts as one
  std::string buffer;
  // "A" plus one four-byte sequence is two code points, exactly 8 bytes of UTF-32, so it fits with
  // no room to spare.
  ASSERT_TRUE(apm_getUTF32Bytes("A\xF0\x9F\x98\x80", &buffer, 8));
  EXPECT_EQ(buffer, std::string("A\0\0\0\x00\xF6\x01\x00", 8));
  // Three code points need 12 bytes, more than the 8 allowed, so the conversion fails.
  EXPECT_FALSE(apm_getUTF32Bytes("abc", &buffer, 8));
  // Plenty of room, but the stray byte is not valid UTF-8, so conversion fails even though
  // counting accepts it.
  EXPECT_FALSE(apm_getUTF32Bytes("a\xFF", &buffer, 64));
  // A limit of 2 keeps the whole four-byte sequence plus "x"; the limit counts code points, not
  // bytes.
  EXPECT_EQ(apm_prefixOfCodePoints("\xF0\x9F\x98\x80xyz", 2), "\xF0\x9F\x98\x80x");
  EXPECT_EQ(apm_prefixOfCodePoints("abc", 10), "abc");
  EXPECT_EQ(apm_prefixOfCodePoints("abc", 0), "");
}

}  // namespace
