// Small records that live beside events and are kept in the measurement database: the
// per-event-name counters used by bundling and sampling, one stored audience event or property
// filter, and the stored results of one audience. Plain value holders.
#ifndef MEASUREMENT_FOUNDATION_EVENT_AGGREGATES_H_
#define MEASUREMENT_FOUNDATION_EVENT_AGGREGATES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class APMEventAggregates {
 public:
  // nullptr for a name that is not a valid internal event name, or (with message 17000) a negative
  // count.
  static std::shared_ptr<APMEventAggregates> initWithName(std::string_view name,
                                                          int32_t lifetimeCount,
                                                          int32_t currentBundleCount,
                                                          int32_t currentSessionCount,
                                                          double lastFireTimestamp);

  const std::string& name() const { return name_; }
  int32_t lifetimeCount() const { return lifetimeCount_; }
  int32_t currentBundleCount() const { return currentBundleCount_; }
  int32_t currentSessionCount() const { return currentSessionCount_; }
  // Each adds one; a count at the int32 maximum starts again at 0 (17001, 17002, 17003).
  void incrementLifetimeCount();
  void incrementCurrentBundleCount();
  void incrementCurrentSessionCount();

  double lastFireTimestamp() const { return lastFireTimestamp_; }
  void setLastFireTimestamp(double t) { lastFireTimestamp_ = t; }
  double lastBundledTimestamp() const { return lastBundledTimestamp_; }
  void setLastBundledTimestamp(double t) { lastBundledTimestamp_ = t; }
  std::optional<int64_t> lastSampledComplexEventID() const { return lastSampledComplexEventID_; }
  void setLastSampledComplexEventID(std::optional<int64_t> id) { lastSampledComplexEventID_ = id; }
  int32_t lastSamplingRate() const { return lastSamplingRate_; }
  void setLastSamplingRate(int32_t rate) { lastSamplingRate_ = rate; }
  bool lastExemptFromSampling() const { return lastExemptFromSampling_; }
  void setLastExemptFromSampling(bool exempt) { lastExemptFromSampling_ = exempt; }
  int32_t lastBundledDay() const { return lastBundledDay_; }
  void setLastBundledDay(int32_t day) { lastBundledDay_ = day; }

 private:
  APMEventAggregates() = default;

  bool lastExemptFromSampling_ = false;
  int32_t lifetimeCount_ = 0;
  int32_t currentBundleCount_ = 0;
  int32_t currentSessionCount_ = 0;
  int32_t lastSamplingRate_ = 1;
  int32_t lastBundledDay_ = 0;
  std::string name_;
  double lastFireTimestamp_ = 0;
  double lastBundledTimestamp_ = 0;
  std::optional<int64_t> lastSampledComplexEventID_;
};

// One stored audience filter on an event name (data: the encoded filter message).
class APMEventFilter {
 public:
  APMEventFilter(int32_t audienceID, int32_t filterID, std::string eventName, std::string data,
                 bool sessionScoped, bool dynamic, bool sequence)
      : sessionScoped_(sessionScoped),
        dynamic_(dynamic),
        sequence_(sequence),
        audienceID_(audienceID),
        filterID_(filterID),
        eventName_(std::move(eventName)),
        data_(std::move(data)) {}

  int32_t audienceID() const { return audienceID_; }
  int32_t filterID() const { return filterID_; }
  const std::string& eventName() const { return eventName_; }
  const std::string& data() const { return data_; }
  bool isSessionScoped() const { return sessionScoped_; }
  bool isDynamic() const { return dynamic_; }
  bool isSequence() const { return sequence_; }

  bool operator==(const APMEventFilter&) const = default;

 private:
  bool sessionScoped_;
  bool dynamic_;
  bool sequence_;
  int32_t audienceID_;
  int32_t filterID_;
  std::string eventName_;
  std::string data_;
};

// One stored audience filter on a user property name (data: the encoded filter message).
class APMPropertyFilter {
 public:
  APMPropertyFilter(int32_t audienceID, int32_t filterID, std::string propertyName,
                    std::string data, bool sessionScoped, bool dynamic, bool sequence)
      : sessionScoped_(sessionScoped),
        dynamic_(dynamic),
        sequence_(sequence),
        audienceID_(audienceID),
        filterID_(filterID),
        propertyName_(std::move(propertyName)),
        data_(std::move(data)) {}

  int32_t audienceID() const { return audienceID_; }
  int32_t filterID() const { return filterID_; }
  const std::string& propertyName() const { return propertyName_; }
  const std::string& data() const { return data_; }
  bool isSessionScoped() const { return sessionScoped_; }
  bool isDynamic() const { return dynamic_; }
  bool isSequence() const { return sequence_; }

  bool operator==(const APMPropertyFilter&) const = default;

 private:
  bool sessionScoped_;
  bool dynamic_;
  bool sequence_;
  int32_t audienceID_;
  int32_t filterID_;
  std::string propertyName_;
  std::string data_;
};

// The stored results of one audience (encoded audience-result messages; either may be absent).
class APMFilterResult {
 public:
  APMFilterResult(int32_t audienceID, std::optional<std::string> currentResults,
                  std::optional<std::string> previousResults)
      : audienceID_(audienceID),
        currentResults_(std::move(currentResults)),
        previousResults_(std::move(previousResults)) {}

  int32_t audienceID() const { return audienceID_; }
  const std::optional<std::string>& currentResults() const { return currentResults_; }
  const std::optional<std::string>& previousResults() const { return previousResults_; }

  bool operator==(const APMFilterResult&) const = default;

 private:
  int32_t audienceID_;
  std::optional<std::string> currentResults_;
  std::optional<std::string> previousResults_;
};

#endif  // MEASUREMENT_FOUNDATION_EVENT_AGGREGATES_H_
