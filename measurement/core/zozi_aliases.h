// The names sibling libraries know the library's classes by. Each is the named class under another
// name and adds nothing: ZOZIMeasurement::sharedInstance() is the controller, and
// ZOZIScreenViewReporter::sharedInstance() the shared screen-view reporter, as their own classes
// answer; everything else is inherited unchanged.
#ifndef MEASUREMENT_CORE_ZOZI_ALIASES_H_
#define MEASUREMENT_CORE_ZOZI_ALIASES_H_

#include "measurement/core/ad_exposure_reporter.h"
#include "measurement/core/measurement.h"
#include "measurement/data/conditional_user_property_controller.h"
#include "measurement/data/identity.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/foundation/conditional_user_property.h"
#include "measurement/foundation/event.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/foundation/value.h"

class ZOZIMeasurement : public APMMeasurement {
 public:
  using APMMeasurement::APMMeasurement;
  using APMMeasurement::sharedInstance;
  using APMMeasurement::userAttributeWithName;
};

class ZOZIScreenViewReporter : public APMScreenViewReporter {
 public:
  using APMScreenViewReporter::APMScreenViewReporter;
  using APMScreenViewReporter::sharedInstance;
};

class ZOZIAdExposureReporter : public APMAdExposureReporter {
 public:
  using APMAdExposureReporter::APMAdExposureReporter;
};

class ZOZIConditionalUserProperty : public APMConditionalUserProperty {
 public:
  using APMConditionalUserProperty::APMConditionalUserProperty;
};

class ZOZIConditionalUserPropertyController : public APMConditionalUserPropertyController {
 public:
  using APMConditionalUserPropertyController::APMConditionalUserPropertyController;
};

class ZOZIEvent : public APMEvent {
 public:
  using APMEvent::APMEvent;
};

class ZOZIIdentifiers : public APMIdentifiers {
 public:
  using APMIdentifiers::APMIdentifiers;
};

class ZOZIUserAttribute : public APMUserAttribute {
 public:
  using APMUserAttribute::APMUserAttribute;
};

class ZOZIValue : public APMValue {
 public:
  using APMValue::APMValue;
};

#endif  // MEASUREMENT_CORE_ZOZI_ALIASES_H_
