// APMConditionalUserProperty: a user property that takes effect when a trigger event is logged
// within a timeout, and then lives for a time to live; with the events to log when it is triggered,
// times out or expires. A plain value object: the conditional user-property controller fills it and
// the measurement database stores it.
#ifndef MEASUREMENT_FOUNDATION_CONDITIONAL_USER_PROPERTY_H_
#define MEASUREMENT_FOUNDATION_CONDITIONAL_USER_PROPERTY_H_

#include <memory>
#include <optional>
#include <string>

#include "measurement/foundation/event.h"
#include "measurement/foundation/value.h"

class APMConditionalUserProperty {
 public:
  APMConditionalUserProperty() = default;

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& origin() const { return origin_; }
  void setOrigin(std::string origin) { origin_ = std::move(origin); }
  const std::optional<APMValue>& value() const { return value_; }
  void setValue(std::optional<APMValue> value) { value_ = std::move(value); }
  // Seconds since 1970.
  double creationTimestamp() const { return creationTimestamp_; }
  void setCreationTimestamp(double t) { creationTimestamp_ = t; }
  bool isActive() const { return active_; }
  void setActive(bool active) { active_ = active; }
  // Seconds after creation within which the trigger event must come.
  double triggerTimeout() const { return triggerTimeout_; }
  void setTriggerTimeout(double seconds) { triggerTimeout_ = seconds; }
  double triggeredTimestamp() const { return triggeredTimestamp_; }
  void setTriggeredTimestamp(double t) { triggeredTimestamp_ = t; }
  // Seconds the property lives once triggered.
  double timeToLive() const { return timeToLive_; }
  void setTimeToLive(double seconds) { timeToLive_ = seconds; }
  const std::string& triggerEventName() const { return triggerEventName_; }
  void setTriggerEventName(std::string name) { triggerEventName_ = std::move(name); }

  const std::shared_ptr<APMEvent>& triggeredEvent() const { return triggeredEvent_; }
  void setTriggeredEvent(std::shared_ptr<APMEvent> event) { triggeredEvent_ = std::move(event); }
  const std::shared_ptr<APMEvent>& timedOutEvent() const { return timedOutEvent_; }
  void setTimedOutEvent(std::shared_ptr<APMEvent> event) { timedOutEvent_ = std::move(event); }
  const std::shared_ptr<APMEvent>& expiredEvent() const { return expiredEvent_; }
  void setExpiredEvent(std::shared_ptr<APMEvent> event) { expiredEvent_ = std::move(event); }

 private:
  std::string name_;
  std::string origin_;
  std::optional<APMValue> value_;
  double creationTimestamp_ = 0;
  bool active_ = false;
  double triggerTimeout_ = 0;
  double triggeredTimestamp_ = 0;
  double timeToLive_ = 0;
  std::string triggerEventName_;
  std::shared_ptr<APMEvent> triggeredEvent_;
  std::shared_ptr<APMEvent> timedOutEvent_;
  std::shared_ptr<APMEvent> expiredEvent_;
};

#endif  // MEASUREMENT_FOUNDATION_CONDITIONAL_USER_PROPERTY_H_
