/*
 * Tests the property-list code through its public calls. A parameterized suite writes each case to
 * a file in both formats and reads it back, expecting the same value, or for XML the value with
 * its dates rounded down. Further tests feed the decoder hand-built XML and binary bytes, refused
 * values, truncations and random damage, and check the file-size bound on both the writing and the
 * reading side. Binary inputs are assembled byte by byte by helpers that lay out the objects, the
 * offset table and the trailer.
 */
#include "platform/foundation/property_list.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/atomic_file.h"
#include "testing/bytes.h"
#include "testing/sized_property_list.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kEpoch2001 = 978'307'200;  // Unix seconds of 2001-01-01T00:00:00Z

Date unixMicros(int64_t micros) { return Date(std::chrono::microseconds(micros)); }
// The micros are added to the seconds rather than sharing their sign, so since2001(-1, 500'000) is
// half a second before 2001.
Date since2001(int64_t seconds, int64_t micros = 0) {
  return unixMicros((kEpoch2001 + seconds) * 1'000'000 + micros);
}
// The same date with the microseconds dropped, rounding down (what XML keeps).
Date wholeSecond(Date d) { return std::chrono::floor<std::chrono::seconds>(d); }

using testing_support::bytes;
using testing_support::TempDir;

struct RoundTripCase {
  std::string name;
  Value value;
  // What XML gives back when it differs (dates lose their microseconds).
  std::optional<Value> xmlValue;
};

// In the XML expectations dates round down: since2001(-1, 500'000) becomes since2001(-1) and
// since2001(-2, 999'999) becomes since2001(-2). DateRangeEnds holds the earliest accepted date and
// the last microsecond before the refused end; RefusesValuesWithoutAPropertyListForm tests one
// microsecond beyond each.
std::vector<RoundTripCase> roundTripCases() {
  const int64_t min = std::numeric_limits<int64_t>::min();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const Date micro = since2001(1, 1);
  const Date beforeEpoch = unixMicros(-14'182'939'876'544);  // 1969-07-20T20:17:40.123456Z
  return {
      {"IntegerExtremes", Value::Array{min, max, 0, -1, 1, min + 1, max - 1}, {}},
      {"IntegerWidths",
       Value::Array{255, 256, 65535, 65536, int64_t{4294967295}, int64_t{4294967296}, -255, -65536},
       {}},
      {"SeventeenDigitDoubles",
       Value::Array{0.1, 1.0 / 3, 2.0 / 3, 1e300, -1e-300, 5e-324, 1.7976931348623157e308,
                    0.30000000000000004, 123456789.12345678},
       {}},
      {"SpecialDoubles", Value::Array{inf, -inf, std::nan(""), -0.0}, {}},
      {"BoolIntDoubleKeptApart",
       Value::Dictionary{{"bool", true},
                         {"int", 1},
                         {"double", 1.0},
                         {"false", false},
                         {"zero", 0},
                         {"zeroDouble", 0.0}},
       {}},
      {"DataWithZeroBytes",
       Value::Array{Value::Data{0, 0, 0}, Value::Data{}, Value::Data{0xff, 0x00, 0x7f, 0x80},
                    Value::data(std::string(1000, '\0'))},
       {}},
      {"UnicodeStrings",
       Value::Array{"", "plain", "café", "żółw", "日本語", "𝄞 music", "e\u0301 combining",
                    "emoji 👩‍👩‍👧", "<tag> & \"quotes\" ]]>", "tab\tnew\nline\r\n",
                    "  padded  "},
       {}},
      {"UnicodeKeys",
       Value::Dictionary{{"ключ", 1}, {"鍵", 2}, {"", 3}, {"a&b<c>", 4}, {"🔑", 5}},
       {}},
      {"NestedContainers",
       Value::Dictionary{
           {"empty array", Value::Array{}},
           {"empty dict", Value::Dictionary{}},
           {"deep", Value::Array{Value::Array{
                        Value::Dictionary{{"x", Value::Array{1, Value::Dictionary{{"y", "z"}}}}}}}},
           {"mixed", Value::Array{true, 2, 3.5, "four", Value::Data{5}, since2001(6)}},
       },
       {}},
      {"ScalarRoots", Value("just a string"), {}},
      {"DateMicroseconds",
       Value::Array{micro, since2001(700'000'000, 123'457), since2001(0, 999'999)},
       Value::Array{since2001(1), since2001(700'000'000), since2001(0)}},
      {"DatesBefore2001",
       Value::Array{since2001(-1, 500'000), since2001(-1), since2001(-2, 999'999), beforeEpoch},
       Value::Array{since2001(-1), since2001(-1), since2001(-2), wholeSecond(beforeEpoch)}},
      {"DateRangeEnds",
       Value::Array{unixMicros(-1'169'176'447'000'000),  // 1932-12-13T20:45:53Z
                    unixMicros(3'125'790'846'999'999)},  // 2069-01-19T03:14:06.999999Z
       Value::Array{unixMicros(-1'169'176'447'000'000), unixMicros(3'125'790'846'000'000)}},
  };
}

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

// Declared directly in platform, the format's own namespace, so gtest finds it by
// argument-dependent lookup; a function in the anonymous namespace would not be found that way.
void PrintTo(PropertyListFormat format, std::ostream* os) {
  *os << (format == PropertyListFormat::kBinary ? "binary" : "XML");
}

namespace {

class PropertyListRoundTripTest
    : public ::testing::TestWithParam<std::tuple<PropertyListFormat, RoundTripCase>> {};

// The file's leading bytes prove which format was written, and the reader must report the same
// one.
TEST_P(PropertyListRoundTripTest, KeepsTheValueThroughAFile) {
  const auto& [format, c] = GetParam();
  TempDir dir;
  const fs::path file = dir.path() / "value.plist";
  ASSERT_TRUE(writePropertyListFile(file, c.value, format).ok());

  absl::StatusOr<std::string> raw = readFile(file);
  ASSERT_TRUE(raw.ok());
  EXPECT_THAT(*raw, StartsWith(format == PropertyListFormat::kBinary ? "bplist00" : "<?xml"));

  PropertyListFormat found;
  absl::StatusOr<Value> back = readPropertyListFile(file, &found);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(found, format);
  const Value& expected = format == PropertyListFormat::kXml && c.xmlValue ? *c.xmlValue : c.value;
  EXPECT_EQ(*back, expected) << "got " << back->description() << "\nwant "
                             << expected.description();
}

// Each case runs in both formats, under names such as BinaryIntegerExtremes and
// XmlDateMicroseconds.
INSTANTIATE_TEST_SUITE_P(Formats, PropertyListRoundTripTest,
                         ::testing::Combine(::testing::Values(PropertyListFormat::kBinary,
                                                              PropertyListFormat::kXml),
                                            ::testing::ValuesIn(roundTripCases())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == PropertyListFormat::kBinary
                                                  ? "Binary"
                                                  : "Xml") +
                                  std::get<1>(info.param).name;
                         });

TEST(PropertyListTest, BinaryDatesKeepEveryMicrosecond) {
  // Microseconds are where a lossy date reading shows; try many of them, on both sides of 2001.
  std::mt19937_64 rng(7);
  // ±2e15 µs is about ±2e9 s, inside the int32 seconds the format keeps.
  std::uniform_int_distribution<int64_t> micros(-2'000'000'000'000'000, 2'000'000'000'000'000);
  Value::Array dates;
  for (int i = 0; i < 3000; ++i) dates.push_back(since2001(0, micros(rng)));
  // Besides the random dates, every microsecond within 20 of 0, of ±1 s and of the ±2 s ends,
  // where the whole seconds change or the sign does.
  for (int64_t m = -2'000'001; m <= 2'000'001; m += 1) {
    if (std::abs(m) < 20 || std::abs(m) > 1'999'980 || std::abs(std::abs(m) - 1'000'000) < 20) {
      dates.push_back(since2001(0, m));
    }
  }
  absl::StatusOr<std::string> encoded =
      encodePropertyList(Value(dates), PropertyListFormat::kBinary);
  ASSERT_TRUE(encoded.ok());
  absl::StatusOr<Value> back = decodePropertyList(*encoded);
  ASSERT_TRUE(back.ok()) << back.status();
  ASSERT_EQ(back->size(), dates.size());
  for (size_t i = 0; i < dates.size(); ++i) {
    EXPECT_EQ((*back->asArray())[i], dates[i]) << "index " << i;
  }
}

// Written the way a person would write it: integers at both int64 extremes, a 17-digit real that
// must read back as 0.1, dates on both sides of the Unix epoch, escaped text, and <real>1</real>
// kept apart from <integer>1</integer>.
TEST(PropertyListTest, ReadsHandWrittenXml) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>bool</key>
	<true/>
	<key>min</key>
	<integer>-9223372036854775808</integer>
	<key>max</key>
	<integer>9223372036854775807</integer>
	<key>real</key>
	<real>0.10000000000000001</real>
	<key>date</key>
	<date>2001-01-01T00:00:01Z</date>
	<key>old</key>
	<date>1969-12-31T23:59:59Z</date>
	<key>data</key>
	<data>AAH/</data>
	<key>text</key>
	<string>café &amp; 𝄞</string>
	<key>list</key>
	<array>
		<integer>1</integer>
		<real>1</real>
		<false/>
	</array>
</dict>
</plist>
)";
  PropertyListFormat format;
  absl::StatusOr<Value> v = decodePropertyList(xml, &format);
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(format, PropertyListFormat::kXml);
  EXPECT_EQ(*v, Value(Value::Dictionary{
                    {"bool", true},
                    {"min", std::numeric_limits<int64_t>::min()},
                    {"max", std::numeric_limits<int64_t>::max()},
                    {"real", 0.1},
                    {"date", since2001(1)},
                    {"old", unixMicros(-1'000'000)},
                    {"data", Value::Data{0x00, 0x01, 0xff}},
                    {"text", "café & 𝄞"},
                    {"list", Value::Array{1, 1.0, false}},
                }))
      << v->description();
}

// {"a": -1, "d": <date 1.5 s after 2001>}, laid out by hand from the binary format: header, five
// objects, a one-byte offset table and the 32-byte trailer.
std::string handWrittenBinary() {
  // The five table entries are where each object begins, as the comments count. The date must read
  // back with its half second, and the integer of eight 0xFF bytes as -1.
  return std::string("bplist00") +
         bytes({0xD2, 0x01, 0x02, 0x03, 0x04,  // 8: dict, keys 1 2, values 3 4
                0x51, 'a',                     // 13: "a"
                0x51, 'd',                     // 15: "d"
                0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // 17: int -1
                0x33, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 26: date 1.5
                0x08, 0x0D, 0x0F, 0x11, 0x1A,                          // 35: offset table
                0,    0,    0,    0,    0,    0,    1,    1,           // trailer: sizes
                0,    0,    0,    0,    0,    0,    0,    5,           // object count
                0,    0,    0,    0,    0,    0,    0,    0,           // top object
                0,    0,    0,    0,    0,    0,    0,    35});        // offset table offset
}

TEST(PropertyListTest, ReadsHandWrittenBinary) {
  PropertyListFormat format;
  absl::StatusOr<Value> v = decodePropertyList(handWrittenBinary(), &format);
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(format, PropertyListFormat::kBinary);
  EXPECT_EQ(*v, Value(Value::Dictionary{{"a", -1}, {"d", since2001(1, 500'000)}}))
      << v->description();
}

// In binary, int64 min is stored as an 8-byte integer (marker 0x13) of its bits. In XML the date's
// .999999 is dropped to the whole second, not rounded up.
TEST(PropertyListTest, WritesNegativeIntegersAsSignedEightByteIntegers) {
  absl::StatusOr<std::string> bin =
      encodePropertyList(Value(std::numeric_limits<int64_t>::min()), PropertyListFormat::kBinary);
  ASSERT_TRUE(bin.ok());
  EXPECT_THAT(*bin, HasSubstr(bytes({0x13, 0x80, 0, 0, 0, 0, 0, 0, 0})));
  absl::StatusOr<std::string> xml = encodePropertyList(
      Value(Value::Array{-1, 0.1, since2001(1, 999'999)}), PropertyListFormat::kXml);
  ASSERT_TRUE(xml.ok());
  EXPECT_THAT(*xml, HasSubstr("<integer>-1</integer>"));
  EXPECT_THAT(*xml, HasSubstr("<real>0.10000000000000001</real>"));
  EXPECT_THAT(*xml, HasSubstr("<date>2001-01-01T00:00:01Z</date>"));
}

TEST(PropertyListTest, RefusesValuesWithoutAPropertyListForm) {
  struct Case {
    std::string name;
    Value value;
    std::string message;
  };
  // Nested by moving each level into the next (a copy into an initializer list leaves GCC unsure
  // the variant is initialised: -Wmaybe-uninitialized in a Release build).
  Value deep = Value::Array{};
  // 256 wraps around an empty array make 257 levels, one past kMaxPropertyListDepth.
  for (int i = 0; i < kMaxPropertyListDepth; ++i) {
    Value::Array level;
    level.push_back(std::move(deep));
    deep = Value(std::move(level));
  }
  const Case cases[] = {
      {"NullRoot", Value(), "null has no property-list form at root"},
      {"NullInside", Value::Array{1, nullptr}, "null has no property-list form at root[1]"},
      {"InvalidUtf8String", Value::Dictionary{{"k", "bad \xff"}},
       "string is not valid UTF-8 at root[\"k\"]"},
      {"InvalidUtf8Key", Value::Dictionary{{"bad \xc3", 1}},
       "key is not valid UTF-8 at root[\"bad \\xc3\"]"},
      {"Surrogate", Value("\xed\xa0\x80"), "string is not valid UTF-8 at root"},
      {"Overlong", Value("\xc0\xaf"), "string is not valid UTF-8 at root"},
      {"NulInString", Value(std::string("a\0b", 3)), "string contains a NUL character at root"},
      {"DateTooEarly", Value(unixMicros(-1'169'176'447'000'001)),
       "date is out of the property-list range"},
      {"DateTooLate", Value(unixMicros(3'125'790'847'000'000)),
       "date is out of the property-list range"},
      {"TooDeep", deep, "value is nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status check = checkPropertyList(c.value);
    EXPECT_EQ(check.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(check.message()), HasSubstr(c.message));
    // Encoding fails with exactly checkPropertyList's status, in both formats.
    for (PropertyListFormat format : {PropertyListFormat::kBinary, PropertyListFormat::kXml}) {
      EXPECT_EQ(encodePropertyList(c.value, format).status(), check);
    }
  }
  TempDir dir;
  // A refused write leaves no file behind.
  EXPECT_FALSE(
      writePropertyListFile(dir.path() / "x.plist", Value(), PropertyListFormat::kXml).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "x.plist"));
}

std::string xmlPlist(std::string_view body) {
  return absl::StrCat("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">",
                      std::string(body), "</plist>\n");
}

// A binary property list of `objects` laid out from offset 8, with one-byte offsets and refs.
std::string binaryPlist(const std::vector<std::string>& objects, int top = 0) {
  // Object count, top index and table position each take one byte, so this only suits fewer than
  // 256 objects in under 256 bytes.
  std::string out = "bplist00";
  std::string table;
  for (const std::string& o : objects) {
    // An object's table entry is the output length just before it is appended.
    table.push_back(static_cast<char>(out.size()));
    out += o;
  }
  const size_t tableOffset = out.size();
  out += table;
  out += bytes({0, 0, 0, 0, 0, 0, 1, 1});
  out += bytes({0, 0, 0, 0, 0, 0, 0, static_cast<int>(objects.size())});
  out += bytes({0, 0, 0, 0, 0, 0, 0, top});
  out += bytes({0, 0, 0, 0, 0, 0, 0, static_cast<int>(tableOffset)});
  return out;
}

TEST(PropertyListTest, BadInputGivesAClearError) {
  struct Case {
    std::string name;
    std::string input;
    std::string message;
  };
  std::string badOffset = handWrittenBinary();
  // 0x30 is offset 48, past the table at 35, so the walk reports an object offset out of range.
  badOffset[35] = static_cast<char>(0x30);  // the dict's offset now points into the table
  std::string deepXml;
  // These 100000 nested arrays are refused by the nesting scan before the library parses them.
  for (int i = 0; i < 100000; ++i) deepXml += "<array>";
  for (int i = 0; i < 100000; ++i) deepXml += "</array>";
  // BinaryHeaderOnly is 8 bytes, under the 41 a bplist needs. BinaryZeroTrailer has field sizes of
  // 0. BinaryRefOutOfRange refers to object 5 of 1. BinaryCycle has objects 0 and 1 each holding
  // the other.
  const Case cases[] = {
      {"Empty", "", "empty data is not a property list"},
      {"Text", "hello, world", "not a property list"},
      {"Json", R"({"a": 1})", "not a property list"},
      {"XmlHeaderOnly", "<?xml version=\"1.0\"?>", "not a property list"},
      {"BinaryHeaderOnly", "bplist00", "damaged binary property list"},
      {"BinaryOtherVersion", absl::StrCat("bplist15", std::string(40, '\0')), "unsupported"},
      {"BinaryZeroTrailer", absl::StrCat("bplist00", std::string(40, '\0')),
       "damaged binary property list"},
      {"BinaryBadOffset", badOffset, "damaged binary property list"},
      {"BinaryRefOutOfRange", binaryPlist({bytes({0xA1, 0x05})}), "out of range"},
      {"BinaryCycle", binaryPlist({bytes({0xA1, 0x01}), bytes({0xA1, 0x00})}),
       "refer to themselves"},
      {"BinaryHugeCount",
       binaryPlist({bytes({0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}),
       "runs past"},
      {"BinaryUnsignedBeyondInt64",
       binaryPlist(
           {bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}),
       "beyond the int64 range"},
      {"BinaryUid", binaryPlist({bytes({0x80, 0x01})}), "UID"},
      {"BinaryInvalidUtf8", binaryPlist({bytes({0x52, 0xC3, 0x28})}), "not valid UTF-8"},
      {"XmlInvalidUtf8", xmlPlist("<string>bad \xff\xfe</string>"), "not valid UTF-8"},
      {"XmlInvalidUtf8Key", xmlPlist("<dict><key>\xc3</key><true/></dict>"), "not valid UTF-8"},
      {"XmlUnsignedBeyondInt64", xmlPlist("<integer>18446744073709551615</integer>"),
       "beyond the int64 range"},
      {"XmlDateOutOfRange", xmlPlist("<date>2100-01-01T00:00:00Z</date>"),
       "date is out of the property-list range"},
      {"XmlUnclosed", xmlPlist("<dict><key>a</key><string>x</string>"), "not a property list"},
      {"XmlUnknownElement", xmlPlist("<frobnicate/>"), "not a property list"},
      {"XmlTooDeep", xmlPlist(deepXml), "nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Value> v = decodePropertyList(c.input);
    ASSERT_FALSE(v.ok()) << v->description();
    EXPECT_EQ(v.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(v.status().message()), HasSubstr(c.message));
  }
}

TEST(PropertyListTest, NestingLimitHoldsForBinaryInput) {
  // A chain of arrays, each holding the next, `levels` deep.
  auto chain = [](int levels) {
    // Two-byte offsets and references (trailer sizes 2, 2) let 20000 levels fit: the last array
    // starts at 8 + 3 × 19999 = 60005, under 65536.
    std::string out = "bplist00";
    std::string table;
    for (int i = 0; i < levels; ++i) {
      table += bytes({0, 0});
      table[2 * i] = static_cast<char>(out.size() >> 8);
      table[2 * i + 1] = static_cast<char>(out.size() & 0xff);
      if (i + 1 < levels) {
        // An array of one reference, to the next object; the last object is an empty array.
        out += bytes({0xA1, (i + 1) >> 8, (i + 1) & 0xff});
      } else {
        out += bytes({0xA0});
      }
    }
    const size_t tableOffset = out.size();
    out += table;
    out += bytes({0, 0, 0, 0, 0, 0, 2, 2});
    out += bytes({0, 0, 0, 0, 0, 0, levels >> 8, levels & 0xff});
    out += bytes({0, 0, 0, 0, 0, 0, 0, 0});
    out += bytes({0, 0, 0, 0, 0, 0, static_cast<int>(tableOffset >> 8),
                  static_cast<int>(tableOffset & 0xff)});
    return out;
  };
  // 256 levels pass and 257 fail. 20000 fails at the walk's path limit, before the library's
  // recursion sees it.
  absl::StatusOr<Value> ok = decodePropertyList(chain(kMaxPropertyListDepth));
  ASSERT_TRUE(ok.ok()) << ok.status();
  absl::StatusOr<Value> deep = decodePropertyList(chain(kMaxPropertyListDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_THAT(std::string(deep.status().message()), HasSubstr("nested too deeply"));
  EXPECT_FALSE(decodePropertyList(chain(20000)).ok());
}

TEST(PropertyListTest, TruncatedFilesAreErrors) {
  const Value value(
      Value::Dictionary{{"name", "vault"}, {"count", 3}, {"list", Value::Array{1.5}}});
  for (PropertyListFormat format : {PropertyListFormat::kBinary, PropertyListFormat::kXml}) {
    absl::StatusOr<std::string> full = encodePropertyList(value, format);
    ASSERT_TRUE(full.ok());
    // Every cut before the root's closing tag (or, in binary, anywhere) loses content.
    const size_t lastByte =
        format == PropertyListFormat::kBinary ? full->size() : full->rfind("</dict>");
    // A binary cut always loses part of the trailer, so every shorter prefix must fail. XML cuts
    // at or after the root's </dict> are not tested.
    for (size_t cut = 0; cut < lastByte; ++cut) {
      absl::StatusOr<Value> v = decodePropertyList(std::string_view(*full).substr(0, cut));
      EXPECT_FALSE(v.ok()) << "cut at " << cut << " of " << full->size() << " gave "
                           << v->description();
    }
  }
}

TEST(PropertyListTest, DamagedFilesNeverCrash) {
  const Value value(Value::Dictionary{
      {"name", "vault"},
      {"n", Value::Array{1, 2.5, true, Value::Data{0, 1}, since2001(5)}},
      {"nested", Value::Dictionary{{"k", Value::Array{Value::Dictionary{{"x", "y"}}}}}}});
  std::mt19937 rng(11);
  for (PropertyListFormat format : {PropertyListFormat::kBinary, PropertyListFormat::kXml}) {
    absl::StatusOr<std::string> full = encodePropertyList(value, format);
    ASSERT_TRUE(full.ok());
    // Up to four random bytes are overwritten per try. A decode that still succeeds must give a
    // value checkPropertyList accepts, and none may crash.
    for (int i = 0; i < 3000; ++i) {
      std::string damaged = *full;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] = static_cast<char>(rng());
      absl::StatusOr<Value> v = decodePropertyList(damaged);
      if (v.ok()) {
        EXPECT_TRUE(checkPropertyList(*v).ok()) << v->description();
      }
    }
  }
}

TEST(PropertyListTest, MissingAndUnreadableFiles) {
  TempDir dir;
  EXPECT_EQ(readPropertyListFile(dir.path() / "none.plist").status().code(),
            absl::StatusCode::kNotFound);
  fs::create_directory(dir.path() / "folder.plist");
  // A directory in place of the file is an error, and a decode error names the file.
  EXPECT_FALSE(readPropertyListFile(dir.path() / "folder.plist").ok());
  ASSERT_TRUE(writeFileAtomically(dir.path() / "junk.plist", "junk").ok());
  absl::StatusOr<Value> junk = readPropertyListFile(dir.path() / "junk.plist");
  ASSERT_FALSE(junk.ok());
  EXPECT_THAT(std::string(junk.status().message()), HasSubstr("junk.plist"));
}

// What is written can be read back: the largest file the bound admits is written and read whole,
// an encoding one byte larger is refused when it is written (in either format, by its encoded
// size) and leaves the file as it was, and such a file found on disk is refused by the reader.
TEST(PropertyListTest, FilesAreTakenUpToTheirBoundAndRefusedPastItWhenWrittenAndRead) {
  TempDir dir;
  const fs::path file = dir.path() / "sized.plist";
  ASSERT_TRUE(writePropertyListFile(file, Value(Value::Dictionary{{"kept", 1}}),
                                    PropertyListFormat::kBinary)
                  .ok());
  const std::string earlier = *readFile(file);
  // The test expects this dictionary to encode to exactly kMaxPropertyListFileBytes in binary, as
  // the size check below asserts.
  Value::Dictionary filled = testing_support::dictionaryEncodingTo(kMaxPropertyListFileBytes);
  const Value largest(filled);
  // One character longer in its string: the case named "one byte more".
  filled["s"] = *filled["s"].asString() + "s";
  const Value oneMore(std::move(filled));
  struct Case {
    const char* name;
    const Value* value;
    PropertyListFormat format;
    bool taken;
  } cases[] = {
      {"the largest file", &largest, PropertyListFormat::kBinary, true},
      {"one byte more", &oneMore, PropertyListFormat::kBinary, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status written = writePropertyListFile(file, *c.value, c.format);
    if (c.taken) {
      ASSERT_TRUE(written.ok()) << written;
      EXPECT_EQ(fs::file_size(file), kMaxPropertyListFileBytes);
      absl::StatusOr<Value> back = readPropertyListFile(file);
      ASSERT_TRUE(back.ok()) << back.status();
      EXPECT_TRUE(*back == *c.value);
      // Restores the earlier contents so the refused case can check they survive.
      ASSERT_TRUE(writeFileAtomically(file, earlier).ok());
      continue;
    }
    EXPECT_EQ(written.code(), absl::StatusCode::kResourceExhausted);
    // 67108864 is kMaxPropertyListFileBytes, 64 << 20.
    EXPECT_THAT(std::string(written.message()),
                HasSubstr("more than the 67108864 its file may hold; nothing was written"));
    EXPECT_THAT(std::string(written.message()), HasSubstr(file.string()));
    EXPECT_TRUE(*readFile(file) == earlier);
  }
  // A file one byte past the bound put there by something else is not read.
  const fs::path planted = dir.path() / "planted.plist";
  ASSERT_TRUE(writeFileAtomically(planted, std::string(kMaxPropertyListFileBytes + 1, 'x')).ok());
  absl::StatusOr<Value> read = readPropertyListFile(planted);
  EXPECT_EQ(read.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(read.status().message(),
            planted.string() + ": the file is larger than the 67108864 bytes it may have");
  // A caller's own smaller bound holds both ways alike, on the bytes of the format written: data
  // of 3,000 bytes fits 4,000 as binary, not as XML (base64 grows it by a third).
  const Value data(Value::Dictionary{{"d", Value::Data(3000)}});
  EXPECT_TRUE(writePropertyListFile(planted, data, PropertyListFormat::kBinary, 4000).ok());
  EXPECT_EQ(writePropertyListFile(planted, data, PropertyListFormat::kXml, 4000).code(),
            absl::StatusCode::kResourceExhausted);
  // The XML write was refused, so the file still holds the binary one.
  EXPECT_EQ(readPropertyListFile(planted).value_or(Value()), data);
  ASSERT_TRUE(writePropertyListFile(file, Value(Value::Dictionary{{"s", "12345"}}),
                                    PropertyListFormat::kBinary, 100)
                  .ok());
  // A bound equal to the file's size reads it; one byte less is refused.
  const size_t size = fs::file_size(file);
  EXPECT_TRUE(readPropertyListFile(file, nullptr, size).ok());
  EXPECT_EQ(readPropertyListFile(file, nullptr, size - 1).status().code(),
            absl::StatusCode::kResourceExhausted);
}

}  // namespace
}  // namespace platform
