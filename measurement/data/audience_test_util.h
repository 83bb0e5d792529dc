// Builders of audience definition messages for the audience tests and the audience benchmark.
// Header-only, no GoogleTest.
#ifndef MEASUREMENT_DATA_AUDIENCE_TEST_UTIL_H_
#define MEASUREMENT_DATA_AUDIENCE_TEST_UTIL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace audience_test

#endif  // MEASUREMENT_DATA_AUDIENCE_TEST_UTIL_H_
