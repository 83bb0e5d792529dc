/*
 * Exercises the bundle field operations against a scripted identity platform and a remote
 * configuration built in memory. The fixture installs the scripted support before each test and
 * removes it afterwards. Each test sets the scripted values before it calls identity(). Most tests
 * are tables run under SCOPED_TRACE. Each case starts from a bundle prefilled so that clearing and
 * overwriting show up, then checks the fields the operations left behind.
 */
#include "measurement/core/bundle_fields.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/data/testing/scripted_identity_support.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/test_support.h"
#include "testing/temp_container.h"

namespace {

using Bundle = APMPBMeasurementBundle;

// Fixed ID strings the scripted platform hands out; assertions compare against them verbatim.
constexpr char kAdID[] = "A0A0A0A0-1111-4222-8333-444455556666";
constexpr char kVendorID[] = "5D1B8C1E-0000-4000-8000-00000000ABCD";

// Builds a named integer attribute, the shape that the "_npa" lookup and the "_id" redaction
// search for.
APMPBUserAttribute attribute(const std::string& name, int64_t value) {
  APMPBUserAttribute a;
  APMPBMessageSetString(a, APMPBUserAttribute::kName, name);
  APMPBMessageSetInt64(a, APMPBUserAttribute::kIntValue, value);
  return a;
}

// Lists names in bundle order, with an unnamed attribute as "", so tests see both which attributes
// remain and where an appended one landed.
std::vector<std::string> attributeNames(const Bundle& bundle) {
  std::vector<std::string> names;
  const std::vector<APMPBUserAttribute> attributes =
      APMPBMessageGetArray<APMPBUserAttribute>(bundle, Bundle::kUserAttributes)
          .value_or(std::vector<APMPBUserAttribute>{});
  for (const auto& a : attributes) {
    names.push_back(APMPBMessageGetString(a, APMPBUserAttribute::kName).value_or(""));
  }
  return names;
}

class BundleFieldsTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  BundleFieldsTest() {
    // Consent settings are reset on both ends of each test and the scripted support is installed
    // before any identity exists, so no state carries between tests.
    APMConsentSettingsUtil::resetForTesting();
    APMDefaultIdentitySupport::setPlatformIdentitySupport(support_);
    config_ = APMPersistedConfig::initWithSuiteName("bundle-fields.test");
  }
  ~BundleFieldsTest() override {
    APMDefaultIdentitySupport::setPlatformIdentitySupport(nullptr);
    APMConsentSettingsUtil::resetForTesting();
  }
  // A new identity reads the scripted platform afresh.
  std::shared_ptr<APMIdentity> identity() { return APMIdentity::initWithPersistedConfig(config_); }

  // Opens the database on first use in a test, then builds a fresh configuration whose consent
  // part carries the given region flag and services in the given order, so each call can vary
  // them.
  std::shared_ptr<APMRemoteConfig> remoteConfig(bool dma, std::vector<std::string> services) {
    if (database_ == nullptr) {
      platform::Error error;
      database_ = APMDatabase::initWithDatabaseName("bundle-fields.sql", config_, &error);
    }
    APMPBConsentConfig consent;
    APMPBMessageSetBool(consent, APMPBConsentConfig::kIsDmaRegion, dma);
    std::vector<APMPBCorePlatformServiceEntry> entries;
    for (const std::string& service : services) {
      APMPBCorePlatformServiceEntry entry;
      APMPBMessageSetString(entry, APMPBCorePlatformServiceEntry::kName, service);
      entries.push_back(entry);
    }
    APMPBMessageSetArray(consent, APMPBConsentConfig::kCorePlatformServices, entries);
    APMPBMeasurementConfig config;
    APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, "1:1:ios:1");
    APMPBMessageSetMessage(config, APMPBMeasurementConfig::kConsentConfig, consent);
    return APMRemoteConfig::initWithAppID("1:1:ios:1", database_, config, config_, nullptr);
  }

  testing_support::TempContainer container_;
  std::shared_ptr<ScriptedIdentitySupport> support_ = std::make_shared<ScriptedIdentitySupport>();
  std::shared_ptr<APMPersistedConfig> config_;
  std::shared_ptr<APMDatabase> database_;
};

TEST_F(BundleFieldsTest, IdentifierFieldsFollowConsentTrackingStatusAndGate) {
  struct Case {
    const char* name;
    std::string signals;
    bool gate;
    bool forced;
    int64_t status;   // the platform's tracking status
    bool hasManager;  // an advertising-ID manager exists
    std::optional<std::string> storedSignals;
    // expected
    bool adID;                             // field 19 holds the advertising ID
    bool vendorID;                         // field 20 holds the vendor ID
    bool appInstanceID;                    // field 22 set
    bool stitchingKept;                    // the prefilled field 43 and audience results survive
    std::optional<int32_t> consentStatus;  // field 41
  };
  // Index 2 carries ad storage and index 3 analytics: "G11d" denies analytics, "G1D1" denies ad
  // storage, and "G1" is too short to deny anything.
  const std::vector<Case> cases = {
      {"granted", "G111", false, true, 3, true, std::nullopt, true, false, true, true, 3},
      {"analytics denied wipes", "G11d", false, true, 3, true, std::nullopt, true, false, false,
       false, 3},
      {"ad storage denied", "G1D1", false, true, 3, true, std::nullopt, false, false, true, true,
       3},
      {"gate with authorised status", "G111", true, true, 3, true, std::nullopt, true, false, true,
       true, 3},
      // The identity holds the advertising ID, so it hands out no vendor ID.
      {"gate with denied status", "G111", true, true, 2, true, std::nullopt, false, false, true,
       true, 2},
      {"no advertising manager", "G111", false, true, 3, false, std::nullopt, false, true, true,
       true, std::nullopt},
      {"short signals deny nothing", "G1", false, true, 3, true, std::nullopt, true, false, true,
       true, 3},
      {"stored denial wins unforced", "G111", false, false, 3, true, "G11d", true, false, false,
       false, 3},
      {"given signals win forced", "G111", false, true, 3, true, "G11d", true, false, true, true,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before identity() below, so the identity made for this case sees this case's values.
    support_->status = c.status;
    support_->hasManager = c.hasManager;
    // Without an advertising-ID manager there is no advertising ID.
    support_->deviceID = c.hasManager ? std::optional<std::string>(kAdID) : std::nullopt;
    support_->vendorID = kVendorID;
    auto id = identity();
    Bundle bundle;
    // The token, the status 99 and one audience result are prefilled so that an analytics denial
    // visibly removes the token and empties the list, and an unwritten status shows up as 99.
    APMPBMessageSetString(bundle, Bundle::kSessionStitchingToken, "token");
    APMPBMessageSetInt32(bundle, Bundle::kAppleConsentStatus, 99);
    APMPBMessageSetArray(
        bundle, Bundle::kAudienceEvaluationResults,
        std::vector<APMPBAudienceLeafFilterResult>{APMPBAudienceLeafFilterResult()});
    if (c.storedSignals) APMPBMessageSetString(bundle, Bundle::kConsentSignals, *c.storedSignals);
    // A stale advertising ID is planted only where none is expected, because a stored ID would
    // survive a pass that takes the advertising ID and hide the expected value.
    if (!c.adID) APMPBMessageSetString(bundle, Bundle::kResettableDeviceId, "stale");

    APMSetBundleIdentifierFields(bundle, c.signals, c.gate, *id, c.forced);

    EXPECT_EQ(APMPBMessageGetString(bundle, Bundle::kResettableDeviceId),
              c.adID ? std::optional<std::string>(kAdID) : std::nullopt);
    EXPECT_EQ(APMPBMessageGetString(bundle, Bundle::kVendorDeviceId),
              c.vendorID ? std::optional<std::string>(kVendorID) : std::nullopt);
    EXPECT_EQ(APMPBMessageHasField(bundle, Bundle::kAppInstanceId), c.appInstanceID);
    EXPECT_EQ(APMPBMessageHasField(bundle, Bundle::kSessionStitchingToken), c.stitchingKept);
    // The list is read back and dereferenced in both outcomes; a denial drops its size from 1 to
    // 0.
    EXPECT_EQ(APMPBMessageGetArray<APMPBAudienceLeafFilterResult>(
                  bundle, Bundle::kAudienceEvaluationResults)
                  ->size(),
              c.stitchingKept ? 1u : 0u);
    // Cases with no expected status, like the one without a manager, expect the prefilled 99 to
    // remain.
    EXPECT_EQ(APMPBMessageGetInt32(bundle, Bundle::kAppleConsentStatus),
              c.consentStatus.value_or(99))
        << "status 6 leaves the stored status alone";
    // The limited-ad-tracking flag is expected exactly in the cases with a manager.
    EXPECT_EQ(APMPBMessageHasField(bundle, Bundle::kLimitedAdTracking), c.hasManager);
    // Mirrors the signal rule: under four characters keeps the stored value or none ("G1" with
    // nothing stored expects ""); otherwise forced or nothing stored picks the given signals, so
    // unforced "G111" over "G11d" expects "G11d".
    const std::string expectedSignals =
        c.signals.size() < 4 ? c.storedSignals.value_or("")
                             : (c.forced || !c.storedSignals ? c.signals : *c.storedSignals);
    EXPECT_EQ(APMPBMessageGetString(bundle, Bundle::kConsentSignals).value_or(""), expectedSignals);
  }
}

// Empty signals deny nothing, so the unforced pass keeps both stored IDs and removes only the
// stored signals.
TEST_F(BundleFieldsTest, StoredIdentifiersStayUnlessForcedAndEmptySignalsClear) {
  support_->deviceID = kAdID;
  auto id = identity();
  Bundle bundle;
  APMPBMessageSetString(bundle, Bundle::kResettableDeviceId, "stored-ad-id");
  APMPBMessageSetString(bundle, Bundle::kAppInstanceId, "stored-instance");
  APMPBMessageSetString(bundle, Bundle::kConsentSignals, "G111");
  APMSetBundleIdentifierFields(bundle, "", false, *id, false);
  EXPECT_EQ(APMPBMessageGetString(bundle, Bundle::kResettableDeviceId), "stored-ad-id");
  EXPECT_EQ(APMPBMessageGetString(bundle, Bundle::kAppInstanceId), "stored-instance");
  EXPECT_FALSE(APMPBMessageHasField(bundle, Bundle::kConsentSignals)) << "empty signals clear";
}

TEST_F(BundleFieldsTest, ConsentDiagnosticsAndCorePlatformServices) {
  struct Case {
    const char* name;
    bool dma;
    std::vector<std::string> services;
    bool adUserDataDenied;
    std::optional<std::string> expected;  // field 49
  };
  // Each case starts from stored "old" services and runs forced, so the value is always replaced
  // or cleared: "-" with no services or ad user data denied, the ascending join otherwise, nothing
  // outside the region.
  const std::vector<Case> cases = {
      {"no services", true, {}, false, "-"},
      {"ad user data denied", true, {"b", "a"}, true, "-"},
      {"sorted and joined", true, {"zz", "ab", "m"}, false, "abmzz"},
      {"outside the region", false, {"a"}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = remoteConfig(c.dma, c.services);
    Bundle bundle;
    APMPBMessageSetString(bundle, Bundle::kCorePlatformServices, "old");
    APMSetBundleConsentDiagnostics(bundle, "diag", c.adUserDataDenied, std::nullopt, *config, true);
    EXPECT_EQ(APMPBMessageGetString(bundle, Bundle::kCorePlatformServices), c.expected);
    EXPECT_EQ(APMPBMessageGetString(bundle, Bundle::kConsentDiagnostics), "diag");
    EXPECT_EQ(APMPBMessageGetBool(bundle, Bundle::kDmaRegion), c.dma);
  }

  // Not forced: what the bundle holds wins; a stored DMA "no" keeps the services out.
  auto config = remoteConfig(true, {"a"});
  Bundle stored;
  APMPBMessageSetString(stored, Bundle::kConsentDiagnostics, "stored");
  APMPBMessageSetBool(stored, Bundle::kDmaRegion, false);
  // The configuration says region true with one service, yet the stored false decides, so no
  // services field is written.
  APMSetBundleConsentDiagnostics(stored, "new", false, std::nullopt, *config, false);
  EXPECT_EQ(APMPBMessageGetString(stored, Bundle::kConsentDiagnostics), "stored");
  EXPECT_FALSE(APMPBMessageGetBool(stored, Bundle::kDmaRegion));
  EXPECT_FALSE(APMPBMessageHasField(stored, Bundle::kCorePlatformServices));
}

TEST_F(BundleFieldsTest, PersonalizedAdsAttributeIsAddedOrReplacedOnlyWhenForced) {
  auto config = remoteConfig(true, {});
  Bundle bundle;
  APMPBMessageSetArray(bundle, Bundle::kUserAttributes,
                       std::vector<APMPBUserAttribute>{attribute("_id", 5)});
  // The missing "_npa" is appended after "_id" even unforced; the next unforced call finds it and
  // keeps value 1.
  APMSetBundleConsentDiagnostics(bundle, "", false, attribute("_npa", 1), *config, false);
  EXPECT_EQ(attributeNames(bundle), (std::vector<std::string>{"_id", "_npa"}));
  APMSetBundleConsentDiagnostics(bundle, "", false, attribute("_npa", 0), *config, false);
  EXPECT_EQ(APMPBMessageGetInt64(*APMBundleNPAAttribute(bundle), APMPBUserAttribute::kIntValue), 1);
  // Only the forced call replaces the stored attribute, and in place, so the order of names is
  // unchanged.
  APMSetBundleConsentDiagnostics(bundle, "", false, attribute("_npa", 0), *config, true);
  EXPECT_EQ(APMPBMessageGetInt64(*APMBundleNPAAttribute(bundle), APMPBUserAttribute::kIntValue), 0);
  EXPECT_EQ(attributeNames(bundle), (std::vector<std::string>{"_id", "_npa"}));
}

TEST_F(BundleFieldsTest, SameConsentComparesSignalsDiagnosticsServicesRegionAndNPA) {
  // An absent signals, diagnostics or services argument leaves that field unset, while the region
  // flag is always written.
  auto make = [](std::optional<std::string> signals, std::optional<std::string> diagnostics,
                 std::optional<std::string> services, bool dma, std::optional<int64_t> npa) {
    Bundle b;
    if (signals) APMPBMessageSetString(b, Bundle::kConsentSignals, *signals);
    if (diagnostics) APMPBMessageSetString(b, Bundle::kConsentDiagnostics, *diagnostics);
    if (services) APMPBMessageSetString(b, Bundle::kCorePlatformServices, *services);
    APMPBMessageSetBool(b, Bundle::kDmaRegion, dma);
    if (npa) {
      APMPBMessageSetArray(b, Bundle::kUserAttributes,
                           std::vector<APMPBUserAttribute>{attribute("_npa", *npa)});
    }
    return b;
  };
  // The base has no "_npa", so the npa cases show a missing attribute comparing as 0.
  const Bundle base = make("G111", "d", "ab", true, std::nullopt);
  struct Case {
    const char* name;
    Bundle other;
    bool same;
  };
  const std::vector<Case> cases = {
      {"equal", make("G111", "d", "ab", true, std::nullopt), true},
      {"signals differ", make("G110", "d", "ab", true, std::nullopt), false},
      {"signals absent", make(std::nullopt, "d", "ab", true, std::nullopt), false},
      {"diagnostics differ", make("G111", "e", "ab", true, std::nullopt), false},
      {"services differ", make("G111", "d", "-", true, std::nullopt), false},
      {"region differs", make("G111", "d", "ab", false, std::nullopt), false},
      {"npa 0 equals absent", make("G111", "d", "ab", true, 0), true},
      {"npa 1 differs from absent", make("G111", "d", "ab", true, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pair is checked in both orders, so the result must not depend on argument order.
    EXPECT_EQ(APMBundlesHaveSameConsent(&base, &c.other), c.same);
    EXPECT_EQ(APMBundlesHaveSameConsent(&c.other, &base), c.same);
  }
  // A null bundle gives false even when both are null, while two unset bundles compare equal.
  EXPECT_FALSE(APMBundlesHaveSameConsent(&base, nullptr));
  EXPECT_FALSE(APMBundlesHaveSameConsent(nullptr, nullptr));
  Bundle none;
  EXPECT_TRUE(APMBundlesHaveSameConsent(&none, &none)) << "both unset counts as equal";
}

TEST_F(BundleFieldsTest, RedactionRemovesTheNamedFieldsAndListsThem) {
  auto id = identity();
  // Two "_id" attributes around an unrelated one check that every match goes and the rest keep
  // their order.
  auto filled = [](std::optional<std::string> signals) {
    Bundle b;
    if (signals) APMPBMessageSetString(b, Bundle::kConsentSignals, *signals);
    APMPBMessageSetString(b, Bundle::kOsVersion, "17.4.1");
    APMPBMessageSetString(b, Bundle::kDeviceModel, "iPhone15,2");
    APMPBMessageSetString(b, Bundle::kAppInstanceId, "instance");
    APMPBMessageSetString(b, Bundle::kEphemeralAppInstanceId, "old-ephemeral");
    APMPBMessageSetString(b, Bundle::kSessionStitchingToken, "token");
    APMPBMessageSetArray(b, Bundle::kUserAttributes,
                         std::vector<APMPBUserAttribute>{attribute("_id", 1), attribute("x", 2),
                                                         attribute("_id", 3)});
    return b;
  };

  Bundle device = filled(std::nullopt);
  // "device_info" alone truncates the version to "17" and removes the model but leaves the app
  // instance ID.
  APMRedactBundleFields(device, {"device_info"}, *id);
  EXPECT_EQ(APMPBMessageGetString(device, Bundle::kOsVersion), "17");
  EXPECT_FALSE(APMPBMessageHasField(device, Bundle::kDeviceModel));
  EXPECT_EQ(APMPBMessageGetString(device, Bundle::kAppInstanceId), "instance");
  EXPECT_EQ(*APMPBMessageGetArray<std::string>(device, Bundle::kRedactedFields),
            (std::vector<std::string>{"device_info"}));

  Bundle user = filled("G111");
  // The unknown name changes nothing but is still listed, giving four names; with stored "G111"
  // the app instance ID gives way to the identity's ephemeral one.
  APMRedactBundleFields(user, {"user_id", "enhanced_user_id", "app_instance_id", "unknown"}, *id);
  EXPECT_EQ(attributeNames(user), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(APMPBMessageHasField(user, Bundle::kSessionStitchingToken));
  EXPECT_FALSE(APMPBMessageHasField(user, Bundle::kAppInstanceId));
  EXPECT_EQ(APMPBMessageGetString(user, Bundle::kEphemeralAppInstanceId),
            id->ephemeralAppInstanceID());
  EXPECT_EQ(APMPBMessageGetString(user, Bundle::kOsVersion), "17.4.1");
  EXPECT_EQ(APMPBMessageGetArray<std::string>(user, Bundle::kRedactedFields)->size(), 4u);

  Bundle denied = filled("G10d");
  // Stored "G10d" denies analytics, so the ephemeral ID is removed instead of written.
  APMRedactBundleFields(denied, {"app_instance_id"}, *id);
  EXPECT_FALSE(APMPBMessageHasField(denied, Bundle::kEphemeralAppInstanceId));

  Bundle nothing = filled(std::nullopt);
  // An empty request writes no list; the test expects reading the unset field to give an empty
  // list.
  APMRedactBundleFields(nothing, {}, *id);
  EXPECT_TRUE(APMPBMessageGetArray<std::string>(nothing, Bundle::kRedactedFields)->empty());
}

TEST(BundleEventsTest, FirstOpenAndAnalyticsDenial) {
  Bundle bundle;
  EXPECT_FALSE(APMBundleHasFirstOpenEvent(bundle));
  APMPBEvent session, firstOpen;
  APMPBMessageSetString(session, APMPBEvent::kName, "_s");
  APMPBMessageSetString(firstOpen, APMPBEvent::kName, "_f");
  APMPBMessageSetArray(bundle, Bundle::kEvents, std::vector<APMPBEvent>{session});
  // "_s" alone is not a first open; adding "_f" anywhere in the events makes it one.
  EXPECT_FALSE(APMBundleHasFirstOpenEvent(bundle));
  APMPBMessageSetArray(bundle, Bundle::kEvents, std::vector<APMPBEvent>{session, firstOpen});
  EXPECT_TRUE(APMBundleHasFirstOpenEvent(bundle));

  // Only index 3 decides: "G1d" is too short, "G1d1" has its 'd' at index 2, and '0', 'D' and 'd'
  // at index 3 all deny.
  for (const auto& [signals, denied] : std::vector<std::pair<std::string, bool>>{{"", false},
                                                                                 {"G1d", false},
                                                                                 {"G110", true},
                                                                                 {"G11D", true},
                                                                                 {"G11d", true},
                                                                                 {"G111", false},
                                                                                 {"G1d1", false}}) {
    EXPECT_EQ(APMIsAnalyticsStorageDeniedInSignals(signals), denied) << signals;
  }
}

}  // namespace
