// APMUserAttribute: one user property as the library stores and uploads it: who set it (origin),
// its internal name, its value and when it was last set (seconds since 1970). Immutable; made only
// for names and values that the validator accepts as internal ones.
#ifndef MEASUREMENT_FOUNDATION_USER_ATTRIBUTE_H_
#define MEASUREMENT_FOUNDATION_USER_ATTRIBUTE_H_

#include <optional>
#include <string>
#include <string_view>

#include "measurement/foundation/value.h"
#include "measurement/messages/measurement_messages.h"

class APMUserAttribute {
 public:
  // nullopt when the validator rejects the name or the value for that name (it logs why).
  static std::optional<APMUserAttribute> initWithOrigin(std::string_view origin,
                                                        std::string_view name, APMValue value,
                                                        double lastSetTimestamp);

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  const APMValue& value() const { return value_; }
  double lastSetTimestamp() const { return lastSetTimestamp_; }
  // A non-empty name whose first character is not "_".
  bool isPublic() const { return !name_.empty() && name_.front() != '_'; }

  // The wire message: name (field 1), the value as double (5), int64 (3) or string (2) (an array
  // sets no value field), and the set time in whole milliseconds (0).
  APMPBUserAttribute protoUserAttribute() const;

  bool operator==(const APMUserAttribute&) const = default;

 private:
  APMUserAttribute(std::string origin, std::string name, APMValue value, double lastSetTimestamp)
      : origin_(std::move(origin)),
        name_(std::move(name)),
        value_(std::move(value)),
        lastSetTimestamp_(lastSetTimestamp) {}

  std::string origin_;
  std::string name_;
  APMValue value_;
  double lastSetTimestamp_;
};

#endif  // MEASUREMENT_FOUNDATION_USER_ATTRIBUTE_H_
