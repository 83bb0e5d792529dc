/*
 * Exercises APMRemoteConfig, which turns a server-sent measurement configuration into bounded
 * setting getters, per-event answers, consent maps, upload URLs and an event-editing runtime, and
 * stores it so a later instance reads it back. Messages are built with small helpers over the
 * APMPB message setters and applied by parsing in place, by updating through the database, or by
 * swapping in a configuration parsed beforehand. Settings are checked against a table written out
 * independently here, so a drift between the code's table and the documented defaults and bounds
 * fails the first test. Global state the instances read (service endpoints, measurement state, the
 * event-editing factory, the main bundle) is set per test and cleared by the fixture's destructor.
 * The experiments fixture adds a running task manager so that fetched snapshots can be announced,
 * activated and reset.
 */
#include "measurement/storage/remote_config.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/foundation/event_editing_placeholder.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/foundation/bundle_info.h"
#include "testing/temp_dir.h"

namespace {

using platform::Value;
using storage_test::RawDatabase;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Reader = APMRemoteConfig::SettingReader;

// Matches the app ID the fixture's make() passes, so stored configurations carrying it are
// accepted; tests that want a foreign or malformed ID pass their own.
constexpr char kAppID[] = "1:1234:ios:abcd";

// The settings as the configuration service documents them: name, reader, default, minimum and
// maximum (seconds for intervals). Written out here independently of the code's own table.
struct DocumentedSetting {
  const char* name;
  Reader reader;
  double defaultValue;
  double minValue;
  double maxValue;
};

// Each minimum and maximum is inclusive: the first test expects both bounds to be served as sent
// and one server unit past either bound to fall back to the default, e.g. for
// measurement.upload.interval "15000" gives 15, "86400000" gives 86400, while "14999" and
// "86400001" give 3600.
const DocumentedSetting kDocumentedSettings[] = {
    {"measurement.upload.backoff_period", Reader::kInterval, 43200, 3600, 604800},
    {"measurement.audience.max_count", Reader::kInt, 100, 0, 500},
    {"measurement.audience.filter_max_count_per_audience", Reader::kInt, 10, 0, 100},
    {"measurement.audience.filter_result_max_count", Reader::kInt, 200, 0, 2000},
    {"measurement.audience.parameter_max_count_filter", Reader::kInt, 25, 0, 250},
    {"measurement.upload.stale_data_deletion_interval", Reader::kInterval, 86400, 3600, 604800},
    {"measurement.upload.max_queue_time", Reader::kInterval, 2419200, 604800, 7862400},
    {"measurement.ad_id_cache_time", Reader::kInterval, 1, 0, 86400},
    {"measurement.attmas_gate", Reader::kBool, 0, 0, 1},
    {"measurement.monitoring.sample_period_millis", Reader::kInterval, 86400, 0, 604800},
    {"measurement.network.background_session_enabled", Reader::kBool, 0, 0, 1},
    {"measurement.network.network_timeout", Reader::kInterval, 60, 30, 3600},
    {"measurement.session.default_timeout_interval", Reader::kInterval, 1800, 0, 86400},
    {"measurement.session.event_user_engagement_interval", Reader::kInterval, 3600, 0, 86400},
    {"measurement.collection.efficient_engagement_reporting_enabled", Reader::kBool, 0, 0, 1},
    {"measurement.collection.redundant_engagement_removal_enabled", Reader::kBool, 0, 0, 1},
    {"measurement.upload.max_conversions_per_day", Reader::kInt, 10000, 0, 1000000},
    {"measurement.upload.max_events_per_day", Reader::kInt, 100000, 0, 1000000},
    {"measurement.upload.max_public_events_per_day", Reader::kInt, 50000, 0, 1000000},
    {"measurement.upload.max_error_events_per_day", Reader::kInt, 1000, 0, 1000000},
    {"measurement.lifetimevalue.max_currency_tracked", Reader::kInt, 4, 1, 100},
    {"measurement.upload.max_public_user_properties", Reader::kInt, 100, 25, 100},
    {"measurement.upload.max_event_name_cardinality", Reader::kInt, 2000, 500, 2000},
    {"measurement.upload.max_public_event_params", Reader::kInt, 100, 25, 100},
    {"measurement.store.max_stored_events_per_app", Reader::kInt, 100000, 0, 1000000},
    {"measurement.upload.interval", Reader::kInterval, 3600, 15, 86400},
    {"measurement.upload.initial_upload_delay_time", Reader::kInterval, 15, 1, 86400},
    {"measurement.upload.max_bundles", Reader::kInt64, 100, 1, 10000},
    {"measurement.upload.max_events_per_bundle", Reader::kInt64, 1000, 1, 1000000},
    {"measurement.upload.max_batch_size", Reader::kInt64, 65536, 0, 10485760},
    {"measurement.upload.retry_count", Reader::kInt, 6, 1, 24},
    {"measurement.upload.retry_time", Reader::kInterval, 1800, 60, 86400},
    {"measurement.upload.max_bundles_created_per_iteration", Reader::kCount, 100, 1, 10000},
    {"measurement.upload.max_realtime_events_per_day", Reader::kInt, 10, 0, 10},
    {"measurement.upload.debug_upload_interval", Reader::kInterval, 1, 1, 15},
    {"measurement.upload.realtime_upload_interval", Reader::kInterval, 10, 10, 15},
    {"measurement.upload.blacklist_internal", Reader::kBool, 0, 0, 1},
    {"measurement.upload.blacklist_public", Reader::kBool, 0, 0, 1},
    {"measurement.event_sampling_enabled", Reader::kBool, 0, 0, 1},
    {"measurement.account.time_zone_offset_minutes", Reader::kInt, 0, -900, 900},
    {"measurement.quality.checksum", Reader::kBool, 0, 0, 1},
    {"measurement.lifecycle.app_in_background_parameter", Reader::kBool, 1, 0, 1},
    {"measurement.upload.max_item_scoped_custom_parameters", Reader::kInt, 27, 10, 35},
    {"measurement.upload.max_event_parameter_value_length", Reader::kInt, 500, 100, 500},
    {"measurement.dma.dcu_event_max_realtime_daily_count", Reader::kInt, 1, 0, 10},
    {"measurement.psm_start_count", Reader::kInt, 3, 0, 10},
    {"measurement.psm_retry_count", Reader::kInt, 5, 0, 10},
    {"measurement.psm_retry_interval", Reader::kInterval, 300, 30, 1800},
    {"measurement.psm_prefix_email", Reader::kInt, 14, 6, 20},
    {"measurement.psm_prefix_phone", Reader::kInt, 11, 6, 18},
    {"measurement.psm_signin_delay", Reader::kInt, 60, 7, 90},
    {"measurement.psm_session_start_enabled", Reader::kBool, 1, 0, 1},
    {"measurement.psm_session_prefix_email", Reader::kInt, 13, 6, 20},
    {"measurement.psm_session_prefix_phone", Reader::kInt, 11, 6, 18},
    {"measurement.psm_group_id_enabled", Reader::kBool, 1, 0, 1},
    {"measurement.psm_group_id_prefix_email", Reader::kInt, 22, 6, 30},
    {"measurement.odm2_enabled", Reader::kBool, 0, 0, 1},
    {"measurement.ddl.enabled", Reader::kBool, 1, 0, 1},
    {"measurement.ddl.retry_count", Reader::kInt, 5, 0, 10},
    {"measurement.attribution.cache.ttl", Reader::kInterval, 604800, 86400, 2592000},
    {"measurement.config.cache_time", Reader::kInterval, 3600, 60, 86400},
    {"measurement.session_stitching_token_enabled", Reader::kBool, 0, 0, 1},
    {"measurement.skan.update_conversion_value_enabled", Reader::kBool, 0, 0, 1},
    {"measurement.skan.initial_cv_fetch_delay_sec", Reader::kInterval, 120, 30, 3600},
    {"measurement.skan.cv_fetch_retry_interval_sec", Reader::kInterval, 120, 30, 3600},
    {"measurement.skan.cv_fetch_retry_limit", Reader::kInt, 4, 1, 10},
    {"measurement.skan.first_window.initial_cv_fetch_delay_sec", Reader::kInterval, 20, 1, 3600},
    {"measurement.skan.first_window.cv_fetch_retry_interval_sec", Reader::kInterval, 120, 30, 3600},
    {"measurement.skan.first_window.cv_fetch_retry_limit", Reader::kInt, 4, 1, 10},
    {"measurement.skan.first_window.upload_interval_sec", Reader::kInterval, 1800, 15, 86400},
    {"measurement.customer_type_enabled", Reader::kBool, 1, 0, 1},
    {"measurement.sztm_upload_enabled", Reader::kBool, 1, 0, 1},
};

// Renders a bound as the server would send it, so the first test can build in-range and
// out-of-range texts from the table's numbers.
std::string numberText(double value) {
  // Integral values are written as a plain integer, e.g. 604800 * 1000 becomes "604800000"; the
  // double form from StrCat can switch to exponent notation for large values, and exponent text
  // such as "1e3" is refused by the readers and would give the default instead of the bound.
  if (value == std::floor(value)) return absl::StrCat(static_cast<int64_t>(value));
  return absl::StrCat(value);
}

// Builds one name/value setting; the value is always text, and the readers parse it, so malformed
// numbers can be sent on purpose.
APMPBSetting setting(std::string_view name, std::string_view value) {
  APMPBSetting s;
  APMPBMessageSetString(s, APMPBSetting::kName, name);
  APMPBMessageSetString(s, APMPBSetting::kValue, value);
  return s;
}

// Wraps settings in a measurement configuration carrying kAppID by default; passing another app ID
// produces a message the instance refuses to update from.
APMPBMeasurementConfig configWith(const std::vector<APMPBSetting>& settings,
                                  std::string_view appID = kAppID) {
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, appID);
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings, settings);
  return config;
}

// Each optional field is set only when given, so a test can tell an unset flag or rate from one
// explicitly set to false or 0, as eventHasSamplingRate does.
APMPBEventConfig eventConfig(std::string_view name, std::optional<bool> blocklisted,
                             std::optional<bool> conversion, std::optional<int32_t> rate) {
  APMPBEventConfig c;
  APMPBMessageSetString(c, APMPBEventConfig::kName, name);
  if (blocklisted) APMPBMessageSetBool(c, APMPBEventConfig::kBlocklisted, *blocklisted);
  if (conversion) APMPBMessageSetBool(c, APMPBEventConfig::kCustomConversion, *conversion);
  if (rate) APMPBMessageSetInt32(c, APMPBEventConfig::kSamplingRate, *rate);
  return c;
}

// Pairs are (consent type, consent value) for defaults and regional enforced defaults, and (type,
// optional source type) for delegations; the expected maps in the storage test show how these
// numbers come back as names, e.g. the regional pair {1, 2} is read back as ad_storage mapped to
// denied.
APMPBConsentConfig consentConfig(
    std::optional<bool> dma, const std::vector<std::pair<int32_t, int32_t>>& defaults,
    const std::vector<std::pair<int32_t, std::optional<int32_t>>>& delegations,
    const std::vector<std::string>& services,
    const std::vector<std::pair<int32_t, int32_t>>& regional) {
  APMPBConsentConfig c;
  if (dma) APMPBMessageSetBool(c, APMPBConsentConfig::kIsDmaRegion, *dma);
  // The same conversion serves both the ordinary and the enforced defaults, so the two lists are
  // encoded identically.
  auto entries = [](const std::vector<std::pair<int32_t, int32_t>>& pairs) {
    std::vector<APMPBConsentDefaultEntry> out;
    for (const auto& [type, mode] : pairs) {
      APMPBConsentDefaultEntry e;
      APMPBMessageSetInt32(e, APMPBConsentDefaultEntry::kConsentType, type);
      APMPBMessageSetInt32(e, APMPBConsentDefaultEntry::kConsentValue, mode);
      out.push_back(e);
    }
    return out;
  };
  APMPBMessageSetArray(c, APMPBConsentConfig::kDefaults, entries(defaults));
  APMPBMessageSetArray(c, APMPBConsentConfig::kEnforcedDefaults, entries(regional));
  std::vector<APMPBConsentDelegationEntry> delegationEntries;
  for (const auto& [type, source] : delegations) {
    APMPBConsentDelegationEntry e;
    APMPBMessageSetInt32(e, APMPBConsentDelegationEntry::kConsentType, type);
    // A delegation without a source leaves the field unset; the storage test expects such an entry
    // to come back with an empty source name.
    if (source) APMPBMessageSetInt32(e, APMPBConsentDelegationEntry::kSourceConsentType, *source);
    delegationEntries.push_back(e);
  }
  APMPBMessageSetArray(c, APMPBConsentConfig::kDelegations, delegationEntries);
  // Duplicate names are added as given; the storage test sends "svc" twice and expects the set to
  // hold it once.
  std::vector<APMPBCorePlatformServiceEntry> serviceEntries;
  for (const std::string& name : services) {
    APMPBCorePlatformServiceEntry e;
    APMPBMessageSetString(e, APMPBCorePlatformServiceEntry::kName, name);
    serviceEntries.push_back(e);
  }
  APMPBMessageSetArray(c, APMPBConsentConfig::kCorePlatformServices, serviceEntries);
  return c;
}

APMPBDataControl dataControl(std::string_view name) {
  APMPBDataControl c;
  APMPBMessageSetString(c, APMPBDataControl::kName, name);
  return c;
}

// An empty string leaves its field unset rather than setting it empty, which lets tests
// distinguish an absent URL or server info from one that is present.
APMPBSztmSetting sztm(std::string_view url, std::string_view info, std::string_view authorizedURL,
                      std::optional<int32_t> percentage) {
  APMPBSztmSetting s;
  if (!url.empty()) APMPBMessageSetString(s, APMPBSztmSetting::kUploadUrl, url);
  if (!info.empty()) APMPBMessageSetString(s, APMPBSztmSetting::kServerInfo, info);
  if (!authorizedURL.empty()) {
    APMPBMessageSetString(s, APMPBSztmSetting::kTrackingAuthorizedUploadUrl, authorizedURL);
  }
  if (percentage) APMPBMessageSetInt32(s, APMPBSztmSetting::kRolloutPercentage, *percentage);
  return s;
}

// Each test gets a fresh database from storage_test::DatabaseTest, which also supplies database_,
// persistedConfig_, runtime_, now(), advance() and databasePath() used below.
class RemoteConfigTest : public storage_test::DatabaseTest {
 protected:
  // Clears the placeholder's "not available" log flag so a test can check it was logged during
  // that test, and points every service endpoint at one host so expected URLs are fixed.
  RemoteConfigTest() {
    APMPPlaceholderEventEditing::resetLoggedNotAvailableForTesting();
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt("https://measure.example"));
  }
  // Undoes every global a test may have set (endpoints, shared measurement state, the editing
  // factory, the main bundle), so a failing program factory or a preview header never leaks into
  // the next test.
  ~RemoteConfigTest() override {
    APMServiceEndpoints::setCurrent(std::nullopt);
    APMMeasurementState::shared().reset();
    APMPEventEditing::setFactory(nullptr);
    platform::BundleInfo::setMain(std::nullopt);
  }

  // Passing a message makes the new instance take it as received; without one it reads whatever
  // was stored for kAppID, which is how the tests simulate the next start.
  std::shared_ptr<APMRemoteConfig> make(std::optional<APMPBMeasurementConfig> config = std::nullopt,
                                        int64_t consentStatus = -1) {
    // The consent status is captured by value and returned on every call; -1 is the default, and
    // tests pass 3 or 2 to see how the upload URLs change with it. No experiment manager is given,
    // so these instances have no experiment client.
    return APMRemoteConfig::initWithAppID(
        kAppID, database_, std::move(config), persistedConfig_, nullptr,
        APMRemoteConfig::Environment{
            .appDataConsentStatus = [consentStatus] { return consentStatus; }});
  }

  // Records what the code under test logs, so tests can assert on log codes, their count, level
  // and contexts.
  APMScopedMonitor monitor_;
};

// Checks that the set of setting names in the code's table equals the documented set exactly, then
// drives every setting through unset, unparsable, exponent, both bounds and just past both bounds.
TEST_F(RemoteConfigTest, EverySettingHasItsDefaultBoundsAndFallback) {
  std::shared_ptr<APMRemoteConfig> config = make();
  std::set<std::string> documented;
  for (const DocumentedSetting& d : kDocumentedSettings) documented.insert(d.name);
  std::set<std::string> served;
  // Comparing whole sets fails on a setting added on either side without the other, not only on a
  // mismatched value.
  for (const auto& info : APMRemoteConfig::settingTable()) served.insert(std::string(info.name));
  EXPECT_EQ(served, documented);

  for (const DocumentedSetting& d : kDocumentedSettings) {
    const APMRemoteConfig::SettingInfo* info = nullptr;
    // A linear search by name; a name listed twice in the code's table would leave the last match
    // in info.
    for (const auto& candidate : APMRemoteConfig::settingTable()) {
      if (candidate.name == d.name) info = &candidate;
    }
    ASSERT_NE(info, nullptr) << d.name;
    // The getter name is in the trace so a failure names the accessor as well as the setting.
    SCOPED_TRACE(absl::StrCat(d.name, " (", std::string(info->getter), ")"));
    EXPECT_EQ(info->reader, d.reader);
    // The server's unit: milliseconds for intervals (and the count read like one).
    bool milliseconds = d.reader == Reader::kInterval || d.reader == Reader::kCount;
    // Intervals and the count reader take milliseconds from the server but answer in seconds, so
    // bounds are multiplied by 1000 before being written, e.g. a 3600-second minimum is sent as
    // "3600000".
    double scale = milliseconds ? 1000 : 1;
    // Every out-of-range or unparsable text gives the default, not the nearest bound; an empty
    // text means the setting is omitted from the message altogether.
    std::vector<std::pair<std::string, double>> cases = {
        {"", d.defaultValue},  // not sent
        {"no number", d.defaultValue},
        {"1e3", d.defaultValue},
        {numberText(d.minValue * scale), d.minValue},
        {numberText(d.maxValue * scale), d.maxValue},
        {numberText(d.minValue * scale - 1), d.defaultValue},
        {numberText(d.maxValue * scale + 1), d.defaultValue},
    };
    for (const auto& [text, expected] : cases) {
      // Each case parses a whole new configuration, so a value from the previous case cannot
      // survive into this one.
      config->parseRemoteConfigFromMeasurementConfig(
          text.empty() ? configWith({}) : configWith({setting(d.name, text)}));
      // The second read checks that the cached number gives the same answer as the first parse of
      // the text.
      EXPECT_DOUBLE_EQ(info->read(*config), expected) << "text \"" << text << "\"";
      // The answer is cached as a number and stays the same.
      EXPECT_DOUBLE_EQ(info->read(*config), expected) << "text \"" << text << "\", read again";
    }
  }
}

// Worked examples for each reader, each applied through a fresh parse of one setting and read back
// through its public getter.
TEST_F(RemoteConfigTest, DocumentedExamplesOfTheReaders) {
  std::shared_ptr<APMRemoteConfig> config = make();
  struct Case {
    const char* name;
    const char* text;
    double (*read)(const APMRemoteConfig&);
    double expected;
  };
  // "60000" ms gives 60 s; "5000" gives 5 s, below the 15 s minimum, so 3600; "1500900.9" gives
  // 1500.9, so the fractional millisecond is dropped before dividing; " 42 " is trimmed to 42;
  // "1,000" does not parse and gives 100; "10.7" as an int gives 10; the count "2500" is divided
  // by 1000 and truncated to 2; "-901" is below -900 and gives 0; "150" exceeds 100 and gives the
  // default, which is also 100.
  const Case cases[] = {
      {"measurement.upload.interval", "60000",
       [](const APMRemoteConfig& c) { return c.uploadingInterval(); }, 60},
      {"measurement.upload.interval", "5000",
       [](const APMRemoteConfig& c) { return c.uploadingInterval(); }, 3600},
      {"measurement.upload.retry_time", "1500900.9",
       [](const APMRemoteConfig& c) { return c.uploadingRetryInterval(); }, 1500.9},
      {"measurement.upload.max_public_user_properties", "150",
       [](const APMRemoteConfig& c) { return double(c.maxPublicUserProperties()); }, 100},
      {"measurement.account.time_zone_offset_minutes", "-900",
       [](const APMRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); },
       -900},
      {"measurement.account.time_zone_offset_minutes", "-901",
       [](const APMRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); },
       0},
      {"measurement.audience.max_count", " 42 ",
       [](const APMRemoteConfig& c) { return double(c.maxAudienceCount()); }, 42},
      {"measurement.audience.max_count", "1,000",
       [](const APMRemoteConfig& c) { return double(c.maxAudienceCount()); }, 100},
      {"measurement.audience.max_count", "10.7",
       [](const APMRemoteConfig& c) { return double(c.maxAudienceCount()); }, 10},
      {"measurement.upload.max_bundles_created_per_iteration", "2500",
       [](const APMRemoteConfig& c) { return double(c.maxBundlesCreatedPerIteration()); }, 2},
      {"measurement.quality.checksum", "1",
       [](const APMRemoteConfig& c) { return double(c.checksumEnabled()); }, 1},
      {"measurement.lifecycle.app_in_background_parameter", "2",
       [](const APMRemoteConfig& c) { return double(c.appInBackgroundParameterEnabled()); }, 1},
  };
  // The same instance is reused across cases, relying on each parse replacing the values of the
  // previous one.
  for (const Case& c : cases) {
    config->parseRemoteConfigFromMeasurementConfig(configWith({setting(c.name, c.text)}));
    EXPECT_DOUBLE_EQ(c.read(*config), c.expected) << c.name << " = \"" << c.text << "\"";
  }
}

// A getter's answer is kept between questions, and read again after every change of the values:
// a configuration without the setting, a value cached on its own, a reset.
TEST_F(RemoteConfigTest, AKeptAnswerIsReadAgainAfterEveryChangeOfTheValues) {
  // Walks one setting through each event that must drop a kept answer: a repeated read, a
  // configuration that no longer carries it, a value cached directly, and a reset.
  std::shared_ptr<APMRemoteConfig> config = make();
  config->parseRemoteConfigFromMeasurementConfig(
      configWith({setting("measurement.upload.interval", "60000")}));
  EXPECT_DOUBLE_EQ(config->uploadingInterval(), 60);
  EXPECT_DOUBLE_EQ(config->uploadingInterval(), 60);
  config->parseRemoteConfigFromMeasurementConfig(configWith({}));
  // The new configuration omits the setting, so the kept 60 must be discarded and the 3600 default
  // served.
  EXPECT_DOUBLE_EQ(config->uploadingInterval(), 3600);
  // A directly cached value is still text in milliseconds and goes through the same conversion, so
  // "120000" reads as 120.
  config->cacheValue(Value("120000"), "measurement.upload.interval");
  EXPECT_DOUBLE_EQ(config->uploadingInterval(), 120);
  config->reset();
  EXPECT_DOUBLE_EQ(config->uploadingInterval(), 3600);
}

// Covers the low-level readers' refusals and their log codes, plus the number parser's choice
// between integer and double results.
TEST_F(RemoteConfigTest, TheReadersRefuseEmptyKeysAndValues) {
  std::shared_ptr<APMRemoteConfig> config = make();
  // An empty key is refused before any lookup and logs 29020.
  EXPECT_EQ(config->numberFromCacheWithKey("", Value(1), std::nullopt, std::nullopt), std::nullopt);
  EXPECT_TRUE(monitor_.logged(29020));
  // An empty value and an empty key each log 29019, hence the count of two.
  EXPECT_EQ(config->cacheValue(Value(), "k"), std::nullopt);
  EXPECT_EQ(config->cacheValue(Value("v"), ""), std::nullopt);
  EXPECT_EQ(monitor_.count(29019), 2u);
  // Only string values are parsed; an int64 passed in is refused and logs 29018.
  EXPECT_EQ(config->numberFromString(Value(int64_t{4})), std::nullopt);
  EXPECT_TRUE(monitor_.logged(29018));
  // Integer text gives an int64 value and fractional text a double, e.g. "12" becomes 12 while
  // "-0.5" stays -0.5.
  EXPECT_EQ(config->numberFromString(Value("12")), Value(int64_t{12}));
  EXPECT_EQ(config->numberFromString(Value("-0.5")), Value(-0.5));
  // Twenty nines do not fit in int64, so the parser answers with the double 1e20 instead of
  // failing.
  EXPECT_EQ(config->numberFromString(Value("99999999999999999999")), Value(1e20));
  // A key absent from the setting table and from the cache gives the caller's fallback unchanged.
  EXPECT_EQ(config->int64ValueFromCacheWithKey("unbounded", 3), 3);
}

// Builds one message that touches settings, version, upload subdomain, event configs, data
// controls, consent and membership fields, then checks the same answers both from the received
// message and from a fresh instance reading the stored copy.
TEST_F(RemoteConfigTest, AConfigurationIsStoredAppliedAndReadBackAtTheNextStart) {
  APMPBMeasurementConfig message = configWith({
      setting("measurement.upload.interval", "60000"),
      setting("measurement.upload.max_public_user_properties", "150"),
      setting("measurement.upload.max_event_parameter_value_length", "200"),
      setting("measurement.psm_prefix_email", "19"),
      setting("measurement.upload.blacklist_public", "1"),
  });
  // The version is read back as 7 in both passes, so it is stored alongside the settings.
  APMPBMessageSetInt64(message, APMPBMeasurementConfig::kVersion, 7);
  APMPBMessageSetString(message, APMPBMeasurementConfig::kUploadSubdomain, "region-eu");
  // The third entry has an empty name and must be dropped rather than stored under "".
  APMPBMessageSetArray(
      message, APMPBMeasurementConfig::kEventConfig,
      std::vector<APMPBEventConfig>{eventConfig("in_app_purchase", std::nullopt, true, 10),
                                    eventConfig("custom_event", true, std::nullopt, std::nullopt),
                                    eventConfig("", true, true, 3)});
  // The nameless data control in the middle is skipped; the two named ones keep their order.
  APMPBMessageSetArray(message, APMPBMeasurementConfig::kDataControls,
                       std::vector<APMPBDataControl>{dataControl("user_id"), APMPBDataControl(),
                                                     dataControl("device_model")});
  APMPBMessageSetMessage(
      message, APMPBMeasurementConfig::kConsentConfig,
      consentConfig(false, {{1, 1}, {2, 2}, {5, 1}, {3, 0}}, {{4, 3}, {2, std::nullopt}},
                    {"svc", "svc", "other"}, {{1, 2}}));
  APMPBPsmSetting psm;
  APMPBMessageSetInt32(psm, APMPBPsmSetting::kHashPrefixBitLengthEmail, 40);
  // A negative phone length is not used; the expected 11 is the setting's default, since no phone
  // setting is sent.
  APMPBMessageSetInt32(psm, APMPBPsmSetting::kHashPrefixBitLengthPhone, -3);
  APMPBMessageSetMessage(message, APMPBMeasurementConfig::kPsmSetting, psm);

  // The first pass stores the configuration as it is received; the second creates an instance
  // without a message, which must find the stored copy in the database.
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "read back" : "as received");
    std::shared_ptr<APMRemoteConfig> config =
        restarted ? make() : make(std::optional<APMPBMeasurementConfig>(message));
    EXPECT_EQ(config->version(), 7);
    EXPECT_EQ(config->uploadingInterval(), 60);
    // 150 is above the maximum of 100, so the default of 100 is served, not a clamp to the bound.
    EXPECT_EQ(config->maxPublicUserProperties(), 100);
    EXPECT_EQ(config->maxPublicEventParameterValueLength(), 200);
    // No setting sends this length; 256 is what the instance answers without one.
    EXPECT_EQ(config->maxInternalEventParameterValueLength(), 256);
    // Membership settings: served as sent (40 is above the maximum), but never negative; the
    // setting's own text is replaced by the message's number.
    EXPECT_EQ(config->hashPrefixBitLengthEmail(), 40);
    // The email field's 40 replaces the sent "19" even though it exceeds the setting's maximum of
    // 20.
    EXPECT_EQ(config->hashPrefixBitLengthPhone(), 11);
    // The membership message has no sign-in delay field here, so the setting's default of 60
    // stays.
    EXPECT_EQ(config->maxSignInDelayInDays(), 60);
    // Per-event settings, filed under the internal name of a public event.
    EXPECT_TRUE(config->eventConfigWithName("_iap").has_value());
    EXPECT_FALSE(config->eventConfigWithName("in_app_purchase").has_value());
    EXPECT_TRUE(config->isEventCustomConversion("_iap"));
    EXPECT_EQ(config->samplingRateForEvent("_iap"), 10);
    EXPECT_TRUE(config->isEventBlocklisted("custom_event"));
    // With measurement.upload.blacklist_public set to "1", an unlisted name without a leading
    // underscore is blocklisted, while "_internal" is not, since blacklist_internal is unset.
    EXPECT_TRUE(config->isEventBlocklisted("other_public"));
    EXPECT_FALSE(config->isEventBlocklisted("_internal"));
    EXPECT_THAT(config->dataControls(), ElementsAre("user_id", "device_model"));
    EXPECT_FALSE(config->isDMARegion());
    // The map is ordered by name, so entries do not appear in the order sent; a consent value of 0
    // comes back as an empty string.
    EXPECT_EQ(config->consentDefaults(),
              (std::map<std::string, std::string>{{"", "granted"},
                                                  {"ad_storage", "granted"},
                                                  {"ad_user_data", ""},
                                                  {"analytics_storage", "denied"}}));
    EXPECT_EQ(config->consentDelegations(),
              (std::map<std::string, std::string>{{"ad_personalization", "ad_user_data"},
                                                  {"analytics_storage", ""}}));
    // The duplicated "svc" appears once, and the set orders the names.
    EXPECT_EQ(config->corePlatformServices(), (std::set<std::string>{"other", "svc"}));
    EXPECT_EQ(config->regionalDefaults(),
              (std::map<std::string, std::string>{{"ad_storage", "denied"}}));
    // The accepted subdomain "region-eu" is put in front of the endpoint host.
    EXPECT_EQ(config->uploadURL()->string(), "https://region-eu.measure.example/a");
  }
  // Both codes are expected over the two passes; the test does not tie either to one pass.
  EXPECT_TRUE(monitor_.logged(29013));
  EXPECT_TRUE(monitor_.logged(29014));
}

// Checks how sampling rates, flags and empty names in event configurations become per-event
// answers.
TEST_F(RemoteConfigTest, PerEventAnswersFollowTheEventConfiguration) {
  std::shared_ptr<APMRemoteConfig> config = make();
  APMPBMeasurementConfig message = configWith({});
  std::vector<APMPBEventConfig> events;
  // Includes rates at and just past both ends of the accepted range, and non-positive ones.
  const std::pair<const char*, int32_t> rates[] = {
      {"r1", 1}, {"r0", 0}, {"rneg", -5}, {"r65536", 65536}, {"r10", 10}, {"r65535", 65535}};
  for (const auto& [name, rate] : rates) {
    events.push_back(eventConfig(name, std::nullopt, std::nullopt, rate));
  }
  // An event configuration with both flags explicitly false and no rate.
  events.push_back(eventConfig("plain", false, false, std::nullopt));
  APMPBMessageSetArray(message, APMPBMeasurementConfig::kEventConfig, events);
  config->parseRemoteConfigFromMeasurementConfig(message);
  // Rates outside 1..65535 give 1, e.g. 0, -5 and 65536; 10 and 65535 are kept; an event with no
  // rate or no configuration also gives 1.
  const std::pair<const char*, int32_t> expected[] = {
      {"r1", 1},   {"r0", 1},         {"rneg", 1},  {"r65536", 1},
      {"r10", 10}, {"r65535", 65535}, {"plain", 1}, {"unknown", 1}};
  for (const auto& [name, rate] : expected) {
    EXPECT_EQ(config->samplingRateForEvent(name), rate) << name;
    // Any event whose configuration sets a rate field counts as having one, even when the rate is
    // out of range and answers 1.
    EXPECT_EQ(config->eventHasSamplingRate(name),
              std::string(name) != "plain" && std::string(name) != "unknown")
        << name;
  }
  EXPECT_FALSE(config->isEventBlocklisted("plain"));
  EXPECT_FALSE(config->isEventCustomConversion("plain"));
  // Looking up an empty name never finds a configuration, and logs 29006.
  EXPECT_FALSE(config->eventConfigWithName("").has_value());
  EXPECT_TRUE(monitor_.logged(29006));
}

// Shows that each refused update or constructor leaves the version, the settings and the stored
// copy untouched, and logs its own code.
TEST_F(RemoteConfigTest, ARefusedConfigurationChangesNothing) {
  std::shared_ptr<APMRemoteConfig> config = make();
  // A fresh instance without any stored configuration reports version -1.
  EXPECT_EQ(config->version(), -1);
  APMPBMeasurementConfig first = configWith({setting("measurement.upload.retry_count", "9")});
  APMPBMessageSetInt64(first, APMPBMeasurementConfig::kVersion, 1);
  ASSERT_TRUE(config->updateMeasurementConfig(first));

  // Carries another app ID and a different retry count, so any leak of its values would show as 3.
  APMPBMeasurementConfig foreign =
      configWith({setting("measurement.upload.retry_count", "3")}, "1:other:ios:0");
  APMPBMessageSetInt64(foreign, APMPBMeasurementConfig::kVersion, 2);
  // An update with a foreign app ID returns false and logs 29004.
  EXPECT_FALSE(config->updateMeasurementConfig(foreign));
  EXPECT_TRUE(monitor_.logged(29004));
  // Parsing the foreign message directly also leaves the retry count at 9, as the checks below
  // expect.
  config->parseRemoteConfigFromMeasurementConfig(foreign);
  // An absent configuration is refused with 29003.
  EXPECT_FALSE(config->updateMeasurementConfig(std::nullopt));
  EXPECT_TRUE(monitor_.logged(29003));
  EXPECT_EQ(config->version(), 1);
  EXPECT_EQ(config->uploadingRetryCount(), 9);
  // A new instance reading the database still finds version 1, so neither refusal was stored.
  EXPECT_EQ(make()->version(), 1);

  // The default instance serves defaults only: it refuses updates (29002), never expires and has
  // no stored configuration (29015).
  std::shared_ptr<APMRemoteConfig> defaults = APMRemoteConfig::defaultInstance();
  EXPECT_TRUE(defaults->isDefaultInstance());
  EXPECT_FALSE(defaults->updateMeasurementConfig(first));
  EXPECT_TRUE(monitor_.logged(29002));
  EXPECT_EQ(defaults->uploadingRetryCount(), 6);
  EXPECT_FALSE(defaults->isExpired());
  EXPECT_EQ(defaults->measurementConfigFromDatabase(), std::nullopt);
  EXPECT_TRUE(monitor_.logged(29015));

  // Construction needs a non-empty app ID (otherwise 29000) and a database (otherwise 29001);
  // either failure returns nullptr.
  EXPECT_EQ(APMRemoteConfig::initWithAppIDPersistedConfig("", database_, nullptr, nullptr),
            nullptr);
  EXPECT_TRUE(monitor_.logged(29000));
  EXPECT_EQ(APMRemoteConfig::initWithAppIDPersistedConfig(kAppID, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_TRUE(monitor_.logged(29001));
}

// A write the database cannot complete makes the update return false and keeps the previous
// configuration in memory and in storage.
TEST_F(RemoteConfigTest, AConfigurationTheDatabaseCannotStoreIsRefused) {
  std::shared_ptr<APMRemoteConfig> config = make();
  APMPBMeasurementConfig first = configWith({setting("measurement.upload.retry_count", "9")});
  APMPBMessageSetInt64(first, APMPBMeasurementConfig::kVersion, 1);
  ASSERT_TRUE(config->updateMeasurementConfig(first));

  // A second connection holding an exclusive transaction makes the store's write fail while it is
  // open.
  storage_test::RawDatabase other(databasePath());
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  APMPBMeasurementConfig second = configWith({setting("measurement.upload.retry_count", "3")});
  APMPBMessageSetInt64(second, APMPBMeasurementConfig::kVersion, 2);
  EXPECT_FALSE(config->updateMeasurementConfig(second));
  EXPECT_TRUE(monitor_.logged(29005));
  // The storage failure is logged at level 1.
  EXPECT_EQ(monitor_.find(29005)->level, 1);
  EXPECT_EQ(config->version(), 1);
  EXPECT_EQ(config->uploadingRetryCount(), 9);
  // After the other connection rolls back, a fresh instance still reads version 1, so the failed
  // version 2 was not written later.
  ASSERT_EQ(other.exec("ROLLBACK"), SQLITE_OK);
  EXPECT_EQ(make()->version(), 1);
}

// Sets one membership field at a time and expects only its matching getter to change, the other
// two keeping their setting defaults of 14, 11 and 60.
TEST_F(RemoteConfigTest, EachMembershipSettingFieldReplacesItsOwnSetting) {
  struct Row {
    int field;
    int32_t value;
    int64_t email;
    int64_t phone;
    int64_t delay;
  };
  // Each row names the field set, its value, and the expected email length, phone length and
  // sign-in delay.
  const Row rows[] = {
      {APMPBPsmSetting::kHashPrefixBitLengthEmail, 17, 17, 11, 60},
      {APMPBPsmSetting::kHashPrefixBitLengthPhone, 17, 14, 17, 60},
      {APMPBPsmSetting::kMaxSignInDelayInDays, 45, 14, 11, 45},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    APMPBMeasurementConfig message = configWith({});
    APMPBPsmSetting psm;
    // The field number from the row is used directly as the message field to set.
    APMPBMessageSetInt32(psm, r.field, r.value);
    APMPBMessageSetMessage(message, APMPBMeasurementConfig::kPsmSetting, psm);
    std::shared_ptr<APMRemoteConfig> config = make();
    config->parseRemoteConfigFromMeasurementConfig(message);
    EXPECT_EQ(config->hashPrefixBitLengthEmail(), r.email);
    EXPECT_EQ(config->hashPrefixBitLengthPhone(), r.phone);
    EXPECT_EQ(config->maxSignInDelayInDays(), r.delay);
  }
}

// Damages the stored bytes in place and expects the next start to fall back to defaults, logging
// 29016.
TEST_F(RemoteConfigTest, AStoredConfigurationThatDoesNotDecodeGivesTheDefaults) {
  ASSERT_TRUE(make()->updateMeasurementConfig(
      configWith({setting("measurement.upload.retry_count", "9")})));
  {
    RawDatabase raw(databasePath());
    // Replaces the stored configuration with bytes that do not decode as a measurement
    // configuration.
    ASSERT_EQ(raw.exec("UPDATE app_metadata SET remote_config_data = x'ffffffff'"), SQLITE_OK);
  }
  std::shared_ptr<APMRemoteConfig> config = make();
  EXPECT_TRUE(monitor_.logged(29016));
  // Version -1 and the retry count default of 6 show the stored values were dropped, and the DMA
  // region defaults to true.
  EXPECT_EQ(config->version(), -1);
  EXPECT_EQ(config->uploadingRetryCount(), 6);
  EXPECT_TRUE(config->isDMARegion());

  // Nothing stored at all is an ordinary first start.
  ASSERT_TRUE(database_->reset(nullptr));
  make();
  EXPECT_TRUE(monitor_.logged(29017));
}

// Loads two programs into the placeholder runtime and checks that the rest of the configuration
// still applies and that the host modules read live values.
TEST_F(RemoteConfigTest, ProgramsLoadIntoThePlaceholderAndTheRestOfTheConfigurationApplies) {
  std::shared_ptr<APMRemoteConfig> config = make();
  APMPBMeasurementConfig message = configWith({setting("measurement.upload.retry_count", "9")});
  APMPBMessageSetArray(message, APMPBMeasurementConfig::kDynamicEventEditing,
                       std::vector<APMPBProgram>{APMPBProgram(), APMPBProgram()});
  APMPBMessageSetArray(message, APMPBMeasurementConfig::kDataControls,
                       std::vector<APMPBDataControl>{dataControl("user_id")});
  APMPBMessageSetMessage(message, APMPBMeasurementConfig::kConsentConfig,
                         consentConfig(false, {{1, 2}}, {}, {}, {}));
  config->parseRemoteConfigFromMeasurementConfig(message);

  std::shared_ptr<APMPEventEditing> editing = config->eventEditing();
  ASSERT_NE(editing, nullptr);
  // The first context of code 29027 carries the number of programs loaded, here 2.
  EXPECT_EQ(monitor_.find(29027)->contexts[0].integerValue(), 2);
  EXPECT_TRUE(APMPPlaceholderEventEditing::loggedNotAvailable());
  EXPECT_THAT(config->dataControls(), ElementsAre("user_id"));
  EXPECT_FALSE(config->isDMARegion());

  // The host modules answer from the live configuration.
  auto* placeholder = dynamic_cast<APMPPlaceholderEventEditing*>(editing.get());
  ASSERT_NE(placeholder, nullptr);
  // The module names come back sorted.
  EXPECT_THAT(placeholder->moduleNames(),
              ElementsAre("internal.appMetadata", "internal.logger", "internal.remoteConfig"));
  auto store = std::dynamic_pointer_cast<APMPKeyValueStore>(
      placeholder->makeModule("internal.remoteConfig"));
  // The key-value module answers with the setting's text as sent, before and after the getter has
  // cached it as a number.
  EXPECT_EQ(store->getValue("measurement.upload.retry_count"), "9");
  config->uploadingRetryCount();  // now cached as a number
  EXPECT_EQ(store->getValue("measurement.upload.retry_count"), "9");
  EXPECT_EQ(store->getValue("measurement.unknown"), std::nullopt);
  // The app metadata module reads the app version from the shared measurement state and the
  // package name from the main bundle at the time it is asked.
  APMMeasurementState::shared().setIdentityAppVersion("3.1");
  platform::BundleInfo::setMain(platform::BundleInfo(
      "/app", {{platform::kBundleIdentifierKey, Value("com.example.vellum")}}));
  auto provider = std::dynamic_pointer_cast<APMPObjectProvider>(
      placeholder->makeModule("internal.appMetadata"));
  EXPECT_EQ(provider->object(),
            Value(Value::Dictionary{{"app_version", Value("3.1")},
                                    {"package_name", Value("com.example.vellum")},
                                    {"platform", Value("ios")},
                                    {"zmp_version", Value(int64_t{120500})}}));

  // A configuration without programs keeps the runtime.
  config->parseRemoteConfigFromMeasurementConfig(configWith({}));
  EXPECT_EQ(config->eventEditing(), editing);
}

// A number setting reaches programs as the runtime writes that number: every significant digit,
// no exponent below 1e21.
TEST_F(RemoteConfigTest, ProgramsReadNumberSettingsAsTheRuntimeWritesNumbers) {
  // Checks that a setting cached as a double reaches programs as the runtime's own number text.
  std::shared_ptr<APMRemoteConfig> config = make();
  // 1234567500 ms is 1234567.5 s, which has a fractional part and so is cached as a double.
  APMPBMeasurementConfig message =
      configWith({setting("measurement.upload.max_queue_time", "1234567500")});
  APMPBMessageSetArray(message, APMPBMeasurementConfig::kDynamicEventEditing,
                       std::vector<APMPBProgram>{APMPBProgram()});
  config->parseRemoteConfigFromMeasurementConfig(message);
  auto* placeholder = dynamic_cast<APMPPlaceholderEventEditing*>(config->eventEditing().get());
  ASSERT_NE(placeholder, nullptr);
  auto store = std::dynamic_pointer_cast<APMPKeyValueStore>(
      placeholder->makeModule("internal.remoteConfig"));
  ASSERT_NE(store, nullptr);
  EXPECT_DOUBLE_EQ(config->maxQueueTime(), 1234567.5);  // now cached as a double
  // The module writes the cached seconds, not the millisecond text the server sent.
  EXPECT_EQ(store->getValue("measurement.upload.max_queue_time"), "1234567.5");
  EXPECT_EQ(APMPNumberText(1234567.5), "1234567.5");
  // Shows the format: up to 17 significant digits, exponent notation from 1e21, and negative zero
  // written as "0".
  EXPECT_EQ(APMPNumberText(0.1), "0.10000000000000001");
  EXPECT_EQ(APMPNumberText(1e21), "1e+21");
  EXPECT_EQ(APMPNumberText(-0.0), "0");
}

// A runtime whose every program load fails, used to exercise the failure path through the editing
// factory.
class FailingEditing : public APMPPlaceholderEventEditing {
 public:
  bool loadProgram(const APMPBProgram&, platform::Error* error) override {
    // The error is set only when the caller passes a place for it.
    if (error) *error = platform::Error("rules", 12);
    return false;
  }
};

// A configuration whose program fails to load still applies its settings but not its consent or
// data controls, and leaves no runtime.
TEST_F(RemoteConfigTest, AProgramThatFailsToLoadKeepsThePreviousConsentAndDataControls) {
  std::shared_ptr<APMRemoteConfig> config = make();
  APMPBMeasurementConfig first = configWith({});
  APMPBMessageSetArray(first, APMPBMeasurementConfig::kDataControls,
                       std::vector<APMPBDataControl>{dataControl("user_id")});
  APMPBMessageSetMessage(first, APMPBMeasurementConfig::kConsentConfig,
                         consentConfig(false, {{1, 2}}, {}, {"svc"}, {}));
  APMPBMessageSetArray(first, APMPBMeasurementConfig::kDynamicEventEditing,
                       std::vector<APMPBProgram>{APMPBProgram()});
  config->parseRemoteConfigFromMeasurementConfig(first);
  ASSERT_NE(config->eventEditing(), nullptr);

  // From here on, every runtime the factory makes fails to load.
  APMPEventEditing::setFactory([] { return std::make_shared<FailingEditing>(); });
  APMPBMeasurementConfig second = configWith({setting("measurement.upload.retry_count", "2")});
  APMPBMessageSetArray(second, APMPBMeasurementConfig::kDynamicEventEditing,
                       std::vector<APMPBProgram>{APMPBProgram()});
  APMPBMessageSetMessage(second, APMPBMeasurementConfig::kConsentConfig,
                         consentConfig(true, {}, {}, {}, {}));
  config->parseRemoteConfigFromMeasurementConfig(second);
  EXPECT_TRUE(monitor_.logged(29026));
  // The failed runtime is not kept, and the earlier working runtime is gone too.
  EXPECT_EQ(config->eventEditing(), nullptr);
  EXPECT_EQ(config->uploadingRetryCount(), 2);  // read before the programs
  // The second message sends no data controls and a DMA region of true, yet the first
  // configuration's values remain.
  EXPECT_THAT(config->dataControls(), ElementsAre("user_id"));
  EXPECT_FALSE(config->isDMARegion());
  EXPECT_EQ(config->consentDefaults().at("ad_storage"), "denied");
  EXPECT_THAT(config->corePlatformServices(), ElementsAre("svc"));
}

// A configuration parsed beforehand and put in force by exchanging it (as an arrival does) gives
// what parsing it in place gives, over a sequence of configurations (a program, none, one that
// fails to load, consent and data controls, event configurations, membership settings), and a
// second exchange puts back what was. The program put in force reads the settings in force.
TEST_F(RemoteConfigTest, AConfigurationParsedBeforehandGivesWhatParsingItInPlaceGives) {
  // Builds a message whose values all depend on the retry text, so each step's answers differ from
  // the previous step's.
  auto withAll = [](const std::string& retries, std::optional<bool> dma,
                    std::vector<std::string> controls, bool program) {
    APMPBMeasurementConfig message =
        configWith({setting("measurement.upload.retry_count", retries)});
    APMPBMessageSetArray(
        message, APMPBMeasurementConfig::kEventConfig,
        std::vector<APMPBEventConfig>{eventConfig("ev" + retries, true, false, 7)});
    std::vector<APMPBDataControl> dataControls;
    for (const std::string& name : controls) dataControls.push_back(dataControl(name));
    APMPBMessageSetArray(message, APMPBMeasurementConfig::kDataControls, dataControls);
    if (dma) {
      APMPBMessageSetMessage(message, APMPBMeasurementConfig::kConsentConfig,
                             consentConfig(*dma, {{1, 2}}, {}, {"svc" + retries}, {}));
    }
    if (program) {
      APMPBMessageSetArray(message, APMPBMeasurementConfig::kDynamicEventEditing,
                           std::vector<APMPBProgram>{APMPBProgram()});
    }
    return message;
  };
  struct Step {
    APMPBMeasurementConfig message;
    bool failingProgram = false;
  };
  // The second step fails to load its program, the third carries neither consent nor a program.
  const std::vector<Step> steps = {
      {withAll("3", false, {"user_id"}, true)},
      {withAll("4", true, {"a", "b"}, true), true},
      {withAll("5", std::nullopt, {}, false)},
      {withAll("6", false, {"c"}, true)},
  };
  // Summarises everything compared into one string, including the retry count as the program's
  // key-value module reads it, or "none" without a runtime.
  auto seen = [](APMRemoteConfig& config, const std::string& retries) {
    std::string program = "none";
    if (auto* placeholder =
            dynamic_cast<APMPPlaceholderEventEditing*>(config.eventEditing().get())) {
      auto store = std::dynamic_pointer_cast<APMPKeyValueStore>(
          placeholder->makeModule("internal.remoteConfig"));
      program = store ? store->getValue("measurement.upload.retry_count").value_or("?") : "?";
    }
    return absl::StrCat(config.uploadingRetryCount(), "|", config.isDMARegion(), "|",
                        absl::StrJoin(config.dataControls(), ","), "|",
                        absl::StrJoin(config.corePlatformServices(), ","), "|",
                        config.consentDefaults().size(), "|",
                        config.isEventBlocklisted("ev" + retries), "|",
                        config.samplingRateForEvent("ev" + retries), "|", program);
  };
  std::shared_ptr<APMRemoteConfig> inPlace = make();
  std::shared_ptr<APMRemoteConfig> exchanged = make();
  int index = 0;
  for (const Step& step : steps) {
    // Steps are numbered from 3, matching the retry text each message was built with.
    const std::string retries = std::to_string(3 + index++);
    SCOPED_TRACE(retries);
    if (step.failingProgram) {
      // The failing factory is in place while both the in-place parse and the beforehand parse
      // run, and is cleared before the exchange.
      APMPEventEditing::setFactory([] { return std::make_shared<FailingEditing>(); });
    }
    const std::string before = seen(*exchanged, retries);
    inPlace->parseRemoteConfigFromMeasurementConfig(step.message);
    // Parses the message into a separate instance, which the update below swaps into the live one.
    std::shared_ptr<APMRemoteConfig> parsed = APMRemoteConfig::readerOf(kAppID, step.message);
    APMPEventEditing::setFactory(nullptr);
    // The pre-parsed instance is passed with the message, so the update takes its values rather
    // than parsing again.
    ASSERT_TRUE(exchanged->updateMeasurementConfig(step.message, parsed));
    EXPECT_EQ(seen(*exchanged, retries), seen(*inPlace, retries));
    // Rolled back, and in force again.
    exchanged->exchangeParsed(parsed);
    EXPECT_EQ(seen(*exchanged, retries), before);
    exchanged->exchangeParsed(parsed);
    // Swapped back, parsed holds the old values; dropping and releasing them must not affect the
    // live instance.
    parsed->dropParsed();
    parsed.reset();
    EXPECT_EQ(seen(*exchanged, retries), seen(*inPlace, retries));
  }
}

// A runtime that reads the configuration as it ends: ending a runtime frees everything its
// programs made, and readers must not wait for that.
class ReadingWhenEnded : public APMPPlaceholderEventEditing {
 public:
  // Written by the runtime's destructor so the test can see, after the fact, what the
  // configuration held when the runtime ended.
  struct Seen {
    const APMRemoteConfig* config = nullptr;  // read while set
    int ended = 0;
    // The runtime the configuration held at the moment this one ended.
    const APMPEventEditing* current = nullptr;
  };
  explicit ReadingWhenEnded(Seen* seen) : seen_(seen) {}
  ~ReadingWhenEnded() override {
    // With no configuration to read, the destructor does nothing; the test clears it before
    // releasing the configuration.
    if (seen_->config == nullptr) return;
    // Both take the configuration's lock, which one thread cannot take twice.
    seen_->config->isDMARegion();
    seen_->current = seen_->config->eventEditing().get();
    ++seen_->ended;
  }

 private:
  Seen* seen_;
};

// The runtime a new configuration replaces ends after the configuration's lock is released,
// whether a new program replaces it or fails to load.
TEST_F(RemoteConfigTest, TheReplacedRuntimeEndsOutsideTheLock) {
  // Runs once with a replacement that loads and once with one that fails to load.
  for (const bool newLoads : {true, false}) {
    std::shared_ptr<APMRemoteConfig> config = make();
    // The runtime made by this factory reads the configuration through this pointer when it ends.
    ReadingWhenEnded::Seen seen{.config = config.get()};
    APMPEventEditing::setFactory([&seen] { return std::make_shared<ReadingWhenEnded>(&seen); });
    APMPBMeasurementConfig message = configWith({});
    APMPBMessageSetArray(message, APMPBMeasurementConfig::kDynamicEventEditing,
                         std::vector<APMPBProgram>{APMPBProgram()});
    config->parseRemoteConfigFromMeasurementConfig(message);
    ASSERT_NE(config->eventEditing(), nullptr);
    if (!newLoads) {
      APMPEventEditing::setFactory([] { return std::make_shared<FailingEditing>(); });
    }
    // Parsing the same message again replaces the first runtime, which must end during this call.
    config->parseRemoteConfigFromMeasurementConfig(message);
    EXPECT_EQ(seen.ended, 1) << newLoads;
    // It ended once the configuration held what replaced it.
    EXPECT_EQ(seen.current, config->eventEditing().get()) << newLoads;
    EXPECT_EQ(config->eventEditing() != nullptr, newLoads);
    // Cleared first so the last runtime, ending with the configuration, does not read a
    // configuration being destroyed.
    seen.config = nullptr;
    config.reset();
    APMPEventEditing::setFactory(nullptr);
  }
}

// The configuration URL carries the app ID in its path and the platform and both versions in its
// query.
TEST_F(RemoteConfigTest, TheConfigurationURLCarriesTheAppAndVersions) {
  std::shared_ptr<APMRemoteConfig> config = make();
  EXPECT_EQ(config->remoteConfigURLWithPlatform("ios", 120500, 0)->string(),
            "https://measure.example/config/app/1:1234:ios:abcd"
            "?platform=ios&runtime_version=0&zmp_version=120500");
  // Without a platform no URL is built, and 29010 is logged.
  EXPECT_EQ(config->remoteConfigURLWithPlatform(std::nullopt, 1, 0), std::nullopt);
  EXPECT_TRUE(monitor_.logged(29010));

  // This constructor accepts an app ID with slashes and spaces; the raw path keeps them as given
  // while the encoded path escapes them as %2F and %20.
  auto odd = APMRemoteConfig::initWithAppID("a/../b c", database_, std::nullopt, nullptr, nullptr);
  EXPECT_EQ(odd->remoteConfigURLWithPlatform("ios", 1, 0)->path(), "/config/app/a/../b c");
  EXPECT_EQ(odd->remoteConfigURLWithPlatform("ios", 1, 0)->percentEncodedPath(),
            "/config/app/a%2F..%2Fb%20c");
  // An empty app ID gives no URL and logs 29021.
  auto empty = APMRemoteConfig::initWithAppID("", database_, std::nullopt, nullptr, nullptr);
  EXPECT_EQ(empty->remoteConfigURLWithPlatform("ios", 1, 0), std::nullopt);
  EXPECT_TRUE(monitor_.logged(29021));
}

// The upload URL takes a subdomain only if it is made of host name labels, and the consent status
// chooses the base host.
TEST_F(RemoteConfigTest, TheUploadURLTakesOnlyASubdomainMadeOfHostNameLabels) {
  APMServiceEndpoints endpoints = APMServiceEndpoints::allAt("https://measure.example");
  // A separate base with a port shows which base the consent status 3 picks.
  endpoints.trackingConsentServicesBaseURL = "https://consent.example:8443";
  APMServiceEndpoints::setCurrent(endpoints);
  struct Case {
    const char* subdomain;
    int64_t consentStatus;
    const char* expected;
  };
  const Case cases[] = {
      {"", -1, "https://measure.example/a"},
      {"eu", -1, "https://eu.measure.example/a"},
      {"a-1.b2", 3, "https://a-1.b2.consent.example:8443/a"},
      {"evil.com/x?", -1, "https://measure.example/a"},
      {"evil.com#", -1, "https://measure.example/a"},
      {"-bad", -1, "https://measure.example/a"},
      {"a..b", -1, "https://measure.example/a"},
      {"user@host", 3, "https://consent.example:8443/a"},
  };
  for (const Case& c : cases) {
    APMPBMeasurementConfig message = configWith({});
    APMPBMessageSetString(message, APMPBMeasurementConfig::kUploadSubdomain, c.subdomain);
    // The subdomain is given as the received message, so each case uses a fresh instance.
    std::shared_ptr<APMRemoteConfig> config = make(message, c.consentStatus);
    EXPECT_EQ(config->uploadURL()->string(), c.expected) << c.subdomain;
  }
  // Refused subdomains log 29028.
  EXPECT_TRUE(monitor_.logged(29028));
}

// Server-side tagging needs the setting, the app's bundle switch, an upload URL and a rollout that
// admits this instance.
TEST_F(RemoteConfigTest, ServerSideTaggingNeedsTheSettingTheAppSwitchAURLAndTheRollout) {
  // A fixed instance ID makes the rollout decision repeatable across cases.
  persistedConfig_->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF");
  // Puts the switch in the main bundle's info, or leaves it out when no value is given.
  auto withSwitch = [](std::optional<Value> value) {
    Value::Dictionary info;
    if (value) info.emplace(std::string(APMRemoteConfig::kSZTMUploadEnabledInfoKey), *value);
    platform::BundleInfo::setMain(platform::BundleInfo("/app", info));
  };
  // An empty setting text leaves the setting out, so its default applies.
  auto configured = [&](std::string_view setting_value, APMPBSztmSetting s) {
    APMPBMeasurementConfig message = configWith(
        setting_value.empty()
            ? std::vector<APMPBSetting>{}
            : std::vector<APMPBSetting>{setting("measurement.sztm_upload_enabled", setting_value)});
    APMPBMessageSetMessage(message, APMPBMeasurementConfig::kSztmSetting, s);
    return make(message);
  };
  // A full rollout with an upload URL, so only the switch and the setting decide the first cases.
  APMPBSztmSetting full = sztm("https://tag.example/upload", "", "", 100);

  withSwitch(Value(true));
  // The setting's default of 1 enables, "0" disables, and a configuration without an upload URL
  // stays off.
  EXPECT_TRUE(configured("", full)->SZTMUploadEnabled());
  EXPECT_FALSE(configured("0", full)->SZTMUploadEnabled());
  EXPECT_FALSE(configured("", sztm("", "", "", 100))->SZTMUploadEnabled());
  withSwitch(Value(int64_t{1}));
  EXPECT_TRUE(configured("", full)->SZTMUploadEnabled());
  // The switch counts as true as a boolean or as the integer 1, but not as the string "YES" or
  // when absent.
  withSwitch(Value("YES"));
  EXPECT_FALSE(configured("", full)->SZTMUploadEnabled());
  withSwitch(std::nullopt);
  EXPECT_FALSE(configured("", full)->SZTMUploadEnabled());

  withSwitch(Value(true));
  // Rollout: none (and a negative share) let nobody in, unless preview headers are set.
  for (int32_t percentage : {0, -5}) {
    EXPECT_FALSE(
        configured("", sztm("https://tag.example/u", "", "", percentage))->SZTMUploadEnabled());
  }
  EXPECT_FALSE(
      configured("", sztm("https://tag.example/u", "", "", std::nullopt))->SZTMUploadEnabled());
  // With preview headers set, even a rollout of 0 enables.
  APMMeasurementState::shared().setSZTMPreviewHeaders(
      APMMeasurementState::HeaderFields{{"X-Ztm-Server-Preview", "p"}});
  EXPECT_TRUE(configured("", sztm("https://tag.example/u", "", "", 0))->SZTMUploadEnabled());
  APMMeasurementState::shared().setSZTMPreviewHeaders(std::nullopt);
  // Without an app instance ID only a full rollout counts.
  persistedConfig_->setAppInstanceID(std::nullopt);
  EXPECT_TRUE(configured("", sztm("https://tag.example/u", "", "", 100))->SZTMUploadEnabled());
  EXPECT_FALSE(configured("", sztm("https://tag.example/u", "", "", 99))->SZTMUploadEnabled());
}

// The upload URL prefers the authorized URL only when it is an https URL and the consent status is
// 3, and the server info becomes a header only if it is a plain non-empty value.
TEST_F(RemoteConfigTest, ServerSideTaggingURLAndHeaders) {
  struct Case {
    const char* url;
    const char* authorized;
    int64_t consentStatus;
    std::optional<std::string> expected;
  };
  // An ftp upload URL or an empty one gives no URL at all, even with an authorized URL present.
  const Case cases[] = {
      {"https://tag.example/u", "https://auth.example/u", 3, "https://auth.example/u"},
      {"https://tag.example/u", "https://auth.example/u", 2, "https://tag.example/u"},
      {"https://tag.example/u", "not a url", 3, "https://tag.example/u"},
      {"https://tag.example/u", "http://auth.example/u", 3, "https://tag.example/u"},
      {"ftp://tag.example/u", "", -1, std::nullopt},
      {"", "https://auth.example/u", -1, std::nullopt},
  };
  for (const Case& c : cases) {
    APMPBMeasurementConfig message = configWith({});
    APMPBMessageSetMessage(message, APMPBMeasurementConfig::kSztmSetting,
                           sztm(c.url, "", c.authorized, 100));
    std::optional<platform::URL> url = make(message, c.consentStatus)->SZTMUploadURL();
    EXPECT_EQ(url ? std::optional<std::string>(url->string()) : std::nullopt, c.expected)
        << c.url << " / " << c.authorized;
  }
  // With no server-side tagging settings at all there is no URL.
  EXPECT_EQ(make()->SZTMUploadURL(), std::nullopt);

  // Empty info, info with a line break and info with a tab are not sent; only "server-1" gives a
  // header.
  const std::pair<const char*, bool> infos[] = {
      {"server-1", true}, {"", false}, {"a\r\nX-Injected: 1", false}, {"tab\there", false}};
  for (const auto& [info, sent] : infos) {
    APMPBMeasurementConfig message = configWith({});
    APMPBMessageSetMessage(message, APMPBMeasurementConfig::kSztmSetting,
                           sztm("https://tag.example/u", info, "", 100));
    std::optional<std::map<std::string, std::string>> headers =
        make(message)->SZTMUploadHTTPHeaders();
    EXPECT_EQ(headers.has_value(), sent) << info;
    if (sent) {
      // The header name is lower-case and carries the info unchanged.
      EXPECT_EQ(*headers, (std::map<std::string, std::string>{{"x-sztm-server-info", info}}));
    }
  }
}

// A configuration expires once measurement.config.cache_time seconds have passed since it was
// stored.
TEST_F(RemoteConfigTest, ExpiresOnceTheCacheTimeHasPassed) {
  std::shared_ptr<APMRemoteConfig> config = make();
  // Nothing has been stored yet, so the last update time is 0.
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), 0);
  ASSERT_TRUE(config->updateMeasurementConfig(
      configWith({setting("measurement.config.cache_time", "120000")})));
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), now());
  // A second instance on the manual clock reads the stored configuration and its update time, so
  // advancing the clock ages it.
  APMRemoteConfig::Environment environment{.clock = runtime_->manualClock()};
  auto clocked = APMRemoteConfig::initWithAppID(kAppID, database_, std::nullopt, persistedConfig_,
                                                nullptr, environment);
  EXPECT_FALSE(clocked->isExpired());
  advance(119);
  // At 119 s it is still current; at 120 s it has expired, so the boundary itself counts as
  // expired.
  EXPECT_FALSE(clocked->isExpired());
  advance(1);
  EXPECT_TRUE(clocked->isExpired());
}

// Reset returns settings, consent and services to defaults, and the same object, seen as database
// limits, follows at once.
TEST_F(RemoteConfigTest, ResetForgetsTheConfigurationAndTheDatabaseTakesItsLimits) {
  APMPBMeasurementConfig message =
      configWith({setting("measurement.store.max_stored_events_per_app", "5"),
                  setting("measurement.upload.max_queue_time", "864000000")});
  APMPBMessageSetMessage(message, APMPBMeasurementConfig::kConsentConfig,
                         consentConfig(false, {{1, 1}}, {}, {"svc"}, {}));
  std::shared_ptr<APMRemoteConfig> config = make(message);
  // The limits view is the same object, not a copy, so it reflects the reset below.
  std::shared_ptr<const APMConfigLimits> limits = config;
  EXPECT_EQ(limits->maxEventsStored(), 5);
  // 864000000 ms gives 864000 s, inside the queue time bounds of 604800..7862400.
  EXPECT_EQ(limits->maxQueueTime(), 864000);
  config->reset();
  EXPECT_EQ(config->version(), -1);
  // After the reset the stored events limit is back to its default of 100000.
  EXPECT_EQ(limits->maxEventsStored(), 100000);
  EXPECT_TRUE(config->isDMARegion());
  EXPECT_THAT(config->consentDefaults(), IsEmpty());
  EXPECT_THAT(config->corePlatformServices(), IsEmpty());
}

// Adds an experiment manager backed by a running task manager, so instances made with it get an
// experiment client.
class RemoteConfigExperimentsTest : public RemoteConfigTest {
 protected:
  RemoteConfigExperimentsTest() {
    // The task manager gets its serial worker queue, an alarm on it, user defaults and a database
    // in a temporary directory, and the fixture's current time.
    platform::dispatch::QueuePtr queue =
        platform::dispatch::makeSerialQueue(std::string(APMETaskManager::kWorkerQueueLabel));
    taskManager_ = APMETaskManager::initWithQueue(
        queue, std::make_shared<APMAlarm>(queue, APMETaskManager::kAlarmName), VUZAvavodu::init(),
        std::make_shared<APMUserDefaults>(APMETaskManager::kSuiteName, dir_.path()),
        (dir_.path() / std::string(APMEDatabase::kDatabaseName)).string(), now());
    manager_ = APMEManager::initWithTaskManager(taskManager_);
    taskManager_->startTaskManager();
    // Running until idle lets the task manager finish starting before any instance is created.
    runtime_->runUntilIdle();
  }

  // Passes the manager so the instance has an experiment client, and runs until idle so its
  // start-up work completes.
  std::shared_ptr<APMRemoteConfig> makeWithExperiments() {
    auto config =
        APMRemoteConfig::initWithAppID(kAppID, database_, std::nullopt, persistedConfig_, manager_);
    runtime_->runUntilIdle();
    return config;
  }
  // A fetch brings a snapshot for the measurement client.
  void fetched(const std::vector<APMPBFlag>& flags, int32_t experimentID = 21) {
    APMESnapshot snapshot = *APMESnapshot::initWithSDKName(
        APMRemoteConfig::kSDKName, {*APMEExperiment::initWithExperimentID(experimentID, flags)});
    manager_->taskManagerDidFinishFetchingExperimentSnapshots(*taskManager_, {snapshot}, {});
    // The notice reaches the configuration through queued work, which this run completes.
    runtime_->runUntilIdle();
  }
  // A boolean flag; its name is matched against the configuration's switches.
  static APMPBFlag flag(std::string_view name, bool value) {
    APMPBFlag f;
    APMPBMessageSetString(f, APMPBFlag::kName, name);
    APMPBMessageSetBool(f, APMPBFlag::kBoolValue, value);
    return f;
  }

  testing_support::TempDir dir_{"experiments"};
  std::shared_ptr<APMETaskManager> taskManager_;
  std::shared_ptr<APMEManager> manager_;
};

// Fetched flags change the switches only after the snapshot is activated, and then win over the
// server setting.
TEST_F(RemoteConfigExperimentsTest, ExperimentFlagsSteerTheirSwitchesOnceActivated) {
  std::shared_ptr<APMRemoteConfig> config = makeWithExperiments();
  ASSERT_NE(config->experimentClient(), nullptr);
  EXPECT_EQ(config->experimentClient()->SDKName(), "app_measurement");
  EXPECT_EQ(config->experimentClient()->SDKProperty()->version(), 120500);
  EXPECT_TRUE(config->customerTypeEnabled());
  EXPECT_FALSE(config->sessionStitchingTokenFeatureEnabled());
  // Nothing has been fetched yet, so there is nothing to activate.
  EXPECT_FALSE(config->activateNewSnapshot());

  fetched({flag("customer_type_enabled", false), flag("psm_group_id_enabled", false),
           flag("session_stitching_token_feature_enabled", true)});
  // Announced on the main queue; nothing changes until the controller activates it.
  EXPECT_TRUE(config->customerTypeEnabled());
  EXPECT_TRUE(config->activateNewSnapshot());
  // The activated flags apply after the queued work runs.
  runtime_->runUntilIdle();
  EXPECT_FALSE(config->customerTypeEnabled());
  EXPECT_FALSE(config->PSMGroupIDEnabled());
  // No flag names this switch, so it keeps its default of true.
  EXPECT_TRUE(config->PSMSessionStartEnabled());
  EXPECT_TRUE(config->sessionStitchingTokenFeatureEnabled());
  EXPECT_THAT(config->experimentIDs(), ElementsAre(21));
  // The snapshot was activated once; a second call finds nothing waiting.
  EXPECT_FALSE(config->activateNewSnapshot());

  // The experiment's answer wins over the server setting.
  config->parseRemoteConfigFromMeasurementConfig(
      configWith({setting("measurement.customer_type_enabled", "1")}));
  EXPECT_FALSE(config->customerTypeEnabled());
}

// The manager asks to fetch only once there is a shared instance and measurement is enabled, and a
// fetch error for the measurement client is logged.
TEST_F(RemoteConfigExperimentsTest, ExperimentsAreFetchedOnlyWhileMeasurementIsEnabled) {
  std::shared_ptr<APMRemoteConfig> config = makeWithExperiments();
  EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  APMMeasurementState::shared().setHasSharedInstance(true);
  APMMeasurementState::shared().setEnabled(true);
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));

  // A failed fetch for the measurement client's SDK name logs 29025.
  manager_->taskManagerDidFinishFetchingExperimentSnapshots(
      *taskManager_, {},
      {{"app_measurement", platform::Error(std::string(kAPMEExperimentationErrorDomain), -2)}});
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(29025));
}

// An instance created after a fetch activates the waiting snapshot while starting, so its flags
// answer at once.
TEST_F(RemoteConfigExperimentsTest, TheCachedFlagsAnswerFromTheStartedSnapshot) {
  std::shared_ptr<APMRemoteConfig> first = makeWithExperiments();
  fetched({flag("customer_type_enabled", false), flag("psm_group_id_enabled", false)});
  // The instance already running when the snapshot arrived keeps its defaults until it activates.
  EXPECT_TRUE(first->customerTypeEnabled());
  // The next start activates the waiting snapshot and its flags answer at once.
  std::shared_ptr<APMRemoteConfig> started = makeWithExperiments();
  EXPECT_FALSE(started->customerTypeEnabled());
  EXPECT_FALSE(started->PSMGroupIDEnabled());
}

// After a reset, or after a repeated notice of a snapshot already active, repeated activation
// calls find nothing and log neither failure code.
TEST_F(RemoteConfigExperimentsTest, AResetOrALateNoticeLeavesNothingWaiting) {
  std::shared_ptr<APMRemoteConfig> config = makeWithExperiments();
  fetched({flag("customer_type_enabled", false)});
  config->reset();
  runtime_->runUntilIdle();
  // Cleared so only codes logged by the activation calls below are checked.
  monitor_.clear();
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(config->activateNewSnapshot());
  EXPECT_FALSE(monitor_.logged(29024));
  EXPECT_FALSE(monitor_.logged(800023));

  // A new snapshot with experiment 9 arrives after the reset and is activated.
  fetched({flag("customer_type_enabled", false)}, 9);
  ASSERT_TRUE(config->activateNewSnapshot());
  // A second notice of the snapshot already activated.
  config->clientDidReceiveNewSnapshot(*config->experimentClient());
  monitor_.clear();
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(config->activateNewSnapshot());
  EXPECT_FALSE(monitor_.logged(29024));
  EXPECT_FALSE(monitor_.logged(800023));
  EXPECT_FALSE(config->customerTypeEnabled());
}

TEST_F(RemoteConfigExperimentsTest, AFailedActivationKeepsTheSnapshotWaiting) {
  // An instance with a client supplies the client for the notice below.
  std::shared_ptr<APMRemoteConfig> withClient = makeWithExperiments();
  // A configuration without an experiment client cannot activate what it is told of.
  std::shared_ptr<APMRemoteConfig> config = make();
  config->clientDidReceiveNewSnapshot(*withClient->experimentClient());
  // Each call retries the waiting snapshot and fails, logging 29024 at level 2 each time, so the
  // snapshot is never dropped.
  for (int pass = 0; pass < 2; ++pass) EXPECT_FALSE(config->activateNewSnapshot());
  std::vector<int64_t> codes = monitor_.codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 29024), 2);
  EXPECT_EQ(monitor_.find(29024)->level, 2);
}

// Reset clears the active experiment IDs and returns the switches to their defaults.
TEST_F(RemoteConfigExperimentsTest, ResetForgetsTheExperimentsToo) {
  std::shared_ptr<APMRemoteConfig> config = makeWithExperiments();
  fetched({flag("customer_type_enabled", false)}, 8);
  ASSERT_TRUE(config->activateNewSnapshot());
  runtime_->runUntilIdle();
  EXPECT_THAT(config->experimentIDs(), ElementsAre(8));
  config->reset();
  // The reset's queued work must run before the IDs read empty.
  runtime_->runUntilIdle();
  EXPECT_THAT(config->experimentIDs(), IsEmpty());
  EXPECT_TRUE(config->customerTypeEnabled());
}

}  // namespace
