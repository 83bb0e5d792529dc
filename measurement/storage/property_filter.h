// APMPropertyFilter: one stored audience property filter (a row of "property_filters"), the twin of
// APMEventFilter with a property name in place of the event name. Immutable.
#ifndef MEASUREMENT_STORAGE_PROPERTY_FILTER_H_
#define MEASUREMENT_STORAGE_PROPERTY_FILTER_H_

#include <cstdint>
#include <string>
#include <utility>

class APMPropertyFilter {
 public:
  // `data` is the encoded APMPBPropertyFilter.
  APMPropertyFilter(int32_t audienceID, int32_t filterID, std::string propertyName,
                    std::string data, bool sessionScoped, bool dynamic, bool sequence)
      : sessionScoped_(sessionScoped),
        dynamic_(dynamic),
        sequence_(sequence),
        audienceID_(audienceID),
        filterID_(filterID),
        propertyName_(std::move(propertyName)),
        data_(std::move(data)) {}

  bool isSessionScoped() const { return sessionScoped_; }
  bool isDynamic() const { return dynamic_; }
  bool isSequence() const { return sequence_; }
  int32_t audienceID() const { return audienceID_; }
  int32_t filterID() const { return filterID_; }
  const std::string& propertyName() const { return propertyName_; }
  const std::string& data() const { return data_; }

 private:
  bool sessionScoped_;
  bool dynamic_;
  bool sequence_;
  int32_t audienceID_;
  int32_t filterID_;
  std::string propertyName_;
  std::string data_;
};

#endif  // MEASUREMENT_STORAGE_PROPERTY_FILTER_H_
