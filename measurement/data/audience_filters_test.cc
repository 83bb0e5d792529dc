/*
 * Tests the audience filter functions against tables of cases: audience validation with its error
 * codes and reasons, number and string filters and the log codes they leave, and event and
 * property filters evaluated both with and without expressions compiled ahead. It also tests the
 * byte weighing that bounds a configuration. The weighing of encoded audiences is compared, to the
 * byte, with referenceEncodedHeldBytes, a plain walk over the wire fields that keeps every filter
 * it meets. The comparison covers many byte strings, every limit step, every cut and many
 * single-byte changes, under three limit sets installed with APMAudienceLimits::Scope. Each test
 * runs on APMMonitorFixture, whose monitor_ records the log codes the calls emit.
 */
#include "measurement/data/audience_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/data/audience_test_util.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "message_runtime/message_schema.h"
#include "message_runtime/wire_reader.h"
#include "platform/text/unicode.h"
#include "testing/bytes.h"

namespace {

using namespace audience_test;
using Outcome = std::optional<bool>;

// --- The weighing of an audience's bytes, against a reference ---

// An encoding's fields, read in place: what the weighing below walks.
struct EncodedWalk {
  // Fields met (each counted as the costliest the decoder counts, an item) and the bytes of the
  // bodies not walked into: never fewer than the decoder counts.
  size_t fields = 0;
  // Bytes of unrecognised text bodies, plus every list entry, met anywhere in the audience; past
  // kAPMAudienceMaxConfigurationBytes the reference gives 0 for the whole audience.
  size_t texts = 0;
  // Set by the first field the reader refuses. One EncodedWalk is shared by every nested walk of
  // an audience, so a broken parameter or string filter marks the whole audience broken.
  bool broken = false;
};

// Calls `each(field)` for every field of `bytes`, counting them into `walk`.
template <typename Each>
void walkEncoded(std::string_view bytes, EncodedWalk& walk, const Each& each) {
  measurement_messages::WireField field;
  // The loop ends only as ReadWireField consumes `bytes` field by field, so an empty body, such as
  // an empty parameter filter, is walked with no callback at all.
  while (!bytes.empty()) {
    // A refused field ends this walk. The fields and texts gathered before it stay counted, and
    // fields after it are never met.
    if (!measurement_messages::ReadWireField(&bytes, &field)) {
      walk.broken = true;
      return;
    }
    // Each field is counted at the decoder's per-item rate before its callback runs, so a body the
    // callback walks into adds its own fields on top of the one field that holds it.
    walk.fields += measurement_messages::kDecodeFieldsPerItem;
    each(field);
  }
}

// The wire tag of a schema field, looked up by its index, so the reference follows the message
// schema rather than fixed tag numbers.
uint32_t tagOf(const measurement_messages::MessageSchema& schema, int32_t field) {
  return schema.fields[field].tag;
}

// A text field's weight as HeldBytes::text counts it: its bytes and an item.
size_t textWeight(std::string_view value) { return value.size() + kAPMAudienceBytesPerItem; }

// The weighing as it was written first, a walk that keeps every filter it meets: what the
// weighing must still give, to the byte, for any bytes and any limit.
size_t referenceEncodedHeldBytes(std::string_view encoded, size_t limit) {
  // An audience its own decode would refuse holds nothing (it is refused alone); one whose bytes
  // might be past those limits is left to the exact measure of the step that decodes it.
  constexpr size_t kMostFields = size_t{1} << 16;
  // Anything longer than kMostFields fields of the largest per-field size weighs 0 before a single
  // field is read.
  if (encoded.size() > kMostFields * measurement_messages::kMaxWireBytesPerField) return 0;
  // Read from the thread's current limits, so a Scope set by the caller decides which lists are
  // too long to walk.
  const APMAudienceLimits limits = APMAudienceLimits::current();
  // Negative limits clamp to 0, so any non-empty list is then over its limit.
  const auto maxFilters = static_cast<size_t>(std::max(0, limits.maxFiltersPerAudience));
  const auto maxParameters = static_cast<size_t>(std::max(0, limits.maxParametersPerFilter));
  const auto& audienceSchema = APMPBAudience::classSchema();
  const auto& eventSchema = APMPBEventFilter::classSchema();
  const auto& propertySchema = APMPBPropertyFilter::classSchema();
  const auto& filterSchema = APMPBFilter::classSchema();
  const auto& stringSchema = APMPBStringFilter::classSchema();
  const auto& numberSchema = APMPBNumberFilter::classSchema();
  // The audience's two filter lists. A field under one of these tags but of another wire type is
  // not taken as a filter; it is only counted as a field.
  const uint32_t eventFiltersTag = tagOf(audienceSchema, APMPBAudience::kEventFilters);
  const uint32_t propertyFiltersTag = tagOf(audienceSchema, APMPBAudience::kPropertyFilters);
  EncodedWalk walk;
  // Both the tag and the length-delimited wire type must match for a field to be read as text.
  auto isText = [](const measurement_messages::WireField& f, uint32_t tag) {
    return f.tag == tag && f.wireType == PB_WT_STRING;
  };
  // A number filter: an item and its three comparison texts (the last of each).
  auto numberWeight = [&](std::string_view bytes) {
    const int32_t texts[] = {APMPBNumberFilter::kComparisonValue,
                             APMPBNumberFilter::kMinComparisonValue,
                             APMPBNumberFilter::kMaxComparisonValue};
    // Keyed by field index, so a repeated comparison text keeps only its last part, as the decoder
    // does. For example, comparison values sent as parts of 3 and then 5 bytes add 5 + 16, not
    // both.
    std::map<int32_t, std::string_view> last;
    walkEncoded(bytes, walk, [&](const measurement_messages::WireField& f) {
      // `counted` keeps a known comparison text out of walk.texts, so only unknown text bodies add
      // to it.
      bool counted = false;
      for (int32_t field : texts) {
        if (isText(f, tagOf(numberSchema, field))) {
          last[field] = f.value;
          counted = true;
        }
      }
      if (!counted && f.wireType == PB_WT_STRING) walk.texts += f.value.size();
    });
    // The number filter is one item even when none of its three texts is present.
    size_t weight = kAPMAudienceBytesPerItem;
    for (const auto& [field, value] : last) weight += textWeight(value);
    return weight;
  };
  // A parameter filter: an item, its name, its number filter and its string filter (the last of
  // each, as the decoder keeps them; what a merged filter holds besides its last part is not
  // counted).
  auto filterWeight = [&](std::string_view bytes) {
    std::string_view name;
    std::string_view stringFilter;
    std::optional<std::string_view> numberFilter;
    // `named` and `hasString` tell an absent field from an empty one: an empty name still adds
    // kAPMAudienceBytesPerItem.
    bool named = false;
    bool hasString = false;
    walkEncoded(bytes, walk, [&](const measurement_messages::WireField& f) {
      if (isText(f, tagOf(filterSchema, APMPBFilter::kParamName))) {
        name = f.value;
        named = true;
      } else if (isText(f, tagOf(filterSchema, APMPBFilter::kStringFilter))) {
        stringFilter = f.value;
        hasString = true;
      } else if (isText(f, tagOf(filterSchema, APMPBFilter::kNumberFilter))) {
        // Only the last part is kept; earlier parts of a number filter are counted as fields here
        // but never walked into.
        numberFilter = f.value;
      } else if (f.wireType == PB_WT_STRING) {
        walk.texts += f.value.size();
      }
    });
    // For example, a parameter filter named "kind" with neither inner filter weighs 16 + (4 + 16)
    // = 36 bytes.
    size_t weight = kAPMAudienceBytesPerItem + (named ? textWeight(name) : 0);
    if (numberFilter) weight += numberWeight(*numberFilter);
    // Without a string filter the weight stops here. With one, the string filter adds an item of
    // its own before its texts.
    if (!hasString) return weight;
    weight += kAPMAudienceBytesPerItem;
    std::string_view expression;
    bool hasExpression = false;
    // Only the last string-filter part is walked, so list entries sent in earlier parts add
    // nothing to the weight.
    walkEncoded(stringFilter, walk, [&](const measurement_messages::WireField& f) {
      if (isText(f, tagOf(stringSchema, APMPBStringFilter::kExpression))) {
        expression = f.value;
        hasExpression = true;
      } else if (isText(f, tagOf(stringSchema, APMPBStringFilter::kExpressionList))) {
        // Every list entry is weighed, repeats included, while only the last expression is kept.
        weight += textWeight(f.value);
        walk.texts += f.value.size();
      } else if (f.wireType == PB_WT_STRING) {
        walk.texts += f.value.size();
      }
    });
    // For example, the expression "big" adds 3 + 16 on top of the string filter's own 16.
    if (hasExpression) weight += textWeight(expression);
    return weight;
  };
  // The audience's filters, counted before they are walked (lists past the limits are not).
  std::vector<std::string_view> eventFilters;
  std::vector<std::string_view> propertyFilters;
  // The top walk only gathers filter bodies as views. Its own fields and unknown texts are counted
  // before any filter is weighed.
  walkEncoded(encoded, walk, [&](const measurement_messages::WireField& f) {
    if (isText(f, eventFiltersTag)) {
      eventFilters.push_back(f.value);
    } else if (isText(f, propertyFiltersTag)) {
      propertyFilters.push_back(f.value);
    } else if (f.wireType == PB_WT_STRING) {
      walk.texts += f.value.size();
    }
  });
  // The audience itself is one item: the least that any audience the walk does not find broken can
  // weigh.
  size_t held = kAPMAudienceBytesPerItem;
  // A broken top level weighs 0. More filters of either kind than the limit allows weighs only the
  // audience's item; for example, 11 event filters under the default limit of 10 weigh 16.
  if (walk.broken || eventFilters.size() > maxFilters || propertyFilters.size() > maxFilters) {
    return walk.broken ? 0 : held;
  }
  // One list for every filter's parameter filters, its storage kept from one to the next.
  std::vector<std::string_view> parameters;
  for (std::string_view filter : eventFilters) {
    // The limit is checked before each filter, so the result passes it by at most one filter's
    // weight. Filters after that point are never walked, and a broken field in them does not turn
    // the result into 0.
    if (held > limit) break;
    // Each event filter weighs its row cost first, even when it holds nothing else.
    held += kAPMAudienceBytesPerFilter;
    std::string_view name;
    bool named = false;
    std::optional<std::string_view> countFilter;
    // The storage is reused across filters, so it is cleared to hold only this filter's parameter
    // bodies.
    parameters.clear();
    walkEncoded(filter, walk, [&](const measurement_messages::WireField& f) {
      if (isText(f, tagOf(eventSchema, APMPBEventFilter::kEventName))) {
        name = f.value;
        named = true;
      } else if (isText(f, tagOf(eventSchema, APMPBEventFilter::kEventCountFilter))) {
        countFilter = f.value;
      } else if (isText(f, tagOf(eventSchema, APMPBEventFilter::kFilters))) {
        parameters.push_back(f.value);
      } else if (f.wireType == PB_WT_STRING) {
        walk.texts += f.value.size();
      }
    });
    if (named) held += textWeight(name);
    // The count filter is weighed from its last part, like a parameter's number filter.
    if (countFilter) held += numberWeight(*countFilter);
    // Too many parameter filters, such as 26 under the default of 25: the filter keeps its row,
    // name and count weight, but none of its parameters is walked.
    if (parameters.size() > maxParameters) continue;
    for (std::string_view parameter : parameters) held += filterWeight(parameter);
  }
  // Property filters are weighed after every event filter, under the same limit check, so a limit
  // passed among event filters skips them all.
  for (std::string_view filter : propertyFilters) {
    if (held > limit) break;
    held += kAPMAudienceBytesPerFilter;
    std::string_view name;
    std::string_view inner;
    bool named = false;
    bool hasInner = false;
    walkEncoded(filter, walk, [&](const measurement_messages::WireField& f) {
      if (isText(f, tagOf(propertySchema, APMPBPropertyFilter::kPropertyName))) {
        name = f.value;
        named = true;
      } else if (isText(f, tagOf(propertySchema, APMPBPropertyFilter::kFilter))) {
        inner = f.value;
        hasInner = true;
      } else if (f.wireType == PB_WT_STRING) {
        walk.texts += f.value.size();
      }
    });
    if (named) held += textWeight(name);
    // The inner filter is weighed by filterWeight exactly as a parameter filter would be,
    // including its own item and any name field it carries.
    if (hasInner) held += filterWeight(inner);
  }
  // Bytes that do not decode, or past what the decode allows, hold nothing here.
  if (walk.broken || walk.fields > kMostFields || walk.texts > kAPMAudienceMaxConfigurationBytes) {
    return 0;
  }
  return held;
}

// Each test gets the fixture's monitor_, which records the log codes emitted by the calls under
// test.
class AudienceFiltersTest : public APMMonitorFixture {};

TEST_F(AudienceFiltersTest, ValidatesAudienceDefinitions) {
  const APMPBEventFilter good = eventFilter(0, "level_up");
  const APMPBFilter stringParam = filterOf(stringFilter(5, "x"), false, "p");
  struct Row {
    const char* name;
    APMPBAudience audience;
    int64_t code;  // 0: valid
    const char* description;
  };
  // Eleven event filters, one past the default filter limit of 10. Their ids repeat 0 after 9, yet
  // the row expects the count error, so the count is checked before the ids.
  std::vector<APMPBEventFilter> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(eventFilter(i % 10, "e"));
  // 26 parameter filters, one past the default per-filter limit of 25.
  std::vector<APMPBFilter> tooManyParams(26, stringParam);
  const Row rows[] = {
      {"valid", audience(1, {good}), 0, ""},
      {"missing id", audience(std::nullopt, {good}), 9, "Missing audience ID"},
      {"negative id", audience(-1, {good}), 9, "Audience ID is negative"},
      {"duplicate id", audience(7, {good}), 9, "Duplicate audience ID"},
      {"no filters", audience(1, {}), 9, "Audience missing filters arrays"},
      {"too many filters", audience(1, eleven), 9, "Audience filter count out of range"},
      {"event name missing", audience(1, {eventFilter(0, std::nullopt)}), 10,
       "Event filter missing event name"},
      {"event name empty", audience(1, {eventFilter(0, "")}), 10,
       "Event filter missing event name"},
      {"event filter id missing", audience(1, {eventFilter(std::nullopt, "e")}), 10,
       "Missing event filter ID"},
      {"event filter id at the limit", audience(1, {eventFilter(10, "e")}), 10,
       "Event filter ID is out of range"},
      {"event filter id negative", audience(1, {eventFilter(-1, "e")}), 10,
       "Event filter ID is out of range"},
      {"duplicate event filter id", audience(1, {eventFilter(2, "e"), eventFilter(2, "f")}), 10,
       "Duplicate event filter ID"},
      {"float count filter",
       audience(1, {eventFilter(0, "e", {}, numberFilter(2, "1", {}, {}, true))}), 10,
       "Event filter has float event count filter"},
      {"invalid count filter", audience(1, {eventFilter(0, "e", {}, numberFilter(0))}), 10,
       "Event filter has invalid event count filter"},
      {"too many parameter filters", audience(1, {eventFilter(0, "e", tooManyParams)}), 10,
       "Event filter parameters filters count out of range"},
      {"parameter name missing",
       audience(1, {eventFilter(0, "e", {filterOf(stringFilter(5, "x"))})}), 10,
       "Event filter missing parameter name"},
      {"parameter with both filters",
       audience(1, {eventFilter(0, "e", {[] {
                                  // A parameter filter given both a string and a number filter,
                                  // which validation must refuse.
                                  APMPBFilter f = filterOf(stringFilter(5, "x"), false, "p");
                                  APMPBMessageSetMessage(f, APMPBFilter::kNumberFilter,
                                                         numberFilter(1, "1"));
                                  return f;
                                }()})}),
       10, "Event filter must have exactly one of number or string filter"},
      {"invalid parameter number filter",
       audience(1, {eventFilter(0, "e", {filterOf(numberFilter(1, "x1"), false, "p")})}), 10,
       "Event filter has invalid number filter"},
      {"invalid parameter string filter",
       audience(1, {eventFilter(0, "e", {filterOf(stringFilter(1, "(("), false, "p")})}), 10,
       "Event filter has invalid string filter"},
      {"property name missing",
       audience(1, {}, {propertyFilter(0, std::nullopt, filterOf(stringFilter(5, "x")))}), 11,
       "Property filter missing property name"},
      {"property filter id missing",
       audience(1, {}, {propertyFilter(std::nullopt, "p", filterOf(stringFilter(5, "x")))}), 11,
       "Missing property filter ID"},
      {"property filter id out of range",
       audience(1, {}, {propertyFilter(10, "p", filterOf(stringFilter(5, "x")))}), 11,
       "Property filter ID is out of range"},
      {"property and event filter share an id",
       audience(1, {eventFilter(3, "e")}, {propertyFilter(3, "p", filterOf(stringFilter(5, "x")))}),
       11, "Duplicate property filter ID"},
      {"property filter without filter", audience(1, {}, {propertyFilter(0, "p", std::nullopt)}),
       11, "Property filter has no filter"},
      {"property filter with neither", audience(1, {}, {propertyFilter(0, "p", APMPBFilter())}), 11,
       "Property filter must have exactly one of number or string filter"},
      {"property filter invalid number",
       audience(1, {}, {propertyFilter(0, "p", filterOf(numberFilter(4, {}, "1")))}), 11,
       "Property filter has invalid number filter"},
      {"property filter invalid string",
       audience(1, {}, {propertyFilter(0, "p", filterOf(stringFilter(6, std::nullopt)))}), 11,
       "Property filter has invalid string filter"},
  };
  // The bounds on the texts a string filter compares with: at each, and one past it.
  const std::string longest(kAPMAudienceMaxExpressionLength, 'x');
  // One byte past the expression bound; the list rows below use it for an entry as well.
  const std::string oneOver(kAPMAudienceMaxExpressionLength + 1, 'x');
  // An audience whose only parameter filter holds `string`, with the complement flag set.
  auto withString = [](APMPBStringFilter string) {
    return audience(1, {eventFilter(0, "e", {filterOf(std::move(string), true, "p")})});
  };
  // `count` entries of `bytes` bytes each.
  auto list = [](size_t count, size_t bytes) {
    return std::vector<std::string>(count, std::string(bytes, 'y'));
  };
  constexpr size_t kEntries = kAPMAudienceMaxExpressionListCount;
  // 65536 / 1000 = 65, so 1000 entries of 65 bytes hold 65,000 bytes, within the 65,536-byte
  // bound.
  const size_t entryBytes = kAPMAudienceMaxExpressionListBytes / kEntries;
  // The last row has 500 entries of 132 bytes: 66,000 bytes, past the byte bound, while its entry
  // count and each entry's length stay within their own bounds.
  const Row bounds[] = {
      {"longest expression", withString(stringFilter(2, longest)), 0, ""},
      {"expression one over", withString(stringFilter(2, oneOver)), 10,
       "Event filter has invalid string filter"},
      {"property expression one over",
       audience(1, {}, {propertyFilter(0, "p", filterOf(stringFilter(4, oneOver)))}), 11,
       "Property filter has invalid string filter"},
      {"longest list entry", withString(stringFilter(6, {}, false, {longest})), 0, ""},
      {"list entry one over", withString(stringFilter(6, {}, false, {"a", oneOver})), 10,
       "Event filter has invalid string filter"},
      {"most entries", withString(stringFilter(6, {}, false, list(kEntries, 1))), 0, ""},
      {"one entry too many", withString(stringFilter(6, {}, false, list(kEntries + 1, 1))), 10,
       "Event filter has invalid string filter"},
      {"most list bytes", withString(stringFilter(6, {}, false, list(kEntries, entryBytes))), 0,
       ""},
      {"list bytes past the bound",
       withString(stringFilter(6, {}, false, list(kEntries / 2, 2 * entryBytes + 2))), 10,
       "Event filter has invalid string filter"},
  };
  // Validated against no accepted ids; for these rows only the code is compared, not the reason.
  for (const Row& row : bounds) {
    platform::Error error;
    EXPECT_EQ(APMValidateAudienceDefinitions(row.audience, {}, &error), row.code == 0) << row.name;
    if (row.code != 0) {
      EXPECT_EQ(error.code(), row.code) << row.name;
    }
  }
  // Validated with id 7 already accepted, which the "duplicate id" row relies on; both the code
  // and the reason must match.
  for (const Row& row : rows) {
    platform::Error error;
    const bool valid = APMValidateAudienceDefinitions(row.audience, {7}, &error);
    EXPECT_EQ(valid, row.code == 0) << row.name;
    if (row.code != 0) {
      EXPECT_EQ(error.code(), row.code) << row.name;
      EXPECT_EQ(error.localizedDescription(), row.description) << row.name;
    }
  }
}

TEST_F(AudienceFiltersTest, NumberFilters) {
  struct Row {
    const char* name;
    APMPBFilter filter;
    APMValue value;
    Outcome expected;
  };
  // Integers compare exactly. INT64_MAX against its own digits is equal and against one less is
  // not, although both decimal texts would round to the same double.
  const Row rows[] = {
      {"int less", filterOf(numberFilter(1, "5")), APMValue(4), true},
      {"int not less", filterOf(numberFilter(1, "5")), APMValue(5), false},
      {"int greater", filterOf(numberFilter(2, "-5")), APMValue(-4), true},
      {"int equal to decimal text", filterOf(numberFilter(3, "5.0")), APMValue(5), true},
      {"huge int exact", filterOf(numberFilter(3, "9223372036854775807")), APMValue(INT64_MAX),
       true},
      {"huge int off by one", filterOf(numberFilter(3, "9223372036854775806")), APMValue(INT64_MAX),
       false},
      {"between includes min", filterOf(numberFilter(4, {}, "1", "3")), APMValue(1), true},
      {"between includes max", filterOf(numberFilter(4, {}, "1", "3")), APMValue(3), true},
      {"between excludes above", filterOf(numberFilter(4, {}, "1", "3")), APMValue(3.0001), false},
      {"string 5 equals 5.0", filterOf(numberFilter(3, "5.0")), APMValue("5"), true},
      {"string 5a is not a number", filterOf(numberFilter(3, "5")), APMValue("5a"), std::nullopt},
      {"0.1+0.2 equals 0.3", filterOf(numberFilter(3, "0.3")), APMValue(0.1 + 0.2), true},
      {"0.30001 is not 0.3", filterOf(numberFilter(3, "0.3")), APMValue(0.30001), false},
      // "Equal" means within one representable step of the comparison value, either side.
      {"one step above 0.3 equals it", filterOf(numberFilter(3, "0.3")),
       APMValue(std::nextafter(0.3, 1.0)), true},
      {"one step below 0.3 equals it", filterOf(numberFilter(3, "0.3")),
       APMValue(std::nextafter(0.3, 0.0)), true},
      {"two steps above 0.3 does not", filterOf(numberFilter(3, "0.3")),
       APMValue(std::nextafter(std::nextafter(0.3, 1.0), 1.0)), false},
      {"two steps below 0.3 does not", filterOf(numberFilter(3, "0.3")),
       APMValue(std::nextafter(std::nextafter(0.3, 0.0), 0.0)), false},
      {"double with sign", filterOf(numberFilter(2, "+1.5")), APMValue(1.6), true},
      {"double between", filterOf(numberFilter(4, {}, "-1", "1")), APMValue(-1.0), true},
      {"infinity", filterOf(numberFilter(2, "1")), APMValue(INFINITY), std::nullopt},
      {"nan", filterOf(numberFilter(2, "1")), APMValue(NAN), std::nullopt},
      {"no comparison type", filterOf(numberFilter(std::nullopt, "1")), APMValue(1), std::nullopt},
      {"type 0", filterOf(numberFilter(0, "1")), APMValue(1), std::nullopt},
      {"type 5", filterOf(numberFilter(5, "1")), APMValue(1), std::nullopt},
      {"missing value", filterOf(numberFilter(1)), APMValue(1), std::nullopt},
      {"between without max", filterOf(numberFilter(4, {}, "1")), APMValue(1.0), std::nullopt},
      {"complement flips true", filterOf(numberFilter(1, "5"), true), APMValue(4), false},
      {"complement flips false", filterOf(numberFilter(1, "5"), true), APMValue(6), true},
      {"complement keeps nil", filterOf(numberFilter(1, "5"), true), APMValue("x"), std::nullopt},
      {"array value", filterOf(numberFilter(1, "5")), APMValue(platform::Value::Array{}),
       std::nullopt},
  };
  // Each row goes through APMEvaluateFilterValue, so filterOf's complement flag is applied, and a
  // nullopt stays nullopt under it.
  for (const Row& row : rows) {
    EXPECT_EQ(APMEvaluateFilterValue(row.filter, row.value), row.expected) << row.name;
  }
  // The monitor is not cleared between rows. Each code must have been logged by some row, but
  // which row logs which is not checked here.
  EXPECT_TRUE(monitor_.logged(7001));
  EXPECT_TRUE(monitor_.logged(7002));
  EXPECT_TRUE(monitor_.logged(8006));
  EXPECT_TRUE(monitor_.logged(8007));
  EXPECT_TRUE(monitor_.logged(8011));
  EXPECT_TRUE(monitor_.logged(8008));
  EXPECT_TRUE(monitor_.logged(8010));
}

TEST_F(AudienceFiltersTest, StringFilters) {
  struct Row {
    const char* name;
    APMPBStringFilter filter;
    std::string value;
    Outcome expected;
  };
  // Without the third argument, letter case is ignored. Match type 7 is valid and never matches,
  // while a missing or zero match type, a missing expression or an empty list cannot be evaluated.
  const Row rows[] = {
      {"begins without case", stringFilter(2, "ab"), "ABC", true},
      {"begins with case", stringFilter(2, "ab", true), "ABC", false},
      {"ends", stringFilter(3, "BC"), "abc", true},
      {"ends no", stringFilter(3, "b"), "abc", false},
      {"contains", stringFilter(4, "B"), "abc", true},
      {"contains with case", stringFilter(4, "B", true), "abc", false},
      {"equals without case", stringFilter(5, "STRASSE"), "strasse", true},
      {"equals is whole", stringFilter(5, "abc"), "abcd", false},
      {"equals with case", stringFilter(5, "Abc", true), "abc", false},
      {"list", stringFilter(6, std::nullopt, false, {"x", "ABC"}), "abc", true},
      {"list no", stringFilter(6, std::nullopt, false, {"x", "y"}), "abc", false},
      {"regex searches", stringFilter(1, "b"), "abc", true},
      {"regex without case", stringFilter(1, "^A.C$"), "abc", true},
      {"regex with case", stringFilter(1, "^A.C$", true), "abc", false},
      {"unknown match type 7", stringFilter(7, "abc"), "abc", false},
      {"no match type", stringFilter(std::nullopt, "abc"), "abc", std::nullopt},
      {"match type 0", stringFilter(0, "abc"), "abc", std::nullopt},
      {"no expression", stringFilter(2, std::nullopt), "abc", std::nullopt},
      {"empty list", stringFilter(6, std::nullopt), "abc", std::nullopt},
      {"bad regex", stringFilter(1, "(a"), "abc", std::nullopt},
      // Catastrophic backtracking stops at the step limit: whether it matches is not known.
      {"runaway regex", stringFilter(1, "^(a+)+$"), std::string(40, 'a') + "!", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(APMEvaluateStringFilter(row.filter, &row.value), row.expected) << row.name;
  }
  // 9009 is the code the header gives for a match over the step limit, from the runaway row. Which
  // row logs 9004 is not checked.
  EXPECT_TRUE(monitor_.logged(9009));
  EXPECT_TRUE(monitor_.logged(9004));
  // A null value cannot be evaluated, and it is logged.
  EXPECT_EQ(APMEvaluateStringFilter(stringFilter(5, "a"), nullptr), std::nullopt);
  EXPECT_TRUE(monitor_.logged(9005));
  // A number value against a string filter cannot be evaluated.
  EXPECT_EQ(APMEvaluateFilterValue(filterOf(stringFilter(5, "5")), APMValue(5)), std::nullopt);
  EXPECT_TRUE(monitor_.logged(7003));
}

// Begins, ends and contains against the reference: both texts case-folded whole (without letter
// case), then compared. Every pair of generated texts of ASCII (letter case mixed, the empty text,
// a part longer than the text, a near miss that repeats the part's first letter, parts short and
// long) and of
// characters that fold to ASCII or from it ("K" the kelvin sign, "ß", "ſ"), each match type,
// with and without letter case.
TEST_F(AudienceFiltersTest, BeginsEndsAndContainsMatchTheFoldedTexts) {
  // Parts past 16 letters are looked for in lowered copies, shorter ones in place.
  const std::vector<std::string> pieces = {"",
                                           "a",
                                           "A",
                                           "Ab",
                                           "aab",
                                           "SS",
                                           "\xe2\x84\xaa",
                                           "k",
                                           "\xc3\x9f",
                                           "\xc5\xbf",
                                           "x y",
                                           std::string(17, 'a') + "b",
                                           std::string(17, 'A')};
  // Every ordered pair of pieces joined: 13 × 13 = 169 texts. Each is used both as text and as
  // expression, so each match type and case setting checks 169 × 169 = 28,561 pairs.
  std::vector<std::string> texts;
  for (const std::string& first : pieces) {
    for (const std::string& second : pieces) texts.push_back(first + second);
  }
  // The behaviour the filter must reproduce: fold both whole texts when case is ignored, then
  // compare. A text that cannot be folded is expected not to match.
  auto reference = [](int type, const std::string& text, const std::string& expression,
                      bool caseSensitive) -> bool {
    std::string t = text;
    std::string e = expression;
    if (!caseSensitive) {
      absl::StatusOr<std::string> foldedText = platform::text::foldCase(t);
      absl::StatusOr<std::string> foldedExpression = platform::text::foldCase(e);
      if (!foldedText.ok() || !foldedExpression.ok()) return false;
      t = *foldedText;
      e = *foldedExpression;
    }
    if (type == 2) return t.starts_with(e);
    if (type == 3) return t.ends_with(e);
    return t.find(e) != std::string::npos;
  };
  int asciiMatched = 0, asciiMissed = 0, foldedMatched = 0, foldedMissed = 0;
  for (int type : {2, 3, 4}) {
    for (bool caseSensitive : {false, true}) {
      for (const std::string& expression : texts) {
        const APMPBStringFilter filter = stringFilter(type, expression, caseSensitive);
        for (const std::string& text : texts) {
          const bool expected = reference(type, text, expression, caseSensitive);
          ASSERT_EQ(APMEvaluateStringFilter(filter, &text), Outcome(expected))
              << "type " << type << " case sensitive " << caseSensitive << " text \"" << text
              << "\" expression \"" << expression << "\"";
          // A pair counts as ASCII only when every byte of both texts is below 0x80.
          const bool ascii =
              std::all_of(text.begin(), text.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
              std::all_of(expression.begin(), expression.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; });
          // Only case-insensitive pairs are tallied, as folding is where ASCII and non-ASCII texts
          // behave differently.
          if (caseSensitive) continue;
          (ascii ? (expected ? asciiMatched : asciiMissed)
                 : (expected ? foldedMatched : foldedMissed))++;
        }
      }
    }
  }
  // Each of the four tallies must pass 100, so the generated pairs surely cover matches and misses
  // both with and without non-ASCII folding.
  EXPECT_GT(asciiMatched, 100);
  EXPECT_GT(asciiMissed, 100);
  EXPECT_GT(foldedMatched, 100);
  EXPECT_GT(foldedMissed, 100);
}

TEST_F(AudienceFiltersTest, EventFilters) {
  // Counters for "level_up". The rows below show its lifetime count above 2 and its session count
  // not above 2.
  auto aggregates = APMEventAggregates::initWithName("level_up", 3, 1, 1, 0);
  // "level" holds a number and "tier" a numeric string, so the same 5 meets number and string
  // filters differently.
  const APMParameters params = {{"level", APMValue(5)}, {"tier", APMValue("5")}};
  struct Row {
    const char* name;
    APMPBEventFilter filter;
    Outcome expected;
    int64_t code;
  };
  const Row rows[] = {
      {"name only", eventFilter(0, "level_up"), true, 0},
      {"other name", eventFilter(0, "other"), std::nullopt, 7006},
      {"lifetime count above 2", eventFilter(0, "level_up", {}, numberFilter(2, "2")), true, 0},
      {"session count above 2",
       eventFilter(0, "level_up", {}, numberFilter(2, "2"), Flags{.sessionScoped = true}), false,
       0},
      {"parameter matches",
       eventFilter(0, "level_up", {filterOf(numberFilter(3, "5"), false, "level")}), true, 0},
      {"parameter fails",
       eventFilter(0, "level_up", {filterOf(numberFilter(3, "4"), false, "level")}), false, 0},
      {"parameter absent",
       eventFilter(0, "level_up", {filterOf(numberFilter(3, "4"), false, "score")}), std::nullopt,
       7009},
      {"string parameter against number filter",
       eventFilter(0, "level_up", {filterOf(numberFilter(3, "5"), false, "tier")}), std::nullopt,
       7010},
      {"string parameter against string filter",
       eventFilter(0, "level_up", {filterOf(stringFilter(5, "5"), false, "tier")}), true, 0},
      // Several parameter filters: the first one not met decides, and each is evaluated with
      // the expression compiled for its own place.
      {"every parameter matches",
       eventFilter(0, "level_up",
                   {filterOf(numberFilter(3, "5"), false, "level"),
                    filterOf(stringFilter(1, "^5$"), false, "tier")}),
       true, 0},
      {"first parameter fails, second matches",
       eventFilter(0, "level_up",
                   {filterOf(numberFilter(3, "4"), false, "level"),
                    filterOf(stringFilter(1, "^5$"), false, "tier")}),
       false, 0},
      {"first parameter absent, second matches",
       eventFilter(0, "level_up",
                   {filterOf(numberFilter(3, "4"), false, "score"),
                    filterOf(stringFilter(5, "5"), false, "tier")}),
       std::nullopt, 7009},
      {"second parameter fails",
       eventFilter(0, "level_up",
                   {filterOf(stringFilter(1, "5"), false, "tier"),
                    filterOf(numberFilter(3, "4"), false, "level")}),
       false, 0},
  };
  for (const Row& row : rows) {
    // Cleared so a row's expected code can only come from that row's own evaluation.
    monitor_.clear();
    EXPECT_EQ(APMEvaluateEventFilter(&row.filter, "level_up", params, aggregates.get()),
              row.expected)
        << row.name;
    // Rows with code 0 check no log code.
    if (row.code) {
      EXPECT_TRUE(monitor_.logged(row.code)) << row.name;
    }
    // The same with the filter's expressions compiled ahead, as a pass evaluates it.
    APMFilterPatternCompiler compiler;
    const APMFilterPatterns patterns = APMCompileFilterPatterns(row.filter, compiler);
    // The evaluation with precompiled patterns must give the same outcome; its log codes are not
    // checked.
    EXPECT_EQ(APMEvaluateEventFilter(&row.filter, "level_up", params, aggregates.get(), &patterns),
              row.expected)
        << row.name << " (compiled ahead)";
  }
  // Counters of another event cannot be used.
  auto other = APMEventAggregates::initWithName("other", 3, 1, 1, 0);
  const APMPBEventFilter counted = eventFilter(0, "level_up", {}, numberFilter(2, "2"));
  // The filter reads the count, and the counters belong to another event, so it cannot be
  // evaluated even though the event name matches.
  EXPECT_EQ(APMEvaluateEventFilter(&counted, "level_up", params, other.get()), std::nullopt);
  // A null filter, like an empty event name below, cannot be evaluated.
  EXPECT_EQ(APMEvaluateEventFilter(nullptr, "level_up", params, aggregates.get()), std::nullopt);
  EXPECT_EQ(APMEvaluateEventFilter(&counted, "", params, aggregates.get()), std::nullopt);
}

TEST_F(AudienceFiltersTest, PropertyFilters) {
  // A user property named "tier" holding the string "5".
  auto attribute = APMUserAttribute::initWithOrigin("app", "tier", APMValue("5"), 0);
  ASSERT_TRUE(attribute);
  // The numeric string "5" equals 5.0 under a number filter, as numeric strings compare as
  // decimals.
  const APMPBPropertyFilter equalFive = propertyFilter(0, "tier", filterOf(numberFilter(3, "5.0")));
  EXPECT_EQ(APMEvaluatePropertyFilter(&equalFive, &*attribute), true);
  const APMPBPropertyFilter otherName = propertyFilter(0, "level", filterOf(numberFilter(3, "5")));
  // A filter of another property name cannot be evaluated, and it is logged as 7013.
  EXPECT_EQ(APMEvaluatePropertyFilter(&otherName, &*attribute), std::nullopt);
  EXPECT_TRUE(monitor_.logged(7013));
  const APMPBPropertyFilter noFilter = propertyFilter(0, "tier", std::nullopt);
  // A property filter without a filter cannot be evaluated, and it is logged as 7014.
  EXPECT_EQ(APMEvaluatePropertyFilter(&noFilter, &*attribute), std::nullopt);
  EXPECT_TRUE(monitor_.logged(7014));
  // A null attribute or a null filter cannot be evaluated either.
  EXPECT_EQ(APMEvaluatePropertyFilter(&equalFive, nullptr), std::nullopt);
  EXPECT_EQ(APMEvaluatePropertyFilter(nullptr, &*attribute), std::nullopt);
}

// What a configuration holds, as its bound counts it: every text of every filter, wherever it
// sits (a parameter filter, an event's count filter, a property filter's filter; an expression,
// list entries, comparison values), and every event or property filter its weight as a row. So
// the measure is never below the audience's encoding, nor below its longest text.
TEST_F(AudienceFiltersTest, TheHeldMeasureCountsEveryTextAndRow) {
  const std::string longText(3000, 'x');
  const std::string longNumber = std::string(3000, '7');
  const std::vector<std::string> list(20, std::string(100, 'y'));
  struct Row {
    const char* name;
    APMPBAudience audience;
    size_t rows;
    size_t longest;
  };
  const Row rows[] = {
      {"an expression of a parameter filter",
       audience(1, {eventFilter(0, "e", {filterOf(stringFilter(1, longText), false, "p")})}), 1,
       longText.size()},
      {"a list of a parameter filter",
       audience(1,
                {eventFilter(0, "e",
                             {filterOf(stringFilter(6, std::nullopt, false, list), false, "p")})}),
       1, 20 * 100},
      {"the comparison value of a parameter filter",
       audience(1, {eventFilter(0, "e", {filterOf(numberFilter(3, longNumber), false, "p")})}), 1,
       longNumber.size()},
      {"the bounds of a parameter filter",
       audience(
           1, {eventFilter(
                  0, "e", {filterOf(numberFilter(4, std::nullopt, "1", longNumber), false, "p")})}),
       1, longNumber.size()},
      {"the comparison value of an event's count",
       audience(1, {eventFilter(0, "e", {}, numberFilter(3, longNumber))}), 1, longNumber.size()},
      {"an event name", audience(1, {eventFilter(0, longText)}), 1, longText.size()},
      {"an expression of a property filter",
       audience(1, {}, {propertyFilter(0, "tier", filterOf(stringFilter(1, longText)))}), 1,
       longText.size()},
      {"a list of a property filter",
       audience(1, {},
                {propertyFilter(0, "tier", filterOf(stringFilter(6, std::nullopt, false, list)))}),
       1, 20 * 100},
      {"the comparison value of a property filter",
       audience(1, {}, {propertyFilter(0, "tier", filterOf(numberFilter(3, longNumber)))}), 1,
       longNumber.size()},
      {"many filters holding only their names", servedManyFilters(1, 10, 0)[0], 10, 5},
      {"event and property filters",
       audience(1, {eventFilter(0, "e"), eventFilter(1, "f")},
                {propertyFilter(2, "tier", filterOf(stringFilter(5, "gold")))}),
       3, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A limit of SIZE_MAX / 2 lets the whole audience be measured.
    const size_t held = APMAudienceHeldBytes(row.audience, SIZE_MAX / 2);
    // The measure is at least the encoding's size, whatever the encoding spends on tags and
    // lengths.
    EXPECT_GE(held, row.audience.protoBuffer().value_or("").size());
    // And it is at least the longest text plus one row weight for each event or property filter.
    EXPECT_GE(held, row.longest + row.rows * kAPMAudienceBytesPerFilter);
    // The measure stops once past its limit, with a number above it.
    EXPECT_GT(APMAudienceHeldBytes(row.audience, held / 2), held / 2);
  }
}

// Any bytes and any limit weigh what the reference weighing gives them, to the byte: audiences of
// every kind of filter, fields in parts and of every wire type, keys and lengths in their longer
// forms, bytes cut at every position and changed at every position, lists past the limits, and
// bytes past what an audience may be decoded from. Each named row first shows the effect it is
// there for (the audience weighs what it holds, only itself, or nothing).
TEST_F(AudienceFiltersTest, AnAudiencesBytesWeighWhatTheReferenceWeighingGives) {
  using testing_support::bytes;
  using testing_support::delimitedBytes;
  // An audience with no encoding gives empty bytes.
  auto encoded = [](const auto& message) { return message.protoBuffer().value_or(""); };
  const APMPBAudience mixed = audience(
      7,
      {eventFilter(
           0, "purchase",
           {filterOf(stringFilter(2, "big"), false, "kind"),
            filterOf(numberFilter(2, "100"), false, "value"),
            filterOf(stringFilter(6, std::nullopt, false, {"USD", "EUR"}), false, "currency")},
           numberFilter(2, "3"), Flags{.dynamic = true}),
       eventFilter(1, std::string(200, 'e'),
                   {filterOf(stringFilter(1, std::string(300, 'x')), true, "p")})},
      {propertyFilter(2, "tier", filterOf(stringFilter(5, "gold"))),
       propertyFilter(3, "level", filterOf(numberFilter(3, "5")))});
  const std::string mixedBytes = encoded(mixed);
  // Fields of an event filter (3), a parameter filter (3 within it) and its string filter.
  const std::string stringFilterBytes = encoded(stringFilter(2, "big"));
  auto parameterOf = [&](const std::string& body) { return delimitedBytes(3, body); };
  auto eventFilterOf = [&](const std::string& body) {
    return delimitedBytes(3, bytes({0x08, 0x00}) + delimitedBytes(2, "e") + body);
  };
  // A parameter filter holding a name and one string filter, reused to build the longer lists
  // below.
  const std::string oneParameter =
      parameterOf(delimitedBytes(4, "k") + delimitedBytes(1, stringFilterBytes));
  // A key and a length in two bytes where one would do (the reader's other forms); a key of six.
  const std::string longKeyAndLength = bytes({0x92, 0x00, 0x83, 0x00}) + "abc";
  // 26 copies, one past the default parameter limit of 25.
  std::string manyParameters;
  for (int p = 0; p < 26; ++p) manyParameters += oneParameter;
  // 11 event filters, one past the default filter limit of 10.
  std::string manyFilters;
  for (int f = 0; f < 11; ++f) manyFilters += eventFilterOf(oneParameter);
  // 14,000 small fields, appended to push the audience past the field count it may be decoded
  // from.
  std::string manyFields;
  for (int f = 0; f < 14000; ++f) manyFields += bytes({0x48, 0x00});
  // An audience of 10 filters alike but for their ids, of `fields` fields in all as the decoder
  // counts them (at most 2^16 / 5).
  auto repeatedFilters = [&](size_t fields) {
    std::string filler;
    // Filler fields inside each filter, so that ten filters alone come close to the field count.
    for (int f = 0; f < 1307; ++f) filler += bytes({0x48, 0x00});
    std::string out = bytes({0x08, 0x01});
    for (int id = 0; id < 10; ++id) {
      out += delimitedBytes(3, bytes({0x08, id}) + delimitedBytes(2, "e") + filler);
    }
    // The count starts from the fields already written: one before the filters and, for each of
    // the ten filters, its own field, two inside it and 1307 filler, so 1 + 10 × 1310 = 13,101.
    // Single fields are then added up to `fields`.
    for (size_t f = 1 + 10 * (1 + 2 + 1307); f < fields; ++f) out += bytes({0x48, 0x00});
    return out;
  };
  // An unknown text padding `prefix` to `size` bytes in all.
  auto paddedTo = [&](const std::string& prefix, size_t size) {
    // Starts by allowing two bytes for the tag and length, then shrinks the body while a longer
    // length prefix makes the whole exceed `size`.
    size_t body = size - prefix.size() - 2;
    while (prefix.size() + delimitedBytes(9, std::string(body, 'p')).size() > size) --body;
    return prefix + delimitedBytes(9, std::string(body, 'p'));
  };
  // 256 KiB, past which the header says the weighing gives 0.
  const size_t mostBytes = size_t{1} << 18;
  // The three outcomes a row must show under the default limits: its filters weighed, the
  // audience's own item only, or 0.
  enum class Weighs { kWhatItHolds, kOnlyItself, kNothing };
  struct Row {
    const char* name;
    std::string bytes;
    Weighs weighs;
  };
  const std::vector<Row> rows = {
      {"every kind of filter", mixedBytes, Weighs::kWhatItHolds},
      {"unknown fields of every wire type at the top",
       mixedBytes + bytes({0x48, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}) +
           bytes({0x4d, 1, 2, 3, 4}) + bytes({0x49, 1, 2, 3, 4, 5, 6, 7, 8}) +
           delimitedBytes(9, "unknown"),
       Weighs::kWhatItHolds},
      {"a key and a length in their longer forms",
       bytes({0x08, 0x01}) +
           eventFilterOf(parameterOf(
               delimitedBytes(4, "k") +
               bytes({0x8a, 0x00, 0x80 | static_cast<int>(stringFilterBytes.size()), 0x00}) +
               stringFilterBytes)) +
           eventFilterOf(parameterOf(delimitedBytes(4, "k") + delimitedBytes(1, longKeyAndLength))),
       Weighs::kWhatItHolds},
      {"fields sent in parts",
       bytes({0x08, 0x01}) +
           eventFilterOf(parameterOf(delimitedBytes(4, "first") + delimitedBytes(4, "k") +
                                     delimitedBytes(1, encoded(stringFilter(1, "abc"))) +
                                     delimitedBytes(1, stringFilterBytes))) +
           delimitedBytes(2, encoded(propertyFilter(0, "a", std::nullopt))) +
           delimitedBytes(2, encoded(propertyFilter(0, "b", filterOf(stringFilter(1, "x"))))),
       Weighs::kWhatItHolds},
      {"more parameter filters than a filter may hold, one of them broken",
       bytes({0x08, 0x01}) + eventFilterOf(manyParameters + parameterOf(bytes({0x0a, 0x05}))),
       Weighs::kWhatItHolds},
      {"empty parameter filters and the same one again",
       bytes({0x08, 0x01}) + eventFilterOf(parameterOf("") + parameterOf("") + oneParameter +
                                           oneParameter + parameterOf("")),
       Weighs::kWhatItHolds},
      {"the same filter again under other ids",
       bytes({0x08, 0x01}) + eventFilterOf(oneParameter) + eventFilterOf(oneParameter) +
           delimitedBytes(3, bytes({0x08, 0x05}) + delimitedBytes(2, "e") + oneParameter) +
           delimitedBytes(3, bytes({0x08, 0x85, 0x01}) + delimitedBytes(2, "e") + oneParameter),
       Weighs::kWhatItHolds},
      {"filters alike but for a first field that is no id",
       bytes({0x08, 0x01}) +
           delimitedBytes(3, bytes({0x08, 0x05, 0x01}) + delimitedBytes(2, "abcdef")) +
           delimitedBytes(3, bytes({0x08, 0x85, 0x01}) + delimitedBytes(2, "abcdef")) +
           delimitedBytes(3, delimitedBytes(2, "a") + delimitedBytes(2, "e")) +
           delimitedBytes(3, delimitedBytes(9, "a") + delimitedBytes(2, "e")),
       Weighs::kWhatItHolds},
      {"filters of one size that differ",
       bytes({0x08, 0x01}) + eventFilterOf(oneParameter) +
           eventFilterOf(
               parameterOf(delimitedBytes(4, "k") + delimitedBytes(2, stringFilterBytes))),
       Weighs::kWhatItHolds},
      {"a broken parameter filter",
       bytes({0x08, 0x01}) + eventFilterOf(parameterOf(bytes({0x0a, 0x05}))), Weighs::kNothing},
      {"a broken string filter",
       bytes({0x08, 0x01}) + eventFilterOf(parameterOf(delimitedBytes(1, bytes({0x12, 0x09})))),
       Weighs::kNothing},
      {"a group", mixedBytes + bytes({0x4b, 0x4c}), Weighs::kNothing},
      {"a key of six bytes", mixedBytes + bytes({0x9a, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}),
       Weighs::kNothing},
      {"more filters than an audience may hold", bytes({0x08, 0x01}) + manyFilters,
       Weighs::kOnlyItself},
      {"more fields than an audience may be decoded from", mixedBytes + manyFields,
       Weighs::kNothing},
      {"as many fields as an audience may be decoded from, in filters alike",
       repeatedFilters(13107), Weighs::kWhatItHolds},
      {"a field more", repeatedFilters(13108), Weighs::kNothing},
      {"as many bytes as an audience may be decoded from", paddedTo(mixedBytes, mostBytes),
       Weighs::kWhatItHolds},
      {"a byte more", paddedTo(mixedBytes, mostBytes + 1), Weighs::kNothing},
  };
  // Limits of one filter and one parameter filter, so most rows go through the too-many branches.
  APMAudienceLimits tiny;
  tiny.maxFiltersPerAudience = 1;
  tiny.maxParametersPerFilter = 1;
  const APMAudienceLimits limitSets[] = {APMAudienceLimits(), largestLimits(), tiny};
  size_t compared = 0;
  // Each comparison must match the reference to the byte. ASSERT_EQ returns only from this lambda,
  // so the loops go on after a failure.
  auto compare = [&](std::string_view bytes, size_t limit) {
    ASSERT_EQ(APMAudienceEncodedHeldBytesAtLeast(bytes, limit),
              referenceEncodedHeldBytes(bytes, limit))
        << "limit " << limit << ", bytes " << bytes.size();
    ++compared;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // First, under the default limits and with no bound, the row must show the outcome its name
      // is there for.
      const APMAudienceLimits defaults;
      APMAudienceLimits::Scope scope(defaults);
      const size_t held = referenceEncodedHeldBytes(row.bytes, SIZE_MAX);
      EXPECT_EQ(held == 0                          ? Weighs::kNothing
                : held == kAPMAudienceBytesPerItem ? Weighs::kOnlyItself
                                                   : Weighs::kWhatItHolds,
                row.weighs);
    }
    // Then, under each limit set, every weighing must match the reference.
    for (const APMAudienceLimits& limits : limitSets) {
      APMAudienceLimits::Scope scope(limits);
      const size_t held = referenceEncodedHeldBytes(row.bytes, SIZE_MAX);
      // Every limit up to what the audience holds: the weighing stops at a different filter.
      for (size_t limit = 0; limit <= held; limit += std::max<size_t>(1, held / 64)) {
        compare(row.bytes, limit);
      }
      // And once with no limit, so the whole audience is weighed.
      compare(row.bytes, SIZE_MAX);
      // Cuts and byte changes only for rows of up to 4096 bytes, which keeps the byte-by-byte
      // loops bounded.
      if (row.bytes.size() > 4096) continue;
      // Every proper prefix, from empty up to one byte short.
      for (size_t cut = 0; cut < row.bytes.size(); ++cut) {
        compare(std::string_view(row.bytes).substr(0, cut), SIZE_MAX);
      }
      std::string changed = row.bytes;
      for (size_t at = 0; at < changed.size(); ++at) {
        const char was = changed[at];
        // Five fixed values and two that differ from the original byte in one bit. Each is weighed
        // with no limit and with half the unchanged row's weight.
        for (int to : {0x00, 0x01, 0x7f, 0x80, 0xff, was ^ 0x08, was ^ 0x02}) {
          changed[at] = static_cast<char>(to);
          compare(changed, SIZE_MAX);
          compare(changed, held / 2);
        }
        // Restored so each change is weighed alone.
        changed[at] = was;
      }
    }
  }
  // The loops must have run more than 50,000 comparisons.
  EXPECT_GT(compared, size_t{50000});
}

// A configuration's audiences weighed one after the other as its arrival does, each against what
// the bound leaves: the same sum as the reference weighing, refused past the bound and not at it,
// for a configuration of as many lists as fit to the byte, and for 500 x 100 x 1 (its first 300
// audiences: the bound is passed at the 283rd).
TEST_F(AudienceFiltersTest, AConfigurationWeighsWhatTheReferenceWeighingGives) {
  const APMAudienceLimits largest = largestLimits();
  // Every weighing in this test reads these limits through the scope.
  APMAudienceLimits::Scope scope(largest);
  // Sums each audience's weight against what the bound leaves, and stops at the first audience
  // that passes it. Inside the loop atLeast never exceeds the bound, so the subtraction cannot
  // wrap.
  auto weighed = [](const std::vector<std::string>& encodings, auto weigh) {
    size_t atLeast = 0;
    for (const std::string& one : encodings) {
      atLeast += weigh(one, kAPMAudienceMaxConfigurationBytes - atLeast);
      if (atLeast > kAPMAudienceMaxConfigurationBytes) break;
    }
    return atLeast;
  };
  auto encode = [](const std::vector<APMPBAudience>& audiences) {
    std::vector<std::string> out;
    for (const APMPBAudience& one : audiences) out.push_back(one.protoBuffer().value_or(""));
    return out;
  };
  // The exact in-place measure with no limit, used to find the expected sum.
  auto held = [](const APMPBAudience& one) { return APMAudienceHeldBytes(one, SIZE_MAX); };
  struct Row {
    std::string name;
    std::vector<std::string> encodings;
    size_t weight;  // what the arrival counts, up to the audience that passes the bound
  };
  std::vector<Row> rows;
  // kAPMAudienceMaxConfigurationBytes: 12 << 18 = 3,145,728 bytes, or 3 MiB.
  constexpr size_t kBound = 3145728;
  for (size_t over : {size_t{0}, size_t{1}}) {
    // Audiences weighing exactly the bound, then one byte more; the arrival's sum must equal that
    // weight.
    const std::vector<APMPBAudience> audiences = audiencesHolding(kBound + over);
    rows.push_back(
        {over ? "a byte past the bound" : "at the bound", encode(audiences), kBound + over});
  }
  {
    const std::vector<APMPBAudience> audiences = purchaseFilters(300, 100, 1);
    size_t atLeast = 0;
    for (const APMPBAudience& one : audiences) {
      // Exact weights summed until the bound is passed. The expected sum includes the audience
      // that passes it, as the arrival's does.
      if ((atLeast += held(one)) > kBound) break;
    }
    EXPECT_GT(atLeast, kBound);
    rows.push_back({"500 x 100 x 1", encode(audiences), atLeast});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The encoded weighing, the reference weighing and the expected sum must all agree.
    const size_t weight = weighed(row.encodings, APMAudienceEncodedHeldBytesAtLeast);
    EXPECT_EQ(weight, weighed(row.encodings, referenceEncodedHeldBytes));
    EXPECT_EQ(weight, row.weight);
  }
}

}  // namespace
