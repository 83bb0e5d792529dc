// The "measurement." settings: each getter with its setting, reader, default and bounds (in the
// answer's unit: seconds for intervals).
#include <cstdint>
#include <vector>

#include "measurement/foundation/monitor.h"
#include "measurement/storage/remote_config.h"

namespace {

using ConfigReader = APMRemoteConfig::SettingReader;
using ConfigSetting = APMRemoteConfig::Setting;

// Each setting gives, in order, its remote key, the reader that parses it, a default, a lower
// bound and an upper bound; settingTable reads these back as name, reader, defaultValue, minValue
// and maxValue. For this backoff the default is 43200 s (12 h), with bounds of 3600 s (1 h) and
// 604800 s (7 days).
constexpr ConfigSetting kUploadingBackoffInterval{"measurement.upload.backoff_period",
                                                  ConfigReader::kInterval, 43200, 3600, 604800};
// Audience limits use the plain int reader. A lower bound of 0 here and in the three settings
// after it puts zero inside the bounds. The audience count defaults to 100, with an upper bound of
// 500.
constexpr ConfigSetting kMaxAudienceCount{"measurement.audience.max_count", ConfigReader::kInt, 100,
                                          0, 500};
// Defaults to 10 filters per audience, with bounds 0 to 100. The filter-result and parameter
// limits below keep the same ratio of upper bound to default, ten to one: 200 against 2000 and 25
// against 250. Only the audience count breaks it, at 100 against 500.
constexpr ConfigSetting kMaxFiltersPerAudience{"measurement.audience.filter_max_count_per_audience",
                                               ConfigReader::kInt, 10, 0, 100};
constexpr ConfigSetting kMaxFilterResultCount{"measurement.audience.filter_result_max_count",
                                              ConfigReader::kInt, 200, 0, 2000};
constexpr ConfigSetting kMaxParametersPerFilter{"measurement.audience.parameter_max_count_filter",
                                                ConfigReader::kInt, 25, 0, 250};
// The stale-data deletion interval defaults to 86400 s (one day). Its bounds of 3600 s and 604800
// s are the same as those of the backoff period above.
constexpr ConfigSetting kDatabaseDeleteStaleBundlesInterval{
    "measurement.upload.stale_data_deletion_interval", ConfigReader::kInterval, 86400, 3600,
    604800};
// Queue time defaults to 2419200 s, which is 28 days. Its bounds are 604800 s (7 days) and 7862400
// s (91 days).
constexpr ConfigSetting kMaxQueueTime{"measurement.upload.max_queue_time", ConfigReader::kInterval,
                                      2419200, 604800, 7862400};
// Defaults to 1 s. The lower bound of 0 puts a zero cache time within the bounds, and the upper
// bound of 86400 s is one day.
constexpr ConfigSetting kAdIDCacheTime{"measurement.ad_id_cache_time", ConfigReader::kInterval, 1,
                                       0, 86400};
// Boolean settings store 0 or 1 as their default and use 0 and 1 as their bounds. This gate
// defaults to 0.
constexpr ConfigSetting kGateIDFAOnATTMASEnabled{"measurement.attmas_gate", ConfigReader::kBool, 0,
                                                 0, 1};
// Read with the interval reader, with a default of 86400 and bounds 0 to 604800. A zero sample
// period therefore lies within the bounds.
constexpr ConfigSetting kMonitoringSamplePeriod{"measurement.monitoring.sample_period_millis",
                                                ConfigReader::kInterval, 86400, 0, 604800};
// Defaults to 0, like most boolean switches in this list.
constexpr ConfigSetting kIsNetworkBackgroundSessionEnabled{
    "measurement.network.background_session_enabled", ConfigReader::kBool, 0, 0, 1};
// The network timeout defaults to 60 s, with bounds 30 s to 3600 s. It is one of the few intervals
// whose lower bound sits well above zero.
constexpr ConfigSetting kNetworkTimeout{"measurement.network.network_timeout",
                                        ConfigReader::kInterval, 60, 30, 3600};
// The session timeout defaults to 1800 s (30 minutes), with bounds 0 to 86400 s. The engagement
// interval below shares these bounds but defaults to 3600 s.
constexpr ConfigSetting kSessionDefaultTimeoutInterval{
    "measurement.session.default_timeout_interval", ConfigReader::kInterval, 1800, 0, 86400};
constexpr ConfigSetting kSessionEventUserEngagementInterval{
    "measurement.session.event_user_engagement_interval", ConfigReader::kInterval, 3600, 0, 86400};
// This engagement flag and the one below both default to 0 and are read with the bool reader.
constexpr ConfigSetting kEfficientEngagementReportingEnabled{
    "measurement.collection.efficient_engagement_reporting_enabled", ConfigReader::kBool, 0, 0, 1};
constexpr ConfigSetting kRedundantEngagementRemovalEnabled{
    "measurement.collection.redundant_engagement_removal_enabled", ConfigReader::kBool, 0, 0, 1};
// These daily caps share a lower bound of 0 and an upper bound of 1000000. Their defaults are
// 10000 conversions, 100000 events, 50000 public events and 1000 error events.
constexpr ConfigSetting kMaxConversionsPerDay{"measurement.upload.max_conversions_per_day",
                                              ConfigReader::kInt, 10000, 0, 1000000};
constexpr ConfigSetting kMaxEventsPerDay{"measurement.upload.max_events_per_day",
                                         ConfigReader::kInt, 100000, 0, 1000000};
constexpr ConfigSetting kMaxPublicEventsPerDay{"measurement.upload.max_public_events_per_day",
                                               ConfigReader::kInt, 50000, 0, 1000000};
constexpr ConfigSetting kMaxErrorEventsPerDay{"measurement.upload.max_error_events_per_day",
                                              ConfigReader::kInt, 1000, 0, 1000000};
// Among the five names listed by audienceLimitSettingNames, this is the only one with a lower
// bound of 1 rather than 0. It defaults to 4 currencies, with an upper bound of 100.
constexpr ConfigSetting kMaxTrackedCurrencies{"measurement.lifetimevalue.max_currency_tracked",
                                              ConfigReader::kInt, 4, 1, 100};
// The default of 100 equals the upper bound, so a value within the bounds can only lower this
// limit, down to 25. The two settings below follow the same pattern: 2000 over a floor of 500 for
// cardinality, and 100 over a floor of 25 for public event parameters.
constexpr ConfigSetting kMaxPublicUserProperties{"measurement.upload.max_public_user_properties",
                                                 ConfigReader::kInt, 100, 25, 100};
constexpr ConfigSetting kMaxEventNameCardinality{"measurement.upload.max_event_name_cardinality",
                                                 ConfigReader::kInt, 2000, 500, 2000};
constexpr ConfigSetting kMaxPublicEventParams{"measurement.upload.max_public_event_params",
                                              ConfigReader::kInt, 100, 25, 100};
// The stored-event limit defaults to 100000, with bounds 0 to 1000000, matching the daily event
// caps above.
constexpr ConfigSetting kMaxEventsStored{"measurement.store.max_stored_events_per_app",
                                         ConfigReader::kInt, 100000, 0, 1000000};
// The regular upload interval defaults to 3600 s (one hour), with bounds 15 s to 86400 s. The
// initial delay below defaults to 15 s, with bounds 1 s to 86400 s.
constexpr ConfigSetting kUploadingInterval{"measurement.upload.interval", ConfigReader::kInterval,
                                           3600, 15, 86400};
constexpr ConfigSetting kUploadingInitialDelayInterval{
    "measurement.upload.initial_upload_delay_time", ConfigReader::kInterval, 15, 1, 86400};
// These three upload limits use the int64 reader and are served by int64() getters. Bundles
// default to 100 (bounds 1 to 10000) and events per bundle to 1000 (bounds 1 to 1000000). Batch
// size defaults to 65536 bytes (64 KiB), with bounds 0 to 10485760 bytes (10 MiB).
constexpr ConfigSetting kUploadMaxBundlesLimit{"measurement.upload.max_bundles",
                                               ConfigReader::kInt64, 100, 1, 10000};
constexpr ConfigSetting kUploadMaxEventsPerBundle{"measurement.upload.max_events_per_bundle",
                                                  ConfigReader::kInt64, 1000, 1, 1000000};
constexpr ConfigSetting kUploadMaxSizeLimitBytes{"measurement.upload.max_batch_size",
                                                 ConfigReader::kInt64, 65536, 0, 10485760};
// The retry count defaults to 6, within 1 to 24. The retry interval below defaults to 1800 s,
// within 60 s to 86400 s.
constexpr ConfigSetting kUploadingRetryCount{"measurement.upload.retry_count", ConfigReader::kInt,
                                             6, 1, 24};
constexpr ConfigSetting kUploadingRetryInterval{"measurement.upload.retry_time",
                                                ConfigReader::kInterval, 1800, 60, 86400};
// This is the only setting here read with the count reader. Its getter calls count() and returns
// int64_t. It defaults to 100, with bounds 1 to 10000.
constexpr ConfigSetting kMaxBundlesCreatedPerIteration{
    "measurement.upload.max_bundles_created_per_iteration", ConfigReader::kCount, 100, 1, 10000};
// The default of 10 equals the upper bound, so a value within the bounds can only lower this daily
// realtime cap, down to 0.
constexpr ConfigSetting kMaxRealtimeEventCountPerDay{
    "measurement.upload.max_realtime_events_per_day", ConfigReader::kInt, 10, 0, 10};
// The debug interval defaults to 1 s, which is its lower bound, with 15 s as the upper bound. The
// realtime interval below likewise defaults to its lower bound of 10 s, with an upper bound of 15
// s.
constexpr ConfigSetting kUploadingDebugModeInterval{"measurement.upload.debug_upload_interval",
                                                    ConfigReader::kInterval, 1, 1, 15};
constexpr ConfigSetting kUploadingRealTimeInterval{"measurement.upload.realtime_upload_interval",
                                                   ConfigReader::kInterval, 10, 10, 15};
// Both blocklist switches default to 0. Their remote keys use the spelling blacklist while the
// getters say blocklist, so a search for one of these settings needs both spellings.
constexpr ConfigSetting kBlocklistInternal{"measurement.upload.blacklist_internal",
                                           ConfigReader::kBool, 0, 0, 1};
constexpr ConfigSetting kBlocklistPublic{"measurement.upload.blacklist_public", ConfigReader::kBool,
                                         0, 0, 1};
constexpr ConfigSetting kIsEventSamplingEnabled{"measurement.event_sampling_enabled",
                                                ConfigReader::kBool, 0, 0, 1};
// This is the only setting with a negative lower bound. It holds minutes from -900 to 900, that is
// -15 h to +15 h, and defaults to 0.
constexpr ConfigSetting kAnalyticsAccountTimeZoneOffsetMinutes{
    "measurement.account.time_zone_offset_minutes", ConfigReader::kInt, 0, -900, 900};
// The checksum switch defaults to 0.
constexpr ConfigSetting kChecksumEnabled{"measurement.quality.checksum", ConfigReader::kBool, 0, 0,
                                         1};
// Unlike most switches above, this one defaults to 1.
constexpr ConfigSetting kAppInBackgroundParameterEnabled{
    "measurement.lifecycle.app_in_background_parameter", ConfigReader::kBool, 1, 0, 1};
// Defaults to 27 item-scoped parameters, with bounds 10 to 35. The value-length limit below
// defaults to its upper bound of 500, with 100 as the lower bound.
constexpr ConfigSetting kMaxItemScopedCustomParameters{
    "measurement.upload.max_item_scoped_custom_parameters", ConfigReader::kInt, 27, 10, 35};
constexpr ConfigSetting kMaxPublicEventParameterValueLength{
    "measurement.upload.max_event_parameter_value_length", ConfigReader::kInt, 500, 100, 500};
// Defaults to 1 per day, with bounds 0 to 10.
constexpr ConfigSetting kMaxRealtimeDCUEventCountPerDay{
    "measurement.dma.dcu_event_max_realtime_daily_count", ConfigReader::kInt, 1, 0, 10};
// The start count defaults to 3, with bounds 0 to 10. In debug mode maxPSMStartCount returns 10,
// this same upper bound, without reading the setting.
constexpr ConfigSetting kMaxPSMStartCount{"measurement.psm_start_count", ConfigReader::kInt, 3, 0,
                                          10};
// The retry count defaults to 5, with bounds 0 to 10.
constexpr ConfigSetting kMaxPSMRetryCount{"measurement.psm_retry_count", ConfigReader::kInt, 5, 0,
                                          10};
// The retry interval defaults to 300 s (5 minutes), with bounds 30 s to 1800 s (30 minutes).
constexpr ConfigSetting kPSMRetryInterval{"measurement.psm_retry_interval", ConfigReader::kInterval,
                                          300, 30, 1800};
// Prefix lengths are plain ints. The email length defaults to 14 within 6 to 20, and the phone
// length to 11 within 6 to 18. The session-start pair below uses 13 and 11 with the same bounds.
constexpr ConfigSetting kHashPrefixBitLengthEmail{"measurement.psm_prefix_email",
                                                  ConfigReader::kInt, 14, 6, 20};
constexpr ConfigSetting kHashPrefixBitLengthPhone{"measurement.psm_prefix_phone",
                                                  ConfigReader::kInt, 11, 6, 18};
// Counted in days and read as a plain int, not as an interval. It defaults to 60, with bounds 7 to
// 90.
constexpr ConfigSetting kMaxSignInDelayInDays{"measurement.psm_signin_delay", ConfigReader::kInt,
                                              60, 7, 90};
// Defaults to 1. PSMSessionStartEnabled passes this setting to experimentFlagOr together with an
// experiment flag name, rather than reading it through boolean().
constexpr ConfigSetting kPSMSessionStartEnabled{"measurement.psm_session_start_enabled",
                                                ConfigReader::kBool, 1, 0, 1};
constexpr ConfigSetting kPSMSessionStartHashPrefixBitLengthEmail{
    "measurement.psm_session_prefix_email", ConfigReader::kInt, 13, 6, 20};
constexpr ConfigSetting kPSMSessionStartHashPrefixBitLengthPhone{
    "measurement.psm_session_prefix_phone", ConfigReader::kInt, 11, 6, 18};
// Defaults to 1. PSMGroupIDEnabled also goes through experimentFlagOr, with the flag name
// psm_group_id_enabled.
constexpr ConfigSetting kPSMGroupIDEnabled{"measurement.psm_group_id_enabled", ConfigReader::kBool,
                                           1, 0, 1};
// Defaults to 22, with bounds 6 to 30, the widest bounds of any prefix-length setting.
constexpr ConfigSetting kPSMGroupIDHashPrefixBitLengthEmail{"measurement.psm_group_id_prefix_email",
                                                            ConfigReader::kInt, 22, 6, 30};
// Defaults to 0.
constexpr ConfigSetting kAdsOnDeviceConversionFeatureEnabled{"measurement.odm2_enabled",
                                                             ConfigReader::kBool, 0, 0, 1};
// Deferred deep links default to on (1). The retry count below defaults to 5, within 0 to 10.
constexpr ConfigSetting kIsDeferredDeepLinkEnabled{"measurement.ddl.enabled", ConfigReader::kBool,
                                                   1, 0, 1};
constexpr ConfigSetting kMaxDeferredDeepLinkRetryCount{"measurement.ddl.retry_count",
                                                       ConfigReader::kInt, 5, 0, 10};
// The TTL defaults to 604800 s (7 days), with bounds 86400 s (1 day) to 2592000 s (30 days).
constexpr ConfigSetting kAttributionCacheTTLInterval{
    "measurement.attribution.cache.ttl", ConfigReader::kInterval, 604800, 86400, 2592000};
// The config cache time defaults to 3600 s, with bounds 60 s to 86400 s.
constexpr ConfigSetting kRemoteConfigCacheTimeInterval{"measurement.config.cache_time",
                                                       ConfigReader::kInterval, 3600, 60, 86400};
// Defaults to 0. sessionStitchingTokenFeatureEnabled consults experimentClient_ first and falls
// back to this setting only when no flag value is found.
constexpr ConfigSetting kSessionStitchingTokenFeatureEnabled{
    "measurement.session_stitching_token_enabled", ConfigReader::kBool, 0, 0, 1};
// Defaults to 0.
constexpr ConfigSetting kSKANUpdateConversionValueEnabled{
    "measurement.skan.update_conversion_value_enabled", ConfigReader::kBool, 0, 0, 1};
// The fetch delay and the retry interval below both default to 120 s, with bounds 30 s to 3600 s.
// The retry limit defaults to 4, within 1 to 10.
constexpr ConfigSetting kSKANInitialCVFetchDelay{"measurement.skan.initial_cv_fetch_delay_sec",
                                                 ConfigReader::kInterval, 120, 30, 3600};
constexpr ConfigSetting kSKANCVFetchRetryInterval{"measurement.skan.cv_fetch_retry_interval_sec",
                                                  ConfigReader::kInterval, 120, 30, 3600};
constexpr ConfigSetting kSKANCVFetchRetryLimit{"measurement.skan.cv_fetch_retry_limit",
                                               ConfigReader::kInt, 4, 1, 10};
// The first-window settings repeat the general fetch settings, except for this delay. It defaults
// to 20 s and has a lower bound of 1 s instead of 30 s.
constexpr ConfigSetting kSKANFirstWindowCVFetchDelay{
    "measurement.skan.first_window.initial_cv_fetch_delay_sec", ConfigReader::kInterval, 20, 1,
    3600};
constexpr ConfigSetting kSKANFirstWindowCVFetchRetryInterval{
    "measurement.skan.first_window.cv_fetch_retry_interval_sec", ConfigReader::kInterval, 120, 30,
    3600};
constexpr ConfigSetting kSKANFirstWindowCVFetchRetryLimit{
    "measurement.skan.first_window.cv_fetch_retry_limit", ConfigReader::kInt, 4, 1, 10};
// First-window uploads default to 1800 s, within 15 s to 86400 s. These are the same bounds as the
// general upload interval.
constexpr ConfigSetting kSKANFirstWindowUploadInterval{
    "measurement.skan.first_window.upload_interval_sec", ConfigReader::kInterval, 1800, 15, 86400};
// This setting and the one below default to 1. customerTypeEnabled also consults an experiment
// flag, while SZTMUploadSettingEnabled reads only its setting.
constexpr ConfigSetting kCustomerTypeEnabled{"measurement.customer_type_enabled",
                                             ConfigReader::kBool, 1, 0, 1};
constexpr ConfigSetting kSZTMUploadSettingEnabled{"measurement.sztm_upload_enabled",
                                                  ConfigReader::kBool, 1, 0, 1};

}  // namespace

// A few getters consult experiments or debug mode; the rest pass their constant to the reader
// method that matches its reader kind. That is interval() for kInterval, returning double; int32()
// for kInt; int64() for kInt64; count() for kCount; and boolean() for kBool.
double APMRemoteConfig::uploadingBackoffInterval() const {
  // Returns seconds as a double, between the bounds of 3600 and 604800 given above.
  return interval(kUploadingBackoffInterval);
}

// Returns five remote keys: the four audience limits and the tracked-currency limit.
std::span<const std::string_view> APMRemoteConfig::audienceLimitSettingNames() {
  // A function-local static constexpr array lives for the whole program, so the span returned over
  // it never dangles. Its elements are the names of the constexpr settings above, fixed at compile
  // time.
  static constexpr std::string_view kNames[] = {
      kMaxAudienceCount.name, kMaxFiltersPerAudience.name, kMaxFilterResultCount.name,
      kMaxParametersPerFilter.name, kMaxTrackedCurrencies.name};
  // The array converts to a span of its five elements without a copy.
  return kNames;
}

// The audience limit getters return int32_t straight from the int reader. A result of 0 is within
// these settings' bounds.
int32_t APMRemoteConfig::maxAudienceCount() const { return int32(kMaxAudienceCount); }

int32_t APMRemoteConfig::maxFiltersPerAudience() const { return int32(kMaxFiltersPerAudience); }

int32_t APMRemoteConfig::maxFilterResultCount() const { return int32(kMaxFilterResultCount); }

int32_t APMRemoteConfig::maxParametersPerFilter() const { return int32(kMaxParametersPerFilter); }

// Returns seconds, one day by default.
double APMRemoteConfig::databaseDeleteStaleBundlesInterval() const {
  return interval(kDatabaseDeleteStaleBundlesInterval);
}

// Returns seconds, 28 days by default.
double APMRemoteConfig::maxQueueTime() const { return interval(kMaxQueueTime); }

// Returns seconds. Because the lower bound is 0, a zero cache time lies within the bounds.
double APMRemoteConfig::adIDCacheTime() const { return interval(kAdIDCacheTime); }

bool APMRemoteConfig::gateIDFAOnATTMASEnabled() const { return boolean(kGateIDFAOnATTMASEnabled); }

// Returns the interval reader's result for the sample period. Its lower bound of 0 admits zero.
double APMRemoteConfig::monitoringSamplePeriod() const { return interval(kMonitoringSamplePeriod); }

bool APMRemoteConfig::isNetworkBackgroundSessionEnabled() const {
  return boolean(kIsNetworkBackgroundSessionEnabled);
}

// Returns seconds, 60 by default and never configured below 30 within the bounds.
double APMRemoteConfig::networkTimeout() const { return interval(kNetworkTimeout); }

// Returns seconds. The session and engagement getters share the bounds 0 to 86400.
double APMRemoteConfig::sessionDefaultTimeoutInterval() const {
  return interval(kSessionDefaultTimeoutInterval);
}

double APMRemoteConfig::sessionEventUserEngagementInterval() const {
  return interval(kSessionEventUserEngagementInterval);
}

bool APMRemoteConfig::efficientEngagementReportingEnabled() const {
  return boolean(kEfficientEngagementReportingEnabled);
}

bool APMRemoteConfig::redundantEngagementRemovalEnabled() const {
  return boolean(kRedundantEngagementRemovalEnabled);
}

// The daily caps below all read through int32(). Their upper bound of 1000000 fits easily in
// int32_t.
int32_t APMRemoteConfig::maxConversionsPerDay() const { return int32(kMaxConversionsPerDay); }

int32_t APMRemoteConfig::maxEventsPerDay() const { return int32(kMaxEventsPerDay); }

int32_t APMRemoteConfig::maxPublicEventsPerDay() const { return int32(kMaxPublicEventsPerDay); }

int32_t APMRemoteConfig::maxErrorEventsPerDay() const { return int32(kMaxErrorEventsPerDay); }

// Returns at least 1 within the bounds, unlike the audience limits above.
int32_t APMRemoteConfig::maxTrackedCurrencies() const { return int32(kMaxTrackedCurrencies); }

int32_t APMRemoteConfig::maxPublicUserProperties() const { return int32(kMaxPublicUserProperties); }

int32_t APMRemoteConfig::maxEventNameCardinality() const { return int32(kMaxEventNameCardinality); }

int32_t APMRemoteConfig::maxPublicEventParams() const { return int32(kMaxPublicEventParams); }

int64_t APMRemoteConfig::maxEventsStored() const { return int32(kMaxEventsStored); }

// Returns seconds, 3600 by default.
double APMRemoteConfig::uploadingInterval() const { return interval(kUploadingInterval); }

// Returns seconds, 15 by default.
double APMRemoteConfig::uploadingInitialDelayInterval() const {
  return interval(kUploadingInitialDelayInterval);
}

// Reads through the int64 reader. The largest upper bound among these three limits is 10485760
// bytes.
int64_t APMRemoteConfig::uploadMaxBundlesLimit() const { return int64(kUploadMaxBundlesLimit); }

int64_t APMRemoteConfig::uploadMaxEventsPerBundle() const {
  return int64(kUploadMaxEventsPerBundle);
}

int64_t APMRemoteConfig::uploadMaxSizeLimitBytes() const { return int64(kUploadMaxSizeLimitBytes); }

// Returns the retry count, 6 by default.
int32_t APMRemoteConfig::uploadingRetryCount() const { return int32(kUploadingRetryCount); }

// Returns seconds, 1800 by default.
double APMRemoteConfig::uploadingRetryInterval() const { return interval(kUploadingRetryInterval); }

// count() pairs with this setting's count reader, and the result is returned as int64_t.
int64_t APMRemoteConfig::maxBundlesCreatedPerIteration() const {
  return count(kMaxBundlesCreatedPerIteration);
}

int32_t APMRemoteConfig::maxRealtimeEventCountPerDay() const {
  return int32(kMaxRealtimeEventCountPerDay);
}

// Returns seconds, 1 by default.
double APMRemoteConfig::uploadingDebugModeInterval() const {
  return interval(kUploadingDebugModeInterval);
}

// Returns seconds. Both the default and the lower bound are 10.
double APMRemoteConfig::uploadingRealTimeInterval() const {
  return interval(kUploadingRealTimeInterval);
}

// Both blocklist getters read plain bool settings with no experiment override.
bool APMRemoteConfig::blocklistInternal() const { return boolean(kBlocklistInternal); }

bool APMRemoteConfig::blocklistPublic() const { return boolean(kBlocklistPublic); }

bool APMRemoteConfig::isEventSamplingEnabled() const { return boolean(kIsEventSamplingEnabled); }

// Returns minutes, between -900 and 900. This is the only getter here whose bounds include
// negative values.
int32_t APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes() const {
  return int32(kAnalyticsAccountTimeZoneOffsetMinutes);
}

bool APMRemoteConfig::checksumEnabled() const { return boolean(kChecksumEnabled); }

bool APMRemoteConfig::appInBackgroundParameterEnabled() const {
  return boolean(kAppInBackgroundParameterEnabled);
}

// Returns a count, 27 by default.
int32_t APMRemoteConfig::maxItemScopedCustomParameters() const {
  return int32(kMaxItemScopedCustomParameters);
}

int32_t APMRemoteConfig::maxPublicEventParameterValueLength() const {
  return int32(kMaxPublicEventParameterValueLength);
}

int32_t APMRemoteConfig::maxRealtimeDCUEventCountPerDay() const {
  return int32(kMaxRealtimeDCUEventCountPerDay);
}

// This getter is called both directly and through its settingTable lambda. The table's current
// value therefore shows 10 in debug mode, while its stored default stays 3.
int32_t APMRemoteConfig::maxPSMStartCount() const {
  // Debug mode raises the start count so that a developer sees membership matching at once.
  if (APMMonitor::shared()->isDebugModeEnabled()) return 10;
  return int32(kMaxPSMStartCount);
}

int32_t APMRemoteConfig::maxPSMRetryCount() const { return int32(kMaxPSMRetryCount); }

// Returns seconds, 300 by default.
double APMRemoteConfig::PSMRetryInterval() const { return interval(kPSMRetryInterval); }

int32_t APMRemoteConfig::hashPrefixBitLengthEmail() const {
  return int32(kHashPrefixBitLengthEmail);
}

int32_t APMRemoteConfig::hashPrefixBitLengthPhone() const {
  return int32(kHashPrefixBitLengthPhone);
}

// Returns days, 60 by default.
int32_t APMRemoteConfig::maxSignInDelayInDays() const { return int32(kMaxSignInDelayInDays); }

// experimentFlagOr receives the flag name psm_session_start_enabled along with this setting.
// PSMGroupIDEnabled and customerTypeEnabled use the same helper, each with its own flag name.
bool APMRemoteConfig::PSMSessionStartEnabled() const {
  return experimentFlagOr("psm_session_start_enabled", kPSMSessionStartEnabled);
}

int32_t APMRemoteConfig::PSMSessionStartHashPrefixBitLengthEmail() const {
  return int32(kPSMSessionStartHashPrefixBitLengthEmail);
}

int32_t APMRemoteConfig::PSMSessionStartHashPrefixBitLengthPhone() const {
  return int32(kPSMSessionStartHashPrefixBitLengthPhone);
}

// Goes through the same experimentFlagOr helper as PSMSessionStartEnabled, but with the flag name
// psm_group_id_enabled.
bool APMRemoteConfig::PSMGroupIDEnabled() const {
  return experimentFlagOr("psm_group_id_enabled", kPSMGroupIDEnabled);
}

int32_t APMRemoteConfig::PSMGroupIDHashPrefixBitLengthEmail() const {
  return int32(kPSMGroupIDHashPrefixBitLengthEmail);
}

bool APMRemoteConfig::adsOnDeviceConversionFeatureEnabled() const {
  return boolean(kAdsOnDeviceConversionFeatureEnabled);
}

bool APMRemoteConfig::isDeferredDeepLinkEnabled() const {
  return boolean(kIsDeferredDeepLinkEnabled);
}

// Returns a retry count, 5 by default.
int32_t APMRemoteConfig::maxDeferredDeepLinkRetryCount() const {
  return int32(kMaxDeferredDeepLinkRetryCount);
}

// Returns seconds, 7 days by default.
double APMRemoteConfig::attributionCacheTTLInterval() const {
  return interval(kAttributionCacheTTLInterval);
}

// Returns seconds, one hour by default.
double APMRemoteConfig::remoteConfigCacheTimeInterval() const {
  return interval(kRemoteConfigCacheTimeInterval);
}

// If experimentClient_ is null, or the client has no value for the flag, the bool setting decides.
// When a flag value is present it decides alone, whatever the setting holds.
bool APMRemoteConfig::sessionStitchingTokenFeatureEnabled() const {
  if (experimentClient_) {
    // valueForFlag returns an optional, and this if-initializer scopes the value to the check. An
    // empty optional falls through to the setting.
    if (std::optional<APMPBFlagValue> value =
            experimentClient_->valueForFlag("session_stitching_token_feature_enabled")) {
      // flagValueAsBool turns the flag's value into the bool returned here.
      return flagValueAsBool(*value);
    }
  }
  // The default here is 0, so without a flag value the feature is on only when the setting is 1.
  return boolean(kSessionStitchingTokenFeatureEnabled);
}

bool APMRemoteConfig::SKANUpdateConversionValueEnabled() const {
  return boolean(kSKANUpdateConversionValueEnabled);
}

// Returns seconds, 120 by default.
double APMRemoteConfig::SKANInitialCVFetchDelay() const {
  return interval(kSKANInitialCVFetchDelay);
}

double APMRemoteConfig::SKANCVFetchRetryInterval() const {
  return interval(kSKANCVFetchRetryInterval);
}

// Returns a retry limit between 1 and 10.
int32_t APMRemoteConfig::SKANCVFetchRetryLimit() const { return int32(kSKANCVFetchRetryLimit); }

// Returns seconds, 20 by default. This is shorter than the general fetch delay.
double APMRemoteConfig::SKANFirstWindowCVFetchDelay() const {
  return interval(kSKANFirstWindowCVFetchDelay);
}

double APMRemoteConfig::SKANFirstWindowCVFetchRetryInterval() const {
  return interval(kSKANFirstWindowCVFetchRetryInterval);
}

int32_t APMRemoteConfig::SKANFirstWindowCVFetchRetryLimit() const {
  return int32(kSKANFirstWindowCVFetchRetryLimit);
}

// Returns seconds, 1800 by default.
double APMRemoteConfig::SKANFirstWindowUploadInterval() const {
  return interval(kSKANFirstWindowUploadInterval);
}

// Goes through experimentFlagOr with the flag name customer_type_enabled and a setting that
// defaults to 1.
bool APMRemoteConfig::customerTypeEnabled() const {
  return experimentFlagOr("customer_type_enabled", kCustomerTypeEnabled);
}

// Reads only the setting, which defaults to 1.
bool APMRemoteConfig::SZTMUploadSettingEnabled() const {
  return boolean(kSZTMUploadSettingEnabled);
}

// Builds, on the first call, a table with an entry for each setting declared above, in the same
// order. Each entry holds the remote key, the getter's name, the reader, the default, the lower
// and upper bounds, and a lambda that calls the getter on a given APMRemoteConfig and returns the
// result as double.
const std::vector<APMRemoteConfig::SettingInfo>& APMRemoteConfig::settingTable() {
  // The vector is created with new and held by a function-local static pointer. It is built once,
  // since function-local static initialization is thread-safe, and never destroyed, so the
  // returned reference stays valid even during static destruction at program exit.
  static const auto* table = new std::vector<SettingInfo>{
      {kUploadingBackoffInterval.name, "uploadingBackoffInterval", kUploadingBackoffInterval.reader,
       kUploadingBackoffInterval.defaultValue, kUploadingBackoffInterval.minValue,
       kUploadingBackoffInterval.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadingBackoffInterval()); }},
      {kMaxAudienceCount.name, "maxAudienceCount", kMaxAudienceCount.reader,
       kMaxAudienceCount.defaultValue, kMaxAudienceCount.minValue, kMaxAudienceCount.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxAudienceCount()); }},
      {kMaxFiltersPerAudience.name, "maxFiltersPerAudience", kMaxFiltersPerAudience.reader,
       kMaxFiltersPerAudience.defaultValue, kMaxFiltersPerAudience.minValue,
       kMaxFiltersPerAudience.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxFiltersPerAudience()); }},
      {kMaxFilterResultCount.name, "maxFilterResultCount", kMaxFilterResultCount.reader,
       kMaxFilterResultCount.defaultValue, kMaxFilterResultCount.minValue,
       kMaxFilterResultCount.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxFilterResultCount()); }},
      {kMaxParametersPerFilter.name, "maxParametersPerFilter", kMaxParametersPerFilter.reader,
       kMaxParametersPerFilter.defaultValue, kMaxParametersPerFilter.minValue,
       kMaxParametersPerFilter.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxParametersPerFilter()); }},
      {kDatabaseDeleteStaleBundlesInterval.name, "databaseDeleteStaleBundlesInterval",
       kDatabaseDeleteStaleBundlesInterval.reader, kDatabaseDeleteStaleBundlesInterval.defaultValue,
       kDatabaseDeleteStaleBundlesInterval.minValue, kDatabaseDeleteStaleBundlesInterval.maxValue,
       [](const APMRemoteConfig& c) {
         // Each lambda captures nothing and takes the config by reference, so an entry can be
         // evaluated against any APMRemoteConfig instance.
         return static_cast<double>(c.databaseDeleteStaleBundlesInterval());
       }},
      {kMaxQueueTime.name, "maxQueueTime", kMaxQueueTime.reader, kMaxQueueTime.defaultValue,
       kMaxQueueTime.minValue, kMaxQueueTime.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxQueueTime()); }},
      {kAdIDCacheTime.name, "adIDCacheTime", kAdIDCacheTime.reader, kAdIDCacheTime.defaultValue,
       kAdIDCacheTime.minValue, kAdIDCacheTime.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.adIDCacheTime()); }},
      {kGateIDFAOnATTMASEnabled.name, "gateIDFAOnATTMASEnabled", kGateIDFAOnATTMASEnabled.reader,
       kGateIDFAOnATTMASEnabled.defaultValue, kGateIDFAOnATTMASEnabled.minValue,
       kGateIDFAOnATTMASEnabled.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.gateIDFAOnATTMASEnabled()); }},
      {kMonitoringSamplePeriod.name, "monitoringSamplePeriod", kMonitoringSamplePeriod.reader,
       kMonitoringSamplePeriod.defaultValue, kMonitoringSamplePeriod.minValue,
       kMonitoringSamplePeriod.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.monitoringSamplePeriod()); }},
      {kIsNetworkBackgroundSessionEnabled.name, "isNetworkBackgroundSessionEnabled",
       kIsNetworkBackgroundSessionEnabled.reader, kIsNetworkBackgroundSessionEnabled.defaultValue,
       kIsNetworkBackgroundSessionEnabled.minValue, kIsNetworkBackgroundSessionEnabled.maxValue,
       [](const APMRemoteConfig& c) {
         // For bool getters the cast yields 0.0 or 1.0, which is the same scale as the 0 and 1
         // defaults and bounds stored in the entry.
         return static_cast<double>(c.isNetworkBackgroundSessionEnabled());
       }},
      {kNetworkTimeout.name, "networkTimeout", kNetworkTimeout.reader, kNetworkTimeout.defaultValue,
       kNetworkTimeout.minValue, kNetworkTimeout.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.networkTimeout()); }},
      {kSessionDefaultTimeoutInterval.name, "sessionDefaultTimeoutInterval",
       kSessionDefaultTimeoutInterval.reader, kSessionDefaultTimeoutInterval.defaultValue,
       kSessionDefaultTimeoutInterval.minValue, kSessionDefaultTimeoutInterval.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.sessionDefaultTimeoutInterval());
       }},
      {kSessionEventUserEngagementInterval.name, "sessionEventUserEngagementInterval",
       kSessionEventUserEngagementInterval.reader, kSessionEventUserEngagementInterval.defaultValue,
       kSessionEventUserEngagementInterval.minValue, kSessionEventUserEngagementInterval.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.sessionEventUserEngagementInterval());
       }},
      {kEfficientEngagementReportingEnabled.name, "efficientEngagementReportingEnabled",
       kEfficientEngagementReportingEnabled.reader,
       kEfficientEngagementReportingEnabled.defaultValue,
       kEfficientEngagementReportingEnabled.minValue, kEfficientEngagementReportingEnabled.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.efficientEngagementReportingEnabled());
       }},
      {kRedundantEngagementRemovalEnabled.name, "redundantEngagementRemovalEnabled",
       kRedundantEngagementRemovalEnabled.reader, kRedundantEngagementRemovalEnabled.defaultValue,
       kRedundantEngagementRemovalEnabled.minValue, kRedundantEngagementRemovalEnabled.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.redundantEngagementRemovalEnabled());
       }},
      {kMaxConversionsPerDay.name, "maxConversionsPerDay", kMaxConversionsPerDay.reader,
       kMaxConversionsPerDay.defaultValue, kMaxConversionsPerDay.minValue,
       kMaxConversionsPerDay.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxConversionsPerDay()); }},
      {kMaxEventsPerDay.name, "maxEventsPerDay", kMaxEventsPerDay.reader,
       kMaxEventsPerDay.defaultValue, kMaxEventsPerDay.minValue, kMaxEventsPerDay.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxEventsPerDay()); }},
      {kMaxPublicEventsPerDay.name, "maxPublicEventsPerDay", kMaxPublicEventsPerDay.reader,
       kMaxPublicEventsPerDay.defaultValue, kMaxPublicEventsPerDay.minValue,
       kMaxPublicEventsPerDay.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxPublicEventsPerDay()); }},
      {kMaxErrorEventsPerDay.name, "maxErrorEventsPerDay", kMaxErrorEventsPerDay.reader,
       kMaxErrorEventsPerDay.defaultValue, kMaxErrorEventsPerDay.minValue,
       kMaxErrorEventsPerDay.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxErrorEventsPerDay()); }},
      {kMaxTrackedCurrencies.name, "maxTrackedCurrencies", kMaxTrackedCurrencies.reader,
       kMaxTrackedCurrencies.defaultValue, kMaxTrackedCurrencies.minValue,
       kMaxTrackedCurrencies.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxTrackedCurrencies()); }},
      {kMaxPublicUserProperties.name, "maxPublicUserProperties", kMaxPublicUserProperties.reader,
       kMaxPublicUserProperties.defaultValue, kMaxPublicUserProperties.minValue,
       kMaxPublicUserProperties.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxPublicUserProperties()); }},
      {kMaxEventNameCardinality.name, "maxEventNameCardinality", kMaxEventNameCardinality.reader,
       kMaxEventNameCardinality.defaultValue, kMaxEventNameCardinality.minValue,
       kMaxEventNameCardinality.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxEventNameCardinality()); }},
      {kMaxPublicEventParams.name, "maxPublicEventParams", kMaxPublicEventParams.reader,
       kMaxPublicEventParams.defaultValue, kMaxPublicEventParams.minValue,
       kMaxPublicEventParams.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxPublicEventParams()); }},
      {kMaxEventsStored.name, "maxEventsStored", kMaxEventsStored.reader,
       kMaxEventsStored.defaultValue, kMaxEventsStored.minValue, kMaxEventsStored.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxEventsStored()); }},
      {kUploadingInterval.name, "uploadingInterval", kUploadingInterval.reader,
       kUploadingInterval.defaultValue, kUploadingInterval.minValue, kUploadingInterval.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadingInterval()); }},
      {kUploadingInitialDelayInterval.name, "uploadingInitialDelayInterval",
       kUploadingInitialDelayInterval.reader, kUploadingInitialDelayInterval.defaultValue,
       kUploadingInitialDelayInterval.minValue, kUploadingInitialDelayInterval.maxValue,
       [](const APMRemoteConfig& c) {
         // Interval getters already return double, so the cast here changes nothing.
         return static_cast<double>(c.uploadingInitialDelayInterval());
       }},
      {kUploadMaxBundlesLimit.name, "uploadMaxBundlesLimit", kUploadMaxBundlesLimit.reader,
       kUploadMaxBundlesLimit.defaultValue, kUploadMaxBundlesLimit.minValue,
       kUploadMaxBundlesLimit.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadMaxBundlesLimit()); }},
      {kUploadMaxEventsPerBundle.name, "uploadMaxEventsPerBundle", kUploadMaxEventsPerBundle.reader,
       kUploadMaxEventsPerBundle.defaultValue, kUploadMaxEventsPerBundle.minValue,
       kUploadMaxEventsPerBundle.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadMaxEventsPerBundle()); }},
      {kUploadMaxSizeLimitBytes.name, "uploadMaxSizeLimitBytes", kUploadMaxSizeLimitBytes.reader,
       kUploadMaxSizeLimitBytes.defaultValue, kUploadMaxSizeLimitBytes.minValue,
       kUploadMaxSizeLimitBytes.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadMaxSizeLimitBytes()); }},
      {kUploadingRetryCount.name, "uploadingRetryCount", kUploadingRetryCount.reader,
       kUploadingRetryCount.defaultValue, kUploadingRetryCount.minValue,
       kUploadingRetryCount.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadingRetryCount()); }},
      {kUploadingRetryInterval.name, "uploadingRetryInterval", kUploadingRetryInterval.reader,
       kUploadingRetryInterval.defaultValue, kUploadingRetryInterval.minValue,
       kUploadingRetryInterval.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadingRetryInterval()); }},
      {kMaxBundlesCreatedPerIteration.name, "maxBundlesCreatedPerIteration",
       kMaxBundlesCreatedPerIteration.reader, kMaxBundlesCreatedPerIteration.defaultValue,
       kMaxBundlesCreatedPerIteration.minValue, kMaxBundlesCreatedPerIteration.maxValue,
       [](const APMRemoteConfig& c) {
         // The count getter's int64_t result is cast to double like the others. Every bound in
         // this list stays far below 2^53, so values within the bounds convert exactly.
         return static_cast<double>(c.maxBundlesCreatedPerIteration());
       }},
      {kMaxRealtimeEventCountPerDay.name, "maxRealtimeEventCountPerDay",
       kMaxRealtimeEventCountPerDay.reader, kMaxRealtimeEventCountPerDay.defaultValue,
       kMaxRealtimeEventCountPerDay.minValue, kMaxRealtimeEventCountPerDay.maxValue,
       [](const APMRemoteConfig& c) {
         // The int32_t result widens to double without loss.
         return static_cast<double>(c.maxRealtimeEventCountPerDay());
       }},
      {kUploadingDebugModeInterval.name, "uploadingDebugModeInterval",
       kUploadingDebugModeInterval.reader, kUploadingDebugModeInterval.defaultValue,
       kUploadingDebugModeInterval.minValue, kUploadingDebugModeInterval.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.uploadingDebugModeInterval());
       }},
      {kUploadingRealTimeInterval.name, "uploadingRealTimeInterval",
       kUploadingRealTimeInterval.reader, kUploadingRealTimeInterval.defaultValue,
       kUploadingRealTimeInterval.minValue, kUploadingRealTimeInterval.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadingRealTimeInterval()); }},
      {kBlocklistInternal.name, "blocklistInternal", kBlocklistInternal.reader,
       kBlocklistInternal.defaultValue, kBlocklistInternal.minValue, kBlocklistInternal.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.blocklistInternal()); }},
      {kBlocklistPublic.name, "blocklistPublic", kBlocklistPublic.reader,
       kBlocklistPublic.defaultValue, kBlocklistPublic.minValue, kBlocklistPublic.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.blocklistPublic()); }},
      {kIsEventSamplingEnabled.name, "isEventSamplingEnabled", kIsEventSamplingEnabled.reader,
       kIsEventSamplingEnabled.defaultValue, kIsEventSamplingEnabled.minValue,
       kIsEventSamplingEnabled.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.isEventSamplingEnabled()); }},
      {kAnalyticsAccountTimeZoneOffsetMinutes.name, "analyticsAccountTimeZoneOffsetMinutes",
       kAnalyticsAccountTimeZoneOffsetMinutes.reader,
       kAnalyticsAccountTimeZoneOffsetMinutes.defaultValue,
       kAnalyticsAccountTimeZoneOffsetMinutes.minValue,
       kAnalyticsAccountTimeZoneOffsetMinutes.maxValue,
       [](const APMRemoteConfig& c) {
         // This entry's default of 0 sits in the middle of its bounds, -900 to 900, and the cast
         // keeps the sign.
         return static_cast<double>(c.analyticsAccountTimeZoneOffsetMinutes());
       }},
      {kChecksumEnabled.name, "checksumEnabled", kChecksumEnabled.reader,
       kChecksumEnabled.defaultValue, kChecksumEnabled.minValue, kChecksumEnabled.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.checksumEnabled()); }},
      {kAppInBackgroundParameterEnabled.name, "appInBackgroundParameterEnabled",
       kAppInBackgroundParameterEnabled.reader, kAppInBackgroundParameterEnabled.defaultValue,
       kAppInBackgroundParameterEnabled.minValue, kAppInBackgroundParameterEnabled.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.appInBackgroundParameterEnabled());
       }},
      {kMaxItemScopedCustomParameters.name, "maxItemScopedCustomParameters",
       kMaxItemScopedCustomParameters.reader, kMaxItemScopedCustomParameters.defaultValue,
       kMaxItemScopedCustomParameters.minValue, kMaxItemScopedCustomParameters.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.maxItemScopedCustomParameters());
       }},
      {kMaxPublicEventParameterValueLength.name, "maxPublicEventParameterValueLength",
       kMaxPublicEventParameterValueLength.reader, kMaxPublicEventParameterValueLength.defaultValue,
       kMaxPublicEventParameterValueLength.minValue, kMaxPublicEventParameterValueLength.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.maxPublicEventParameterValueLength());
       }},
      {kMaxRealtimeDCUEventCountPerDay.name, "maxRealtimeDCUEventCountPerDay",
       kMaxRealtimeDCUEventCountPerDay.reader, kMaxRealtimeDCUEventCountPerDay.defaultValue,
       kMaxRealtimeDCUEventCountPerDay.minValue, kMaxRealtimeDCUEventCountPerDay.maxValue,
       [](const APMRemoteConfig& c) {
         // Returns the daily cap as a double, 1 by default.
         return static_cast<double>(c.maxRealtimeDCUEventCountPerDay());
       }},
      {kMaxPSMStartCount.name, "maxPSMStartCount", kMaxPSMStartCount.reader,
       kMaxPSMStartCount.defaultValue, kMaxPSMStartCount.minValue, kMaxPSMStartCount.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxPSMStartCount()); }},
      {kMaxPSMRetryCount.name, "maxPSMRetryCount", kMaxPSMRetryCount.reader,
       kMaxPSMRetryCount.defaultValue, kMaxPSMRetryCount.minValue, kMaxPSMRetryCount.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxPSMRetryCount()); }},
      {kPSMRetryInterval.name, "PSMRetryInterval", kPSMRetryInterval.reader,
       kPSMRetryInterval.defaultValue, kPSMRetryInterval.minValue, kPSMRetryInterval.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.PSMRetryInterval()); }},
      {kHashPrefixBitLengthEmail.name, "hashPrefixBitLengthEmail", kHashPrefixBitLengthEmail.reader,
       kHashPrefixBitLengthEmail.defaultValue, kHashPrefixBitLengthEmail.minValue,
       kHashPrefixBitLengthEmail.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.hashPrefixBitLengthEmail()); }},
      {kHashPrefixBitLengthPhone.name, "hashPrefixBitLengthPhone", kHashPrefixBitLengthPhone.reader,
       kHashPrefixBitLengthPhone.defaultValue, kHashPrefixBitLengthPhone.minValue,
       kHashPrefixBitLengthPhone.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.hashPrefixBitLengthPhone()); }},
      {kMaxSignInDelayInDays.name, "maxSignInDelayInDays", kMaxSignInDelayInDays.reader,
       kMaxSignInDelayInDays.defaultValue, kMaxSignInDelayInDays.minValue,
       kMaxSignInDelayInDays.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxSignInDelayInDays()); }},
      {kPSMSessionStartEnabled.name, "PSMSessionStartEnabled", kPSMSessionStartEnabled.reader,
       kPSMSessionStartEnabled.defaultValue, kPSMSessionStartEnabled.minValue,
       kPSMSessionStartEnabled.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.PSMSessionStartEnabled()); }},
      {kPSMSessionStartHashPrefixBitLengthEmail.name, "PSMSessionStartHashPrefixBitLengthEmail",
       kPSMSessionStartHashPrefixBitLengthEmail.reader,
       kPSMSessionStartHashPrefixBitLengthEmail.defaultValue,
       kPSMSessionStartHashPrefixBitLengthEmail.minValue,
       kPSMSessionStartHashPrefixBitLengthEmail.maxValue,
       [](const APMRemoteConfig&
              c) { return static_cast<double>(c.PSMSessionStartHashPrefixBitLengthEmail()); }},
      {kPSMSessionStartHashPrefixBitLengthPhone.name, "PSMSessionStartHashPrefixBitLengthPhone",
       kPSMSessionStartHashPrefixBitLengthPhone.reader,
       kPSMSessionStartHashPrefixBitLengthPhone.defaultValue,
       kPSMSessionStartHashPrefixBitLengthPhone.minValue,
       kPSMSessionStartHashPrefixBitLengthPhone.maxValue,
       [](const APMRemoteConfig&
              c) { return static_cast<double>(c.PSMSessionStartHashPrefixBitLengthPhone()); }},
      {kPSMGroupIDEnabled.name, "PSMGroupIDEnabled", kPSMGroupIDEnabled.reader,
       kPSMGroupIDEnabled.defaultValue, kPSMGroupIDEnabled.minValue, kPSMGroupIDEnabled.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.PSMGroupIDEnabled()); }},
      {kPSMGroupIDHashPrefixBitLengthEmail.name, "PSMGroupIDHashPrefixBitLengthEmail",
       kPSMGroupIDHashPrefixBitLengthEmail.reader, kPSMGroupIDHashPrefixBitLengthEmail.defaultValue,
       kPSMGroupIDHashPrefixBitLengthEmail.minValue, kPSMGroupIDHashPrefixBitLengthEmail.maxValue,
       [](const APMRemoteConfig& c) {
         // Calls the getter rather than reading the setting, so the table reflects its result as
         // the getter computes it.
         return static_cast<double>(c.PSMGroupIDHashPrefixBitLengthEmail());
       }},
      {kAdsOnDeviceConversionFeatureEnabled.name, "adsOnDeviceConversionFeatureEnabled",
       kAdsOnDeviceConversionFeatureEnabled.reader,
       kAdsOnDeviceConversionFeatureEnabled.defaultValue,
       kAdsOnDeviceConversionFeatureEnabled.minValue, kAdsOnDeviceConversionFeatureEnabled.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.adsOnDeviceConversionFeatureEnabled());
       }},
      {kIsDeferredDeepLinkEnabled.name, "isDeferredDeepLinkEnabled",
       kIsDeferredDeepLinkEnabled.reader, kIsDeferredDeepLinkEnabled.defaultValue,
       kIsDeferredDeepLinkEnabled.minValue, kIsDeferredDeepLinkEnabled.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.isDeferredDeepLinkEnabled()); }},
      {kMaxDeferredDeepLinkRetryCount.name, "maxDeferredDeepLinkRetryCount",
       kMaxDeferredDeepLinkRetryCount.reader, kMaxDeferredDeepLinkRetryCount.defaultValue,
       kMaxDeferredDeepLinkRetryCount.minValue, kMaxDeferredDeepLinkRetryCount.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.maxDeferredDeepLinkRetryCount());
       }},
      {kAttributionCacheTTLInterval.name, "attributionCacheTTLInterval",
       kAttributionCacheTTLInterval.reader, kAttributionCacheTTLInterval.defaultValue,
       kAttributionCacheTTLInterval.minValue, kAttributionCacheTTLInterval.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.attributionCacheTTLInterval());
       }},
      {kRemoteConfigCacheTimeInterval.name, "remoteConfigCacheTimeInterval",
       kRemoteConfigCacheTimeInterval.reader, kRemoteConfigCacheTimeInterval.defaultValue,
       kRemoteConfigCacheTimeInterval.minValue, kRemoteConfigCacheTimeInterval.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.remoteConfigCacheTimeInterval());
       }},
      {kSessionStitchingTokenFeatureEnabled.name, "sessionStitchingTokenFeatureEnabled",
       kSessionStitchingTokenFeatureEnabled.reader,
       kSessionStitchingTokenFeatureEnabled.defaultValue,
       kSessionStitchingTokenFeatureEnabled.minValue, kSessionStitchingTokenFeatureEnabled.maxValue,
       [](const APMRemoteConfig& c) {
         // Through this lambda the table reports the experiment-aware value, because the getter
         // checks experimentClient_ before the setting.
         return static_cast<double>(c.sessionStitchingTokenFeatureEnabled());
       }},
      {kSKANUpdateConversionValueEnabled.name, "SKANUpdateConversionValueEnabled",
       kSKANUpdateConversionValueEnabled.reader, kSKANUpdateConversionValueEnabled.defaultValue,
       kSKANUpdateConversionValueEnabled.minValue, kSKANUpdateConversionValueEnabled.maxValue,
       [](const APMRemoteConfig& c) {
         // This entry and the other SKAN entries below read plain settings with no experiment or
         // debug override.
         return static_cast<double>(c.SKANUpdateConversionValueEnabled());
       }},
      {kSKANInitialCVFetchDelay.name, "SKANInitialCVFetchDelay", kSKANInitialCVFetchDelay.reader,
       kSKANInitialCVFetchDelay.defaultValue, kSKANInitialCVFetchDelay.minValue,
       kSKANInitialCVFetchDelay.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.SKANInitialCVFetchDelay()); }},
      {kSKANCVFetchRetryInterval.name, "SKANCVFetchRetryInterval", kSKANCVFetchRetryInterval.reader,
       kSKANCVFetchRetryInterval.defaultValue, kSKANCVFetchRetryInterval.minValue,
       kSKANCVFetchRetryInterval.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.SKANCVFetchRetryInterval()); }},
      {kSKANCVFetchRetryLimit.name, "SKANCVFetchRetryLimit", kSKANCVFetchRetryLimit.reader,
       kSKANCVFetchRetryLimit.defaultValue, kSKANCVFetchRetryLimit.minValue,
       kSKANCVFetchRetryLimit.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.SKANCVFetchRetryLimit()); }},
      {kSKANFirstWindowCVFetchDelay.name, "SKANFirstWindowCVFetchDelay",
       kSKANFirstWindowCVFetchDelay.reader, kSKANFirstWindowCVFetchDelay.defaultValue,
       kSKANFirstWindowCVFetchDelay.minValue, kSKANFirstWindowCVFetchDelay.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.SKANFirstWindowCVFetchDelay());
       }},
      {kSKANFirstWindowCVFetchRetryInterval.name, "SKANFirstWindowCVFetchRetryInterval",
       kSKANFirstWindowCVFetchRetryInterval.reader,
       kSKANFirstWindowCVFetchRetryInterval.defaultValue,
       kSKANFirstWindowCVFetchRetryInterval.minValue, kSKANFirstWindowCVFetchRetryInterval.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.SKANFirstWindowCVFetchRetryInterval());
       }},
      {kSKANFirstWindowCVFetchRetryLimit.name, "SKANFirstWindowCVFetchRetryLimit",
       kSKANFirstWindowCVFetchRetryLimit.reader, kSKANFirstWindowCVFetchRetryLimit.defaultValue,
       kSKANFirstWindowCVFetchRetryLimit.minValue, kSKANFirstWindowCVFetchRetryLimit.maxValue,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.SKANFirstWindowCVFetchRetryLimit());
       }},
      {kSKANFirstWindowUploadInterval.name, "SKANFirstWindowUploadInterval",
       kSKANFirstWindowUploadInterval.reader, kSKANFirstWindowUploadInterval.defaultValue,
       kSKANFirstWindowUploadInterval.minValue, kSKANFirstWindowUploadInterval.maxValue,
       [](const APMRemoteConfig& c) {
         // Returns seconds as a double, 1800 by default.
         return static_cast<double>(c.SKANFirstWindowUploadInterval());
       }},
      {kCustomerTypeEnabled.name, "customerTypeEnabled", kCustomerTypeEnabled.reader,
       kCustomerTypeEnabled.defaultValue, kCustomerTypeEnabled.minValue,
       kCustomerTypeEnabled.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.customerTypeEnabled()); }},
      {kSZTMUploadSettingEnabled.name, "SZTMUploadSettingEnabled", kSZTMUploadSettingEnabled.reader,
       kSZTMUploadSettingEnabled.defaultValue, kSZTMUploadSettingEnabled.minValue,
       kSZTMUploadSettingEnabled.maxValue,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.SZTMUploadSettingEnabled()); }},
  };
  // Every call returns the same vector through a const reference, so callers share one table and
  // cannot change it.
  return *table;
}
