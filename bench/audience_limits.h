// The settings a fetched configuration carries to raise the audience limits to the largest a reply
// may set: 500 audiences, 100 filters an audience, 250 parameter filters a filter and 2000 filter
// results.
#ifndef BENCH_AUDIENCE_LIMITS_H_
#define BENCH_AUDIENCE_LIMITS_H_

#include <initializer_list>
#include <utility>
#include <vector>

#include "measurement/messages/measurement_messages.h"

namespace bench_support {

inline std::vector<APMPBSetting> RaisedAudienceLimitSettings() {
  std::vector<APMPBSetting> settings;
  for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"measurement.audience.max_count", "500"},
           {"measurement.audience.filter_max_count_per_audience", "100"},
           {"measurement.audience.parameter_max_count_filter", "250"},
           {"measurement.audience.filter_result_max_count", "2000"}}) {
    APMPBSetting setting;
    APMPBMessageSetString(setting, APMPBSetting::kName, name);
    APMPBMessageSetString(setting, APMPBSetting::kValue, value);
    settings.push_back(setting);
  }
  return settings;
}

}  // namespace bench_support

#endif  // BENCH_AUDIENCE_LIMITS_H_
