/*
 * Keeps at most one sampled log entry together with a count of how many lines competed for it. The
 * first insert records key, context and date. Each later insert adds one to the count and replaces
 * key and context when the random draw over the new count returns 0, keeping the first date.
 * Dispatch turns an entry older than the sample period into "population:key[:context]" text and
 * clears it. When there is no entry, it reports "0:" only if a positive last-sampled time is more
 * than a period away. The entry round-trips through a four-element array for user-defaults
 * storage.
 */
#include "measurement/foundation/monitoring_sampled_data.h"

#include <chrono>
#include <cmath>

#include "absl/strings/str_cat.h"

namespace {

// Fractional seconds since the epoch, so entry dates compare with caller timestamps in the same
// unit.
double secondsSince1970(platform::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

void APMMonitoringSampledData::insertOrUpdateSampledDataWithKey(std::string_view key,
                                                                std::string_view encodedContext,
                                                                platform::WallTime now,
                                                                const RandomBelow& random) {
  if (!entry_) {
    entry_ = APMMonitoringSample{std::string(encodedContext), 1, std::string(key), now};
    return;
  }
  // The count stops at INT64_MAX instead of overflowing. The new count is the draw's bound: with
  // population 3, a draw returning 0 out of 3 replaces key and context.
  if (entry_->population < INT64_MAX) ++entry_->population;
  if (random(static_cast<uint64_t>(entry_->population)) == 0) {
    entry_->key = std::string(key);
    entry_->encodedContext = std::string(encodedContext);
  }
}

std::optional<std::string> APMMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriodSeconds, double lastSampledTimestamp, platform::WallTime now) {
  double nowSeconds = secondsSince1970(now);
  if (!entry_) {
    if (lastSampledTimestamp > 0 &&
        std::fabs(nowSeconds - lastSampledTimestamp) > samplePeriodSeconds) {
      return "0:";
    }
    return std::nullopt;
  }
  // The entry must be strictly older than the period: with a period of 3600, an entry exactly 3600
  // seconds old is kept.
  if (secondsSince1970(entry_->date) < nowSeconds - samplePeriodSeconds) {
    std::string text =
        monitoringURLParamWithKey(entry_->key, entry_->population, entry_->encodedContext);
    entry_.reset();
    return text;
  }
  return std::nullopt;
}

std::string APMMonitoringSampledData::monitoringURLParamWithKey(std::string_view key,
                                                                int64_t population,
                                                                std::string_view context) {
  std::string out = absl::StrCat(population, ":");
  out.append(key);
  if (!context.empty()) {
    out += ':';
    out.append(context);
  }
  return out;
}

platform::Value APMMonitoringSampledData::toArray() const {
  // An empty array stands for no entry, and initWithArray rejects it on size.
  if (!entry_) return platform::Value(platform::Value::Array{});
  return platform::Value(platform::Value::Array{
      platform::Value(entry_->encodedContext), platform::Value(entry_->population),
      platform::Value(entry_->key), platform::Value(entry_->date)});
}

bool APMMonitoringSampledData::isValidUserDefaultsArrayEntry(const platform::Value& array) {
  const platform::Value::Array* items = array.asArray();
  return items && items->size() == 4 && (*items)[0].isString() && (*items)[1].isNumber() &&
         (*items)[2].isString() && (*items)[3].isDate();
}

APMMonitoringSampledData APMMonitoringSampledData::initWithArray(const platform::Value& array) {
  if (!isValidUserDefaultsArrayEntry(array)) return APMMonitoringSampledData();
  const platform::Value::Array& items = *array.asArray();
  return APMMonitoringSampledData(
      APMMonitoringSample{*items[0].asString(), items[1].toInt64().value_or(0),
                          *items[2].asString(), platform::WallTime(*items[3].asDate())});
}
