// Replies generated from the configuration message's schema: every long field at any depth has
// its reply, filled as far as the reader takes it, and a field added to the message has one too.
#include "message_runtime/testing/filled_replies.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/messages/measurement_messages.h"
#include "message_runtime/message_log.h"

namespace {

using measurement_messages::DecodeLimits;
using measurement_messages::FieldSchema;
using measurement_messages::MessageSchema;
using measurement_messages_testing::FillableField;
using measurement_messages_testing::FillableFields;
using measurement_messages_testing::FilledReply;
using measurement_messages_testing::GeneratedReply;
using measurement_messages_testing::GenerateFilledReplies;

constexpr DecodeLimits kSmallLimits{.maxFields = 600, .maxTextBytes = 3000};

bool decodesWithin(std::string_view reply) {
  return APMPBMeasurementConfig::initWithBuffer(reply, kSmallLimits).has_value();
}

std::vector<std::string> namesOf(const std::vector<FillableField>& fields) {
  std::vector<std::string> names;
  for (const FillableField& field : fields) names.push_back(field.name);
  return names;
}

// A copy of a schema with one more field, the copy's tables kept alive by the caller.
struct ExtendedSchema {
  std::vector<FieldSchema> fields;
  MessageSchema schema{};
  ExtendedSchema(const MessageSchema& original, FieldSchema added) {
    fields.assign(original.fields, original.fields + original.fieldCount);
    fields.push_back(added);
    schema = original;
    schema.fields = fields.data();
    schema.fieldCount = static_cast<int32_t>(fields.size());
  }
};

TEST(FilledRepliesTest, EveryLongFieldAtEveryDepthHasItsRow) {
  const std::vector<std::string> names =
      namesOf(FillableFields(APMPBMeasurementConfig::classSchema()));
  // A field of each kind and depth the walk must reach: a top list, a text in its items, a list
  // and a text three levels down, a list of numbers, a node list inside a node (met again below
  // itself: filled at its first level only).
  for (const char* name : {"settings[]", "settings.value", "data_controls.opt_out_regions[]",
                           "consent_config.defaults[]", "consent_config.delegations[]",
                           "consent_config.core_platform_services.name",
                           "audiences.event_filters.filters.string_filter.expression_list[]",
                           "audiences.event_filters.filters.string_filter.expression_list",
                           "audiences.property_filters.filter.number_filter.comparison_value",
                           "dynamic_event_editing.instructions.value[]",
                           "dynamic_event_editing.activities.activities.data.string_value",
                           "experiment_ids[]", "sztm_setting.upload_url",
                           // A list of texts: its items, each holding the text.
                           "data_controls[].name", "consent_config.core_platform_services[].name",
                           "audiences.event_filters.filters[].param_name"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(
      std::find(names.begin(), names.end(), "dynamic_event_editing.instructions.value.value[]"),
      names.end());
  // Numbers, flags and enums alone are not long; a text under no list has no list row.
  for (const char* name : {"version", "consent_config.is_dma_region",
                           "consent_config.defaults.consent_type", "sztm_setting[].upload_url"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

TEST(FilledRepliesTest, AFieldAddedToTheMessageGetsItsRow) {
  const MessageSchema& config = APMPBMeasurementConfig::classSchema();
  const MessageSchema& consent = APMPBConsentConfig::classSchema();
  // Added at the top, and inside the consent message (its copy put in the top's copy).
  ExtendedSchema top(config, FieldSchema{.tag = 99,
                                         .kind = KindRepeated | KindMessage,
                                         .name = "added_list",
                                         .message = &APMPBSetting::classSchema()});
  ExtendedSchema inner(
      consent, FieldSchema{.tag = 98, .kind = KindOptional | KindString, .name = "added_text"});
  ExtendedSchema withInner(config, FieldSchema{.tag = 97,
                                               .kind = KindOptional | KindMessage,
                                               .name = "added_consent",
                                               .message = &inner.schema});
  const size_t before = FillableFields(config).size();
  struct Case {
    const MessageSchema* schema;
    std::vector<std::string> added;
    std::string filledBytes;  // the start of the added row's filled part
  };
  const Case cases[] = {
      {&top.schema,
       {"added_list[]", "added_list.name", "added_list.value"},
       std::string("\x9a\x06\x00\x9a\x06\x00", 6)},
      {&withInner.schema,
       {"added_consent.defaults[]", "added_consent.added_text"},
       std::string("\x8a\x06", 2)},
  };
  for (const Case& c : cases) {
    const std::vector<FillableField> fields = FillableFields(*c.schema);
    EXPECT_GT(fields.size(), before);
    const std::vector<std::string> names = namesOf(fields);
    for (const std::string& name : c.added) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // Its generated reply fills the new field, within the cap.
    const std::vector<GeneratedReply> replies =
        GenerateFilledReplies(*c.schema, "", 64, [](std::string_view) { return true; });
    auto row = std::find_if(replies.begin(), replies.end(),
                            [&](const GeneratedReply& r) { return r.name == c.added.front(); });
    ASSERT_NE(row, replies.end());
    EXPECT_TRUE(row->taken);
    EXPECT_LE(row->bytes.size(), 64u);
    EXPECT_GT(row->bytes.size(), 60u) << "filled to the cap";
    EXPECT_EQ(row->bytes.substr(0, c.filledBytes.size()), c.filledBytes);
  }
}

TEST(FilledRepliesTest, EachReplyIsTakenAndOneUnitMoreIsNot) {
  APMPBScopedLogCapture quiet;  // every refused fill logs its decoder's error
  const MessageSchema& config = APMPBMeasurementConfig::classSchema();
  const std::string prefix(
      "\x12\x03"
      "app",
      5);
  const size_t cap = 4000;
  const std::vector<GeneratedReply> replies =
      GenerateFilledReplies(config, prefix, cap, decodesWithin);
  const std::vector<FillableField> fields = FillableFields(config);
  ASSERT_EQ(replies.size(), fields.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(replies[i].name);
    EXPECT_TRUE(replies[i].taken);
    EXPECT_TRUE(decodesWithin(replies[i].bytes));
    EXPECT_EQ(replies[i].bytes.substr(0, prefix.size()), prefix);
    const std::string more = FilledReply(fields[i], replies[i].units + 1, prefix);
    EXPECT_TRUE(more.size() > cap || !decodesWithin(more));
    EXPECT_EQ(replies[i].pastBytes, more.size() > cap ? "" : more);
  }
  // What a reply holds, read back: the items of a list, the bytes of a text, at their limits.
  auto find = [&](std::string_view name) {
    return *std::find_if(replies.begin(), replies.end(),
                         [&](const GeneratedReply& r) { return r.name == name; });
  };
  const GeneratedReply settings = find("settings[]");
  std::optional<APMPBMeasurementConfig> decoded =
      APMPBMeasurementConfig::initWithBuffer(settings.bytes, kSmallLimits);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(APMPBMessageGetFieldSize(*decoded, APMPBMeasurementConfig::kSettings).count,
            settings.units);
  EXPECT_GT(settings.units, 100u);
  const GeneratedReply text = find("consent_config.core_platform_services.name");
  decoded = APMPBMeasurementConfig::initWithBuffer(text.bytes, kSmallLimits);
  ASSERT_TRUE(decoded);
  std::optional<APMPBConsentConfig> consent =
      APMPBMessageGetMessage<APMPBConsentConfig>(*decoded, APMPBMeasurementConfig::kConsentConfig);
  ASSERT_TRUE(consent);
  std::vector<APMPBCorePlatformServiceEntry> services =
      APMPBMessageGetArray<APMPBCorePlatformServiceEntry>(*consent,
                                                          APMPBConsentConfig::kCorePlatformServices)
          .value_or(std::vector<APMPBCorePlatformServiceEntry>{});
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(APMPBMessageGetString(services[0], APMPBCorePlatformServiceEntry::kName)->size(),
            text.units);
  EXPECT_GT(text.units, 2000u);
  // A list of texts: as many items as are taken, each holding its text at kItemTextBytes.
  const GeneratedReply listed = find("data_controls[].name");
  decoded = APMPBMeasurementConfig::initWithBuffer(listed.bytes, kSmallLimits);
  ASSERT_TRUE(decoded);
  std::vector<APMPBDataControl> controls =
      APMPBMessageGetArray<APMPBDataControl>(*decoded, APMPBMeasurementConfig::kDataControls)
          .value_or(std::vector<APMPBDataControl>{});
  ASSERT_EQ(controls.size(), listed.units);
  EXPECT_GT(listed.units, 5u);
  for (const APMPBDataControl& control : controls) {
    EXPECT_EQ(APMPBMessageGetString(control, APMPBDataControl::kName),
              std::string(measurement_messages_testing::kItemTextBytes, 'a'));
  }
}

TEST(FilledRepliesTest, AFieldNoReplyCanHoldKeepsItsRowRefused) {
  const std::vector<GeneratedReply> replies =
      GenerateFilledReplies(APMPBMeasurementConfig::classSchema(), "", 1000,
                            [](std::string_view reply) { return reply.size() < 3; });
  for (const GeneratedReply& row : replies) {
    SCOPED_TRACE(row.name);
    // Only a top list's empty item fits in two bytes.
    EXPECT_EQ(row.taken, row.bytes.size() < 3);
    EXPECT_EQ(row.units, 1u);
  }
}

}  // namespace
