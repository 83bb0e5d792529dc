// Bad input never crashes a decode: it fails with one printed line naming the message and the
// reason, and initWithBuffer gives no message.
#include <functional>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "measurement/messages/measurement_messages.h"
#include "testing/bytes.h"

namespace {

using testing_support::bytes;

std::string Varint(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    out.push_back(static_cast<char>(value ? byte | 0x80 : byte));
  } while (value);
  return out;
}

// A length-delimited field.
std::string Field(uint32_t tag, const std::string& contents) {
  return Varint(tag << 3 | 2) + Varint(contents.size()) + contents;
}

// A RuntimeEntity holding `levels` nested entities in its `value` list.
std::string NestedEntities(int levels) {
  std::string inner = bytes({0x08, 0x01});  // type: 1
  for (int i = 0; i < levels; ++i) inner = Field(2, inner);
  return inner;
}

struct BadInput {
  const char* name;
  std::function<bool(const std::string&)> decodes;
  std::string input;
  const char* expectedLine;  // a printed line must contain this
};

bool DecodesBundle(const std::string& bytes) {
  return APMPBMeasurementBundle::initWithBuffer(bytes,
                                                measurement_messages::kDecodeLimitsForOwnBytes)
      .has_value();
}
bool DecodesConfig(const std::string& bytes) {
  return APMPBMeasurementConfig::initWithBuffer(bytes,
                                                measurement_messages::kDecodeLimitsForOwnBytes)
      .has_value();
}
bool DecodesEntity(const std::string& bytes) {
  return APMPBRuntimeEntity::initWithBuffer(bytes, measurement_messages::kDecodeLimitsForOwnBytes)
      .has_value();
}

TEST(DecodeErrorsTest, BadInputFailsWithAClearLine) {
  const std::string bigString(1048577, 'x');
  const BadInput cases[] = {
      {"truncated varint", DecodesBundle, bytes({0x08, 0x80}), "MeasurementBundle decoder failed"},
      {"truncated key", DecodesBundle, bytes({0x80}), "MeasurementBundle decoder failed"},
      {"length past the end", DecodesBundle, bytes({0x42, 0x05, 'a'}),
       "MeasurementBundle decoder failed"},
      {"truncated event inside a bundle", DecodesBundle, bytes({0x12, 0x03, 0x12, 0x05, 'a'}),
       "decoder failed"},
      {"length of 2^31", DecodesBundle, bytes({0x42, 0x80, 0x80, 0x80, 0x80, 0x08}) + "abc",
       "MeasurementBundle decoder failed"},
      {"length of 2^64-1", DecodesBundle,
       bytes({0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "MeasurementBundle decoder failed"},
      {"int32 sent length-delimited", DecodesBundle, bytes({0x0A, 0x01, 0x00}), "wrong wire type"},
      {"string sent as a varint", DecodesBundle, bytes({0x40, 0x01}), "wrong wire type"},
      {"repeated message sent as a varint", DecodesBundle, bytes({0x10, 0x01}), "wrong wire type"},
      {"double sent as 32-bit", DecodesEntity, bytes({0x35, 0, 0, 0, 0}), "wrong wire type"},
      {"string sent as a varint inside a single sub-message", DecodesConfig,
       Field(17, bytes({0x08, 0x01})), "wrong wire type"},
      {"string over 1 MiB", DecodesConfig, Field(2, bigString),
       "Unable to process proto stream. Buffer is too big. 1048577 > 1048576"},
      {"repeated string over 1 MiB", DecodesBundle, Field(64, bigString),
       "Buffer is too big. 1048577 > 1048576"},
      {"nesting deeper than the limit", DecodesEntity, NestedEntities(101),
       "RuntimeEntity decoder failed: Nesting deeper than 100"},
      {"end-group without start", DecodesBundle, bytes({0x0C}), "MeasurementBundle decoder failed"},
      {"invalid wire type 7", DecodesBundle, bytes({0x0F, 0x00}),
       "MeasurementBundle decoder failed"},
      {"zero key", DecodesBundle, bytes({0x08, 0x01, 0x00}),
       "MeasurementBundle decoder failed: (none)"},
      {"key past 32 bits", DecodesBundle, bytes({0x80, 0x80, 0x80, 0x80, 0x10, 0x00}),
       "MeasurementBundle decoder failed: varint overflow"},
      {"unknown tag with a length past the end", DecodesBundle, bytes({0xA2, 0x02, 0x05, 'a'}),
       "MeasurementBundle decoder failed: end-of-stream"},
      {"single sub-message longer than its parent", DecodesConfig, bytes({0x7A, 0x05, 0x20}),
       "MeasurementConfig decoder failed: parent stream too short"},
      // A varint has at most 10 bytes; a longer one is refused at its 11th byte, however long it
      // runs (continuation bytes to the end of a reply would otherwise be walked byte by byte).
      {"unknown varint of 11 bytes", DecodesConfig,
       bytes({0x60}) + std::string(10, '\x80') + bytes({0x00}),
       "MeasurementConfig decoder failed: varint longer than 10 bytes"},
      {"unknown varint running to the end", DecodesConfig,
       bytes({0x60}) + std::string(1 << 20, '\x80') + bytes({0x00}),
       "MeasurementConfig decoder failed: varint longer than 10 bytes"},
      {"known varint of 11 bytes", DecodesBundle,
       bytes({0x08}) + std::string(10, '\x81') + bytes({0x00}),
       "MeasurementBundle decoder failed: varint longer than 10 bytes"},
      {"unknown varint of 11 bytes in a single sub-message", DecodesConfig,
       Field(16, bytes({0x78}) + std::string(10, '\x80') + bytes({0x00})),
       "MeasurementConfig decoder failed: varint longer than 10 bytes"},
      {"unknown varint of 11 bytes in an item", DecodesEntity,
       Field(2, bytes({0x78}) + std::string(10, '\x80') + bytes({0x00})),
       "RuntimeEntity decoder failed: varint longer than 10 bytes"},
      {"11-byte varint in a packed run", DecodesConfig,
       Field(20, bytes({0x01}) + std::string(10, '\x80') + bytes({0x00})),
       "MeasurementConfig decoder failed: varint longer than 10 bytes"},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    APMPBScopedLogCapture capture;
    EXPECT_FALSE(c.decodes(c.input));
    bool found = false;
    for (const APMPBLogLine& line : capture.lines()) {
      EXPECT_EQ(line.channel, APMPBLogChannel::kStandardOutput) << line.text;
      found = found || absl::StrContains(line.text, c.expectedLine);
    }
    EXPECT_TRUE(found) << "lines: " << testing::PrintToString(capture.texts());
  }
}

TEST(DecodeErrorsTest, LimitsAreInclusive) {
  APMPBScopedLogCapture capture;
  const std::string oneMiB(1048576, 'y');
  auto config = APMPBMeasurementConfig::initWithBuffer(
      Field(2, oneMiB), measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(APMPBMessageGetString(*config, APMPBMeasurementConfig::kAppId)->size(), 1048576u);
  EXPECT_TRUE(APMPBRuntimeEntity::initWithBuffer(NestedEntities(100),
                                                 measurement_messages::kDecodeLimitsForOwnBytes)
                  .has_value());
  // The longest varints: ten bytes, unknown, known, and in a packed run.
  const std::string tenBytes = std::string(9, '\x80') + bytes({0x01});
  EXPECT_TRUE(APMPBMeasurementConfig::initWithBuffer(
                  bytes({0x60}) + tenBytes + Field(20, bytes({0x01}) + tenBytes + bytes({0x02})),
                  measurement_messages::kDecodeLimitsForOwnBytes)
                  .has_value());
  auto bundle =
      APMPBMeasurementBundle::initWithBuffer(bytes({0x08}) + std::string(9, '\xFF') + bytes({0x01}),
                                             measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(APMPBMessageGetInt32(*bundle, APMPBMeasurementBundle::kField1), -1);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(DecodeErrorsTest, UnknownAndSkippedTagsAreIgnored) {
  // Tags 12, 13 and 19 are not part of the configuration; tag 36 is not part of a bundle.
  std::string config = bytes({0x60, 0x01,         // 12: 1
                              0x6A, 0x01, 'z',    // 13: "z"
                              0x98, 0x01, 0x05,   // 19: 5
                              0x12, 0x01, 'a'});  // 2: "a"
  auto decoded = APMPBMeasurementConfig::initWithBuffer(
      config, measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(APMPBMessageGetString(*decoded, APMPBMeasurementConfig::kAppId), "a");
  EXPECT_EQ(decoded->protoBuffer(), bytes({0x12, 0x01, 'a'}));
  auto bundle = APMPBMeasurementBundle::initWithBuffer(
      bytes({0xA0, 0x02, 0x07, 0x08, 0x01}), measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->protoBuffer(), bytes({0x08, 0x01}));
}

TEST(DecodeErrorsTest, ManyEmptyItemsDecode) {
  // 50,000 empty events: counted in the first pass, allocated once, filled in the second.
  std::string input;
  for (int i = 0; i < 50000; ++i) input += bytes({0x12, 0x00});
  auto bundle =
      APMPBMeasurementBundle::initWithBuffer(input, measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(APMPBMessageGetArray<APMPBEvent>(*bundle, APMPBMeasurementBundle::kEvents)->size(),
            50000u);
}

// The caller's field limit counts every field of the whole tree, each key at every depth, each
// value of a packed run, each field the message does not define (as kDecodeFieldsPerUnknownField)
// and each item of a repeated message field (as kDecodeFieldsPerItem), and
// the decode is read at the limit and refused one past it; the text limit likewise counts the
// bytes of every string and bytes field. Each
// shape is the cheapest to send for what it makes the decoder do: empty items, unknown fields,
// packed runs, nesting, and fields inside single sub-messages.
TEST(DecodeErrorsTest, TheCallersFieldLimitCountsEveryFieldOfTheTree) {
  const auto repeated = [](const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::function<bool(const std::string&, const measurement_messages::DecodeLimits&)> decodes;
    std::string input;
    size_t fields;  // as counted
    size_t textBytes = 0;
  };
  const auto config = [](const std::string& bytes, const measurement_messages::DecodeLimits& l) {
    return APMPBMeasurementConfig::initWithBuffer(bytes, l).has_value();
  };
  const auto entity = [](const std::string& bytes, const measurement_messages::DecodeLimits& l) {
    return APMPBRuntimeEntity::initWithBuffer(bytes, l).has_value();
  };
  constexpr size_t kItem = measurement_messages::kDecodeFieldsPerItem;
  constexpr size_t kUnknown = measurement_messages::kDecodeFieldsPerUnknownField;
  const Case cases[] = {
      {"empty items", config, repeated(Field(6, ""), 40), 40 * kItem},
      {"empty items two levels down", config, Field(6, Field(3, repeated(Field(3, ""), 40))),
       42 * kItem},
      {"unknown fields", config, repeated(bytes({0x60, 0x00}), 40), 40 * kUnknown},
      {"unknown length-delimited fields", config, repeated(Field(13, "abc"), 40), 40 * kUnknown,
       120},
      {"a packed run", config, Field(20, bytes({0x01, 0x81, 0x01, 0x02})), 3},
      {"unpacked values", config, repeated(bytes({0xA0, 0x01, 0x05}), 40), 40},
      {"nesting", entity, NestedEntities(60), 60 * kItem + 1},
      {"fields of a single sub-message", config, Field(16, repeated(bytes({0x08, 0x01}), 40)), 41},
      {"texts", config, repeated(Field(4, Field(1, "name") + Field(2, "value")), 20),
       20 * (kItem + 2), 180},
      {"texts in items", config, repeated(Field(4, Field(1, "nm")), 20), 20 * (kItem + 1), 40},
      // Skipped, not copied, but walked past: their bytes count like texts.
      {"unknown texts", config, repeated(Field(13, "abc"), 3), 3 * kUnknown, 9},
      {"an unknown text in a single sub-message", config, Field(16, Field(13, "abcd")),
       1 + kUnknown, 4},
  };
  APMPBScopedLogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.decodes(c.input, {.maxFields = c.fields, .maxTextBytes = c.textBytes}));
    EXPECT_FALSE(c.decodes(c.input, {.maxFields = c.fields - 1, .maxTextBytes = c.textBytes}));
    if (c.textBytes > 0) {
      EXPECT_FALSE(c.decodes(c.input, {.maxFields = c.fields, .maxTextBytes = c.textBytes - 1}));
    }
    // Limits left out are zero: only the empty message is read.
    EXPECT_FALSE(c.decodes(c.input, {}));
    EXPECT_TRUE(c.decodes("", {}));
  }
  // The refusal names itself.
  capture.clear();
  EXPECT_FALSE(config(repeated(Field(6, ""), 2), {.maxFields = kItem}));
  EXPECT_FALSE(config(Field(2, "app"), {.maxFields = 1, .maxTextBytes = 2}));
  for (const char* text :
       {"More fields than the decode allows", "More text than the decode allows"}) {
    bool found = false;
    for (const APMPBLogLine& line : capture.lines()) {
      found = found || absl::StrContains(line.text, text);
    }
    EXPECT_TRUE(found) << text << ": " << testing::PrintToString(capture.texts());
  }
  // The caller's depth limit is the nesting bound.
  EXPECT_TRUE(entity(NestedEntities(5), {.maxFields = 1000, .maxDepth = 5}));
  EXPECT_FALSE(entity(NestedEntities(6), {.maxFields = 1000, .maxDepth = 5}));
}

// The bytes of keys, lengths and numbers are held to kMaxWireBytesPerField for each field of the
// limit, whatever the fields' count: known numbers of a 5-byte key and a 10-byte value (15 bytes
// each, in overlong forms nanopb reads) are taken to that many bytes and refused one field past
// it; so is a packed run of 10-byte values. A key or a length of 6 bytes is refused where it is
// met, however few fields it comes in.
TEST(DecodeErrorsTest, KeysLengthsAndNumbersAreHeldByTheirBytes) {
  const auto repeated = [](const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
  };
  constexpr size_t kPerField = measurement_messages::kMaxWireBytesPerField;
  const measurement_messages::DecodeLimits limits{.maxFields = 60, .maxTextBytes = 0};
  // Field 1 (a number) with a 5-byte key and a 10-byte value.
  const std::string longNumber =
      bytes({0x88, 0x80, 0x80, 0x80, 0x00}) + std::string(9, '\xFF') + bytes({0x01});
  const size_t fit = limits.maxFields * kPerField / longNumber.size();
  APMPBScopedLogCapture capture;
  EXPECT_TRUE(
      APMPBMeasurementConfig::initWithBuffer(repeated(longNumber, fit), limits).has_value());
  EXPECT_FALSE(
      APMPBMeasurementConfig::initWithBuffer(repeated(longNumber, fit + 1), limits).has_value());
  EXPECT_TRUE(absl::StrContains(testing::PrintToString(capture.texts()),
                                "More bytes of keys and numbers than the decode allows"));
  // A packed run (field 20) of 10-byte values: its key and length, then the values.
  const std::string value = std::string(9, '\xFF') + bytes({0x01});
  const size_t values = (limits.maxFields * kPerField - 3) / value.size();
  EXPECT_TRUE(APMPBMeasurementConfig::initWithBuffer(Field(20, repeated(value, values)), limits)
                  .has_value());
  EXPECT_FALSE(
      APMPBMeasurementConfig::initWithBuffer(Field(20, repeated(value, values + 1)), limits)
          .has_value());
  // Keys and lengths of 5 bytes are read; of 6, refused.
  capture.clear();
  EXPECT_TRUE(
      APMPBMeasurementConfig::initWithBuffer(bytes({0x88, 0x80, 0x80, 0x80, 0x00, 0x01}), limits)
          .has_value());
  EXPECT_FALSE(APMPBMeasurementConfig::initWithBuffer(
                   bytes({0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}), limits)
                   .has_value());
  const measurement_messages::DecodeLimits withText{.maxFields = 60, .maxTextBytes = 10};
  EXPECT_TRUE(APMPBMeasurementConfig::initWithBuffer(
                  bytes({0x12, 0x81, 0x80, 0x80, 0x80, 0x00}) + "a", withText)
                  .has_value());
  EXPECT_FALSE(APMPBMeasurementConfig::initWithBuffer(
                   bytes({0x12, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00}) + "a", withText)
                   .has_value());
  EXPECT_TRUE(absl::StrContains(testing::PrintToString(capture.texts()),
                                "key or length longer than 5 bytes"));
}

// The weights of the limits, in literal numbers: a field the message does not define counts 4 (100
// unknown varints are 400 fields, 101 past them); a fixed-size number holds its key and value
// bytes against 4 bytes a field (8 doubles, 9 bytes each, fill 18 fields' 72 bytes and a 9th is
// refused though 9 fields are within 18; 8 floats of 5 bytes fill 10 fields' 40).
TEST(DecodeErrorsTest, EachWeightHoldsItsLiteralNumber) {
  const auto repeated = [](const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
  };
  const auto config = [](const std::string& bytes, size_t fields) {
    return APMPBMeasurementConfig::initWithBuffer(bytes, {.maxFields = fields}).has_value();
  };
  const auto param = [](const std::string& bytes, size_t fields) {
    return APMPBEventParam::initWithBuffer(bytes, {.maxFields = fields}).has_value();
  };
  struct Case {
    const char* name;
    std::function<bool(const std::string&, size_t)> decodes;
    std::string unit;
    size_t count;  // read within `fields`; one more is refused
    size_t fields;
  };
  const Case cases[] = {
      {"unknown varints", config, bytes({0x60, 0x00}), 100, 400},
      {"doubles", param, bytes({0x29, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), 8, 18},
      {"floats", param, bytes({0x25, 0, 0, 0x80, 0x3F}), 8, 10},
  };
  APMPBScopedLogCapture capture;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.decodes(repeated(row.unit, row.count), row.fields));
    EXPECT_FALSE(row.decodes(repeated(row.unit, row.count + 1), row.fields));
  }
}

// MaxEncodedBytes bounds what a message read within limits can be: fields whose keys and numbers
// take all their bytes reach it with texts at their limit, and a reply of that many bytes is read;
// one byte more is not.
TEST(DecodeErrorsTest, TheLongestFieldsReachMaxEncodedBytes) {
  const measurement_messages::DecodeLimits limits{.maxFields = 40, .maxTextBytes = 100};
  // The app ID (field 2) with its length in 3 bytes, then numbers (field 1) of 4 bytes each: every
  // field takes its 4 bytes.
  std::string reply = bytes({0x12, 0xE4, 0x80, 0x00}) + std::string(limits.maxTextBytes, 'a');
  for (size_t i = 1; i < limits.maxFields; ++i) reply += bytes({0x08, 0x80, 0x80, 0x01});
  EXPECT_EQ(reply.size(), measurement_messages::MaxEncodedBytes(limits));
  EXPECT_TRUE(APMPBMeasurementConfig::initWithBuffer(reply, limits).has_value());
  EXPECT_FALSE(
      APMPBMeasurementConfig::initWithBuffer(reply + bytes({0x18, 0x01}), limits).has_value());
  EXPECT_EQ(measurement_messages::MaxEncodedBytes(measurement_messages::kDecodeLimitsForOwnBytes),
            SIZE_MAX);
}

}  // namespace
