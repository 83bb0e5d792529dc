// The limits that the remote configuration serves to the layers below it.
//
// The validator, the event model and the database read these limits at every use; the remote
// configuration (a higher layer) provides the current values by installing its own subclass. Until
// it does, or when it is reset, the defaults below apply.
#ifndef MEASUREMENT_FOUNDATION_CONFIG_LIMITS_H_
#define MEASUREMENT_FOUNDATION_CONFIG_LIMITS_H_

#include <cstdint>
#include <memory>

class APMConfigLimits {
 public:
  virtual ~APMConfigLimits() = default;

  // "measurement.upload.max_event_parameter_value_length": 500 (100 to 500).
  virtual int32_t maxPublicEventParameterValueLength() const { return 500; }
  // The public limit, but never less than 256.
  virtual int32_t maxInternalEventParameterValueLength() const;
  // "measurement.upload.max_public_event_params": 100 (25 to 100).
  virtual int32_t maxPublicEventParams() const { return 100; }
  // "measurement.upload.max_item_scoped_custom_parameters": 27 (10 to 35).
  virtual int32_t maxItemScopedCustomParameters() const { return 27; }
  // "measurement.store.max_stored_events_per_app": 100000 (0 to 1000000).
  virtual int64_t maxEventsStored() const { return 100000; }
  // "measurement.upload.max_queue_time": 2419200 seconds (604800 to 7862400).
  virtual double maxQueueTime() const { return 2419200; }
  // "measurement.upload.stale_data_deletion_interval": 86400 seconds (3600 to 604800).
  virtual double databaseDeleteStaleBundlesInterval() const { return 86400; }

  // The least values the two limits above can take (the configuration keeps within its ranges), so
  // a check that stays within them needs no read.
  static constexpr int32_t kLeastMaxPublicEventParams = 25;
  static constexpr int32_t kLeastMaxInternalEventParameterValueLength = 256;

  // The limits in force (the defaults until a provider is installed).
  static std::shared_ptr<const APMConfigLimits> current();
  // Installs a provider; nullptr returns to the defaults.
  static void setCurrent(std::shared_ptr<const APMConfigLimits> limits);
};

#endif  // MEASUREMENT_FOUNDATION_CONFIG_LIMITS_H_
