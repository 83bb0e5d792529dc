// The monitor's health-monitoring sample: a reservoir of one message.
//
// Every monitorable message competes for the single entry; the n-th competitor replaces the entry
// with probability 1/n, so the kept message is a uniform pick among all since the last dispatch,
// and the population says how many there were. Once per sample period the uploader takes the entry
// as a short text ("population:key:context") and the reservoir starts again.
//
// Not thread-safe: the monitor uses it only on its own queue.
#ifndef MEASUREMENT_FOUNDATION_MONITORING_SAMPLED_DATA_H_
#define MEASUREMENT_FOUNDATION_MONITORING_SAMPLED_DATA_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/clock.h"
#include "platform/foundation/value.h"

// The one entry: the order of the fields is the order of the stored four-element array.
struct APMMonitoringSample {
  std::string encodedContext;
  int64_t population = 0;
  std::string key;
  platform::WallTime date;

  bool operator==(const APMMonitoringSample&) const = default;
};

class APMMonitoringSampledData {
 public:
  // A uniform random integer in [0, bound), bound >= 1.
  using RandomBelow = std::function<uint64_t(uint64_t bound)>;

  APMMonitoringSampledData() = default;
  explicit APMMonitoringSampledData(std::optional<APMMonitoringSample> entry)
      : entry_(std::move(entry)) {}

  // Counts one more competitor for the entry (see above). The first creates the entry dated `now`
  // with population 1; a replacement keeps the date.
  void insertOrUpdateSampledDataWithKey(std::string_view key, std::string_view encodedContext,
                                        platform::WallTime now, const RandomBelow& random);

  // The text to attach to the next upload, or nullopt:
  // - no entry: "0:" when `lastSampledTimestamp` (seconds since 1970, 0 = never) lies more than the
  //   period away from now, else nullopt;
  // - an entry dated before now - period: its text, and the entry is cleared;
  // - a younger entry: nullopt.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriodSeconds,
                                                                       double lastSampledTimestamp,
                                                                       platform::WallTime now);

  const std::optional<APMMonitoringSample>& sampledData() const { return entry_; }

  // The stored form: an empty array, or the four elements in field order (string, integer, string,
  // date).
  platform::Value toArray() const;
  // The entry of a stored array, or none when the array is not a valid entry.
  static APMMonitoringSampledData initWithArray(const platform::Value& array);
  static bool isValidUserDefaultsArrayEntry(const platform::Value& array);

  // "population:key:context", or "population:key" when the context is empty.
  static std::string monitoringURLParamWithKey(std::string_view key, int64_t population,
                                               std::string_view context);

 private:
  std::optional<APMMonitoringSample> entry_;
};

#endif  // MEASUREMENT_FOUNDATION_MONITORING_SAMPLED_DATA_H_
