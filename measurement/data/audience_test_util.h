// Builders of audience definition messages for the audience tests and the audience benchmark.
// Header-only, no GoogleTest.
#ifndef MEASUREMENT_DATA_AUDIENCE_TEST_UTIL_H_
#define MEASUREMENT_DATA_AUDIENCE_TEST_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/data/audience_filters.h"
#include "measurement/messages/measurement_messages.h"

namespace audience_test {

inline APMPBNumberFilter numberFilter(std::optional<int32_t> type,
                                      std::optional<std::string> value = std::nullopt,
                                      std::optional<std::string> min = std::nullopt,
                                      std::optional<std::string> max = std::nullopt,
                                      bool matchAsFloat = false) {
  APMPBNumberFilter f;
  if (type) APMPBMessageSetInt32(f, APMPBNumberFilter::kComparisonType, *type);
  if (value) APMPBMessageSetString(f, APMPBNumberFilter::kComparisonValue, *value);
  if (min) APMPBMessageSetString(f, APMPBNumberFilter::kMinComparisonValue, *min);
  if (max) APMPBMessageSetString(f, APMPBNumberFilter::kMaxComparisonValue, *max);
  if (matchAsFloat) APMPBMessageSetBool(f, APMPBNumberFilter::kMatchAsFloat, true);
  return f;
}

inline APMPBStringFilter stringFilter(std::optional<int32_t> matchType,
                                      std::optional<std::string> expression,
                                      bool caseSensitive = false,
                                      std::vector<std::string> list = {}) {
  APMPBStringFilter f;
  if (matchType) APMPBMessageSetInt32(f, APMPBStringFilter::kMatchType, *matchType);
  if (expression) APMPBMessageSetString(f, APMPBStringFilter::kExpression, *expression);
  if (caseSensitive) APMPBMessageSetBool(f, APMPBStringFilter::kCaseSensitive, true);
  if (!list.empty()) APMPBMessageSetArray(f, APMPBStringFilter::kExpressionList, list);
  return f;
}

inline APMPBFilter filterOf(const APMPBNumberFilter& number, bool complement = false,
                            std::optional<std::string> paramName = std::nullopt) {
  APMPBFilter f;
  APMPBMessageSetMessage(f, APMPBFilter::kNumberFilter, number);
  if (complement) APMPBMessageSetBool(f, APMPBFilter::kComplement, true);
  if (paramName) APMPBMessageSetString(f, APMPBFilter::kParamName, *paramName);
  return f;
}

inline APMPBFilter filterOf(const APMPBStringFilter& string, bool complement = false,
                            std::optional<std::string> paramName = std::nullopt) {
  APMPBFilter f;
  APMPBMessageSetMessage(f, APMPBFilter::kStringFilter, string);
  if (complement) APMPBMessageSetBool(f, APMPBFilter::kComplement, true);
  if (paramName) APMPBMessageSetString(f, APMPBFilter::kParamName, *paramName);
  return f;
}

struct Flags {
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};

inline APMPBEventFilter eventFilter(std::optional<int32_t> id, std::optional<std::string> name,
                                    std::vector<APMPBFilter> parameters = {},
                                    std::optional<APMPBNumberFilter> count = std::nullopt,
                                    Flags flags = {}) {
  APMPBEventFilter f;
  if (id) APMPBMessageSetInt32(f, APMPBEventFilter::kFilterId, *id);
  if (name) APMPBMessageSetString(f, APMPBEventFilter::kEventName, *name);
  if (!parameters.empty()) APMPBMessageSetArray(f, APMPBEventFilter::kFilters, parameters);
  if (count) APMPBMessageSetMessage(f, APMPBEventFilter::kEventCountFilter, *count);
  if (flags.dynamic) APMPBMessageSetBool(f, APMPBEventFilter::kDynamic, true);
  if (flags.sequence) APMPBMessageSetBool(f, APMPBEventFilter::kSequence, true);
  if (flags.sessionScoped) APMPBMessageSetBool(f, APMPBEventFilter::kSessionScoped, true);
  return f;
}

inline APMPBPropertyFilter propertyFilter(std::optional<int32_t> id,
                                          std::optional<std::string> name,
                                          std::optional<APMPBFilter> filter, Flags flags = {}) {
  APMPBPropertyFilter f;
  if (id) APMPBMessageSetInt32(f, APMPBPropertyFilter::kFilterId, *id);
  if (name) APMPBMessageSetString(f, APMPBPropertyFilter::kPropertyName, *name);
  if (filter) APMPBMessageSetMessage(f, APMPBPropertyFilter::kFilter, *filter);
  if (flags.dynamic) APMPBMessageSetBool(f, APMPBPropertyFilter::kDynamic, true);
  if (flags.sequence) APMPBMessageSetBool(f, APMPBPropertyFilter::kSequence, true);
  if (flags.sessionScoped) APMPBMessageSetBool(f, APMPBPropertyFilter::kSessionScoped, true);
  return f;
}

inline APMPBAudience audience(std::optional<int32_t> id, std::vector<APMPBEventFilter> events,
                              std::vector<APMPBPropertyFilter> properties = {}) {
  APMPBAudience a;
  if (id) APMPBMessageSetInt32(a, APMPBAudience::kAudienceId, *id);
  if (!events.empty()) APMPBMessageSetArray(a, APMPBAudience::kEventFilters, events);
  if (!properties.empty()) APMPBMessageSetArray(a, APMPBAudience::kPropertyFilters, properties);
  return a;
}

// An audience of one filter whose "equals one of" list holds the most a list may.
inline APMPBAudience largestListAudience(int32_t id) {
  const std::vector<std::string> entries(
      kAPMAudienceMaxExpressionListBytes / kAPMAudienceMaxExpressionLength,
      std::string(kAPMAudienceMaxExpressionLength, 'x'));
  return audience(
      id,
      {eventFilter(0, "e", {filterOf(stringFilter(6, std::nullopt, false, entries), false, "p")})});
}

// Audiences of such lists and a last one whose event name takes what is left: together they hold
// `bytes` to the byte, as APMAudienceHeldBytes measures them.
inline std::vector<APMPBAudience> audiencesHolding(size_t bytes) {
  auto held = [](const APMPBAudience& one) { return APMAudienceHeldBytes(one, SIZE_MAX); };
  const size_t oneList = held(largestListAudience(0));
  std::vector<APMPBAudience> audiences;
  size_t total = 0;
  while (total + 2 * oneList < bytes) {
    audiences.push_back(largestListAudience(static_cast<int32_t>(audiences.size())));
    total += held(audiences.back());
  }
  const auto id = static_cast<int32_t>(audiences.size());
  const size_t nameless = held(audience(id, {eventFilter(0, "")}));
  audiences.push_back(audience(id, {eventFilter(0, std::string(bytes - total - nameless, 'n'))}));
  return audiences;
}

// `audiences` audiences of `filters` event filters each on `event` with `flags` (audience and
// filter ids 0 up), each holding `parameters` parameter filters: in audience a, filter f, the p-th
// (from 0) is `parameterFilter(a, f, p)`.
template <typename ParameterFilter>
std::vector<APMPBAudience> audiencesOfFilters(int audiences, int filters, int parameters,
                                              const std::string& event, Flags flags,
                                              const ParameterFilter& parameterFilter) {
  std::vector<APMPBAudience> out;
  for (int a = 0; a < audiences; ++a) {
    std::vector<APMPBEventFilter> list;
    for (int f = 0; f < filters; ++f) {
      std::vector<APMPBFilter> parameterFilters;
      for (int p = 0; p < parameters; ++p) parameterFilters.push_back(parameterFilter(a, f, p));
      list.push_back(eventFilter(f, event, std::move(parameterFilters), std::nullopt, flags));
    }
    out.push_back(audience(a, std::move(list)));
  }
  return out;
}

// Served configurations within the default limits that once held the worker for seconds per
// event; the tests count their work and the audience benchmark times it. Every filter is on the
// event "served".
inline constexpr int kServedAudiences = 100;
inline constexpr int kServedFiltersPerAudience = 10;

// A distinct pattern of `length` bytes: alternations and classes that a case-insensitive compile
// has to expand, with the index to tell them apart.
inline std::string distinctPattern(int index, size_t length) {
  std::string pattern = absl::StrCat("x", index) + "_";
  for (int part = 0; pattern.size() < length; ++part) {
    std::string piece =
        "(?:ab|c" + std::to_string(part) + "|[d-k]" + std::to_string(index % 10) + ")";
    if (pattern.size() + piece.size() > length) piece = std::string(length - pattern.size(), 'q');
    pattern += piece;
  }
  return pattern;
}

// 1,000 distinct 180-byte patterns: 100 audiences x 10 event filters on the parameter "p".
inline std::vector<APMPBAudience> servedDistinctPatterns() {
  return audiencesOfFilters(
      kServedAudiences, kServedFiltersPerAudience, 1, "served", Flags{.dynamic = true},
      [](int a, int f, int) {
        return filterOf(stringFilter(1, distinctPattern(a * kServedFiltersPerAudience + f, 180)),
                        false, "p");
      });
}

// 100 audiences x 10 event filters x 25 parameter filters, each a pattern that scans its
// 100-byte value from every position without matching (well under one backtracking step each).
inline std::vector<APMPBAudience> servedParameterFilters() {
  return audiencesOfFilters(kServedAudiences, kServedFiltersPerAudience, 25, "served",
                            Flags{.dynamic = true}, [](int, int, int p) {
                              return filterOf(stringFilter(1, absl::StrCat("[a-z]+", p % 10)),
                                              false, absl::StrCat("p", p));
                            });
}

inline std::vector<std::pair<std::string, std::string>> servedParameterValues() {
  std::vector<std::pair<std::string, std::string>> values;
  for (int p = 0; p < 25; ++p) values.emplace_back(absl::StrCat("p", p), std::string(100, 'a'));
  return values;
}

// A back-reference pattern over a 500-character repeated value, in 20 audiences.
inline std::vector<APMPBAudience> servedBackReferences() {
  std::vector<APMPBAudience> audiences;
  for (int a = 0; a < 20; ++a) {
    audiences.push_back(audience(
        a, {eventFilter(0, "served", {filterOf(stringFilter(1, "(.*)\\1\\1Z"), false, "p")},
                        std::nullopt, Flags{.dynamic = true})}));
  }
  return audiences;
}

inline std::string servedBackReferenceValue() { return std::string(500, 'a'); }

// 100 audiences x 10 event filters whose pattern runs through 1,000 groups at each start of a
// 500-byte value without a counted step.
inline std::vector<APMPBAudience> servedCaptureGroups() {
  std::string pattern = "a";
  for (int g = 0; g < 1000; ++g) pattern += "()";
  pattern += "y";
  return audiencesOfFilters(
      kServedAudiences, kServedFiltersPerAudience, 1, "served", Flags{.dynamic = true},
      [&](int, int, int) { return filterOf(stringFilter(1, pattern), false, "p"); });
}

// `part` repeated up to `length` bytes.
inline std::string repeatedUpTo(const std::string& part, size_t length) {
  std::string out;
  while (out.size() + part.size() <= length) out += part;
  return out;
}

// The largest configuration the per-filter limits let a reply hold: 100 audiences x 10 event
// filters, each with 25 complemented "equals one of" parameter filters of 38 entries of 32 bytes
// (about 32 MB encoded). `audiences` takes fewer of them.
inline std::vector<APMPBAudience> servedLargestLists(int audiences = kServedAudiences) {
  return audiencesOfFilters(audiences, kServedFiltersPerAudience, 25, "served",
                            Flags{.dynamic = true}, [](int a, int f, int p) {
                              std::vector<std::string> list;
                              for (int e = 0; e < 38; ++e) {
                                std::string entry = absl::StrCat(a, "_", f, "_", p, "_", e, "_");
                                entry.resize(32, 'v');
                                list.push_back(std::move(entry));
                              }
                              return filterOf(stringFilter(6, std::nullopt, false, std::move(list)),
                                              true, absl::StrCat("p", p));
                            });
}

// Case-insensitive patterns of about 2 KB made of `set` (a property written as a set, "[:Any:]",
// at the top of the pattern): one audience whose event filter holds four of them as parameter
// filters.
inline std::vector<APMPBAudience> servedPropertySets(const std::string& set = "[:Any:]") {
  std::vector<APMPBFilter> parameters;
  for (int p = 0; p < 4; ++p) {
    parameters.push_back(
        filterOf(stringFilter(1, repeatedUpTo(set, 2039 - 2) + std::to_string(p)), false, "p"));
  }
  return {audience(
      0, {eventFilter(0, "served", std::move(parameters), std::nullopt, Flags{.dynamic = true})})};
}

// 28 audiences, each with one pattern of `names` named characters near the end of ICU's table of
// names (which it searches for each) and the audience's number.
inline std::vector<APMPBAudience> servedNamedCharacters(int names) {
  std::string pattern;
  for (int n = 0; n < names; ++n) pattern += "\\N{TAG TILDE}";
  std::vector<APMPBAudience> audiences;
  for (int a = 0; a < 28; ++a) {
    audiences.push_back(audience(
        a, {eventFilter(0, "served",
                        {filterOf(stringFilter(1, pattern + std::to_string(a)), false, "p")},
                        std::nullopt, Flags{.dynamic = true})}));
  }
  return audiences;
}

// The largest audience limits a reply may set.
inline APMAudienceLimits largestLimits() {
  APMAudienceLimits limits;
  limits.maxAudienceCount = 500;
  limits.maxFiltersPerAudience = 100;
  limits.maxFilterResultCount = 2000;
  limits.maxParametersPerFilter = 250;
  return limits;
}

// `audiences` audiences of `filters` event filters each, all on the event "served" (filter ids 0
// up), each filter holding `parameters` parameter filters that the value of "p" meets ("begins
// with a"), or only its name: many small filters, whose cost is in rows rather than bytes. The
// default limits allow 100 x 10; a reply may raise them to 500 x 100.
inline std::vector<APMPBAudience> servedManyFilters(int audiences, int filters, int parameters) {
  return audiencesOfFilters(audiences, filters, parameters, "served", {}, [](int, int, int) {
    return filterOf(stringFilter(2, "a"), false, "p");
  });
}

// `audiences` audiences of one filter each (id 0) that a "purchase" whose "kind" begins with
// "big" meets: an event filter with `flags`, or with `property` a filter of the user property
// "kind".
inline std::vector<APMPBAudience> purchaseAudiences(int audiences, Flags flags, bool property) {
  std::vector<APMPBAudience> out;
  for (int a = 0; a < audiences; ++a) {
    if (property) {
      out.push_back(
          audience(a, {}, {propertyFilter(0, "kind", filterOf(stringFilter(2, "big")), flags)}));
    } else {
      out.push_back(
          audience(a, {eventFilter(0, "purchase", {filterOf(stringFilter(2, "big"), false, "kind")},
                                   std::nullopt, flags)}));
    }
  }
  return out;
}

// `audiences` audiences of `filters` event filters each on "purchase" (filter ids 0 up), each
// holding `parameters` parameter filters in turn: "kind" begins with "big", "value" greater than
// 100, "currency" is one of "USD", "EUR" and "GBP". An honest configuration at raised limits:
// 500 x 10 x 3 is 5,000 rows. purchaseParameters() meet every one.
inline std::vector<APMPBAudience> purchaseFilters(int audiences, int filters, int parameters) {
  return audiencesOfFilters(audiences, filters, parameters, "purchase", {}, [](int, int, int p) {
    switch (p % 3) {
      case 0:
        return filterOf(stringFilter(2, "big"), false, "kind");
      case 1:
        return filterOf(numberFilter(2, "100"), false, "value");
      default:
        return filterOf(stringFilter(6, std::nullopt, false, {"USD", "EUR", "GBP"}), false,
                        "currency");
    }
  });
}

// The value is a number: a number filter does not evaluate a text.
inline APMParameters purchaseParameters() {
  return {{"kind", APMValue("big box")},
          {"value", APMValue(int64_t{250})},
          {"currency", APMValue("USD")}};
}

}  // namespace audience_test

#endif  // MEASUREMENT_DATA_AUDIENCE_TEST_UTIL_H_
