/*
 * Exercises APMIdentity and APMIdentifiers against a scripted platform object and a persisted
 * configuration, with time driven by a manual runtime so cache windows and token lifetimes can be
 * crossed to the second. Each fixture test clears consent, installs the scripted support and opens
 * the configuration under one suite name, so reopening that name reads back what earlier writes
 * persisted. The tests cover consent gating, the handling of a changed advertising ID, event
 * scopes with and without kept answers, the mapping of tracking status, session stitching, the
 * diversion key and the facade's choice of source.
 */
#include "measurement/data/identity.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/testing/scripted_identity_support.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/kept_answers.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "measurement/storage/persisted_config.h"
#include "platform/dispatch/test_support.h"
#include "testing/temp_container.h"

namespace {

// Every configuration in these tests is opened under this one name, so a later open sees what an
// earlier one wrote.
constexpr char kSuite[] = "identity.test";

class IdentityTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Consent is cleared first so no denial leaks in from another test; the scripted support is
  // installed before any identity exists, because installing replaces the shared support instance
  // that identities read through.
  void SetUp() override {
    APMConsentSettingsUtil::resetForTesting();
    APMDefaultIdentitySupport::setPlatformIdentitySupport(support_);
    config_ = APMPersistedConfig::initWithSuiteName(kSuite);
    ASSERT_NE(config_, nullptr);
  }
  // Removes the scripted support so tests outside the fixture, such as IdentityStatics, run with
  // no platform object.
  void TearDown() override {
    APMDefaultIdentitySupport::setPlatformIdentitySupport(nullptr);
    APMConsentSettingsUtil::resetForTesting();
  }
  // Takes a consent type such as "analytics_storage" or "ad_storage" and marks it denied.
  static void deny(const char* type) {
    APMConsentSettingsUtil::setConsentSettings(
        APMConsentSettingsUtil::Settings{{type, platform::Value(std::string("denied"))}});
  }
  // Moves the manual clock; the ad-ID cache time and the 24-hour token lapse are measured on it,
  // and pending persisted writes run within it.
  void advance(int seconds) { runtime_->advance(std::chrono::seconds(seconds)); }

  // By reverse declaration order this is destroyed last, after config_ and support_.
  testing_support::TempContainer container_;
  // Tests set its deviceID, hasManager, hasStatus and status fields; the identity only sees the
  // new values at its next refresh.
  std::shared_ptr<ScriptedIdentitySupport> support_ = std::make_shared<ScriptedIdentitySupport>();
  std::shared_ptr<APMPersistedConfig> config_;
};

// While denied, nothing is handed out, nothing is persisted and no stitching token is made; once
// consent is granted a 32-character ID is created and stored, and it survives a reopened
// configuration.
TEST_F(IdentityTest, AppInstanceIDSurvivesRestartAndFollowsAnalyticsConsent) {
  deny("analytics_storage");
  auto identity = APMIdentity::initWithPersistedConfig(config_);
  EXPECT_EQ(identity->appInstanceID(), std::nullopt);
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
  EXPECT_EQ(config_->appInstanceID(), std::nullopt) << "nothing persisted while denied";
  EXPECT_NE(identity->sessionStitchingTokenWithSessionNumber(1, false, false).has_value(), true);

  APMConsentSettingsUtil::resetForTesting();  // granted again
  // Moves past the cache time so this read refreshes and creates the ID.
  advance(5);
  std::optional<std::string> id = identity->appInstanceID();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(config_->appInstanceID(), id);

  // A new process: a new configuration object over the same files, and a new identity.
  advance(2);  // the writes reach the disk
  config_ = APMPersistedConfig::initWithSuiteName(kSuite);
  auto restarted = APMIdentity::initWithPersistedConfig(config_);
  // The restarted identity takes the stored ID rather than creating a new one.
  EXPECT_EQ(restarted->appInstanceID(), id);

  // A reset of analytics data gives the identity a new ID, which is then kept.
  restarted->setAppInstanceID(APMIdentity::randomAppInstanceID());
  std::optional<std::string> after = restarted->appInstanceID();
  EXPECT_NE(after, id);
  advance(2);
  config_ = APMPersistedConfig::initWithSuiteName(kSuite);
  // A third identity reads the replacement, so setAppInstanceID wrote it to the configuration.
  EXPECT_EQ(APMIdentity::initWithPersistedConfig(config_)->appInstanceID(), after);
}

TEST_F(IdentityTest, AdvertisingIDChangesReplaceTheInstallationOnlyAfterAFirstOne) {
  auto identity = APMIdentity::initWithPersistedConfig(config_);
  // SetUp cleared consent, so an ID exists to dereference.
  const std::string first = *identity->appInstanceID();  // no advertising ID yet

  support_->deviceID = "11111111-2222-3333-4444-555555555555";
  advance(2);
  // The hash is stored even though the instance ID is kept, and the reset flag stays false for
  // this first ID.
  EXPECT_EQ(identity->appInstanceID(), first) << "the very first advertising ID keeps the ID";
  EXPECT_EQ(config_->hashedResettableDeviceID(), apm_MD5String(*support_->deviceID));
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(identity->resettableDeviceID(), support_->deviceID);
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt) << "no vendor ID beside an ad ID";

  // Within the cache time (1 s by default) nothing is read again.
  support_->deviceID = "99999999-2222-3333-4444-555555555555";
  // No advance since the refresh at 308, so the new device ID is not read yet.
  EXPECT_EQ(identity->appInstanceID(), first);

  advance(2);
  // Past the cache time, a different advertising ID replaces the instance ID and raises the reset
  // flag.
  const std::string second = *identity->appInstanceID();
  EXPECT_NE(second, first);
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(config_->hashedResettableDeviceID(), apm_MD5String(*support_->deviceID));

  // The all-zero ID counts as none: the hash stays, the held ID is cleared.
  support_->deviceID = std::string(APMIdentity::kZeroDeviceID);
  advance(2);
  // The zero ID neither replaces the instance ID nor overwrites the stored hash.
  EXPECT_EQ(identity->appInstanceID(), second);
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(config_->hashedResettableDeviceID(),
            apm_MD5String("99999999-2222-3333-4444-555555555555"));
}

// The write of one event reads the identifiers once, however many of its answers it takes and
// however long it takes; the next write reads them again. Without kept answers each question past
// the cache time reads them.
TEST_F(IdentityTest, OneWriteReadsTheIdentifiersOnce) {
  const std::string first = "11111111-2222-3333-4444-555555555555";
  const std::string second = "22222222-2222-3333-4444-555555555555";
  auto identity = APMIdentity::initWithPersistedConfig(config_);
  support_->deviceID = first;
  // Puts the clock past the cache time so the scope's first getter does a real read.
  advance(2);
  {
    APMIdentity::EventScope write(identity.get());
    EXPECT_EQ(identity->resettableDeviceID(), first);
    support_->deviceID = second;
    advance(2);
    // The clock passed the cache time, yet the scope answers from its first read.
    EXPECT_EQ(identity->resettableDeviceID(), first);
  }
  // With the scope gone, the read after the advance sees the second ID.
  EXPECT_EQ(identity->resettableDeviceID(), second);

  // With kept answers off, the scope no longer pins anything: a read past the cache time inside it
  // sees the new ID.
  APMSetKeptAnswersEnabledForTesting(false);
  {
    APMIdentity::EventScope write(identity.get());
    EXPECT_EQ(identity->resettableDeviceID(), second);
    support_->deviceID = first;
    advance(2);
    EXPECT_EQ(identity->resettableDeviceID(), first);
  }
  // Turned back on so later tests run with kept answers.
  APMSetKeptAnswersEnabledForTesting(true);
}

// The write of one event reads the analytics-storage denial once: a change made during the write
// shows from the next write on. Without kept answers each question reads it.
TEST_F(IdentityTest, OneWriteReadsTheAnalyticsStorageDenialOnce) {
  auto identity = APMIdentity::initWithPersistedConfig(config_);
  {
    APMIdentity::EventScope write(identity.get());
    EXPECT_TRUE(identity->appInstanceID().has_value());
    deny("analytics_storage");
    // The denial made mid-scope is not seen; the scope's first read decided.
    EXPECT_TRUE(identity->appInstanceID().has_value());
  }
  {
    APMIdentity::EventScope write(identity.get());
    EXPECT_EQ(identity->appInstanceID(), std::nullopt);
  }
  // Without kept answers, a grant mid-scope is seen at once.
  APMSetKeptAnswersEnabledForTesting(false);
  {
    APMIdentity::EventScope write(identity.get());
    EXPECT_EQ(identity->appInstanceID(), std::nullopt);
    APMConsentSettingsUtil::setConsentSettings(APMConsentSettingsUtil::Settings{
        {"analytics_storage", platform::Value(std::string("granted"))}});
    EXPECT_TRUE(identity->appInstanceID().has_value());
  }
  APMSetKeptAnswersEnabledForTesting(true);
}

// The advertising ID is scripted before the identity exists, yet with ad storage denied it is
// neither read nor hashed, while the app instance ID, gated only by analytics storage, is still
// given.
TEST_F(IdentityTest, AdStorageDenialReadsAndStoresNoAdvertisingID) {
  deny("ad_storage");
  support_->deviceID = "11111111-2222-3333-4444-555555555555";
  auto identity = APMIdentity::initWithPersistedConfig(config_);
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
  EXPECT_EQ(config_->hashedResettableDeviceID(), std::nullopt);
  EXPECT_TRUE(identity->appInstanceID().has_value());
}

TEST_F(IdentityTest, TrackingStatusCodes) {
  struct Row {
    bool hasManager, hasStatus;
    int64_t platformStatus, expected;
  };
  // Rows as shown: no manager gives 6, a manager without status gives 5, platform 0 gives 4, 1 to
  // 3 pass through, and the out-of-range 7 gives 5.
  const Row rows[] = {{false, true, 3, 6}, {true, false, 3, 5}, {true, true, 0, 4},
                      {true, true, 1, 1},  {true, true, 2, 2},  {true, true, 3, 3},
                      {true, true, 7, 5}};
  for (const Row& row : rows) {
    support_->hasManager = row.hasManager;
    support_->hasStatus = row.hasStatus;
    support_->status = row.platformStatus;
    // A new identity for each row, so its first getter reads that row's scripted values.
    auto identity = APMIdentity::initWithPersistedConfig(config_);
    EXPECT_EQ(identity->appleConsentStatus(), row.expected) << row.platformStatus;
  }
  // With no platform object at all: status 6 and no advertising ID.
  APMDefaultIdentitySupport::setPlatformIdentitySupport(nullptr);
  auto bare = APMIdentity::initWithPersistedConfig(config_);
  EXPECT_EQ(bare->appleConsentStatus(), 6);
  EXPECT_EQ(bare->resettableDeviceID(), std::nullopt);
}

TEST_F(IdentityTest, SessionStitchingTokenKeepsAcrossOneSessionSequence) {
  auto identity = APMIdentity::initWithPersistedConfig(config_);
  struct Step {
    int64_t number;
    bool expired;
    bool kept;  // same token as the step before
  };
  // In this table each expired step gets a new token; an unexpired step keeps it for the same
  // number or the next (5 to 6), and a jump from 6 to 8 gets a new one.
  const Step steps[] = {{5, false, false}, {5, false, true}, {5, true, false}, {6, false, true},
                        {8, false, false}, {8, true, false}, {9, true, false}};
  std::optional<std::string> previous;
  for (const Step& step : steps) {
    std::optional<std::string> token =
        identity->sessionStitchingTokenWithSessionNumber(step.number, step.expired, true);
    ASSERT_TRUE(token.has_value());
    if (previous.has_value()) {
      EXPECT_EQ(token == previous, step.kept) << step.number;
    }
    previous = token;
  }
  // Without a user ID a new token lapses after 24 hours.
  auto fresh = identity->sessionStitchingTokenWithSessionNumber(20, false, false);
  advance(86399);
  // 86399 seconds after creation the token is still the same; one more second and it is replaced.
  EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(20, false, false), fresh);
  advance(1);
  EXPECT_NE(identity->sessionStitchingTokenWithSessionNumber(20, false, false), fresh);
  // The largest session number does not overflow when compared with its successor.
  identity->sessionStitchingTokenWithSessionNumber(INT64_MAX, true, true);
  // Only the presence of a token is checked here, not whether it was kept.
  EXPECT_TRUE(identity->sessionStitchingTokenWithSessionNumber(INT64_MIN, false, true));
}

TEST_F(IdentityTest, DiversionKeyAndEphemeralID) {
  // A stored 4-character key is of the wrong length, so the identity replaces it with a
  // 5-character key, persists it and returns that same key afterwards.
  config_->setDiversionKey("ABCD");
  auto identity = APMIdentity::initWithPersistedConfig(config_);
  const std::string key = identity->diversionKey();
  EXPECT_EQ(key.size(), 5u);
  EXPECT_NE(key, "ABCD");
  EXPECT_EQ(config_->diversionKey(), key);
  EXPECT_EQ(identity->diversionKey(), key);

  const std::string ephemeral = identity->ephemeralAppInstanceID();
  EXPECT_EQ(identity->ephemeralAppInstanceID(), ephemeral);
  identity->resetEphemeralAppInstanceID();
  EXPECT_NE(identity->ephemeralAppInstanceID(), ephemeral);
  // The ephemeral ID is held in memory only and is never written as the stored app instance ID.
  EXPECT_NE(config_->appInstanceID(), ephemeral);
}

TEST(IdentityStatics, NumericVersionFieldsAndLibraryVersion) {
  const std::pair<const char*, std::vector<int64_t>> rows[] = {
      {"1.2b.3", {1, 2, 3}}, {"7", {7}}, {"1..4", {1, 4}}, {"", {}}, {"10.0.1.9", {10, 0, 1, 9}}};
  for (const auto& [version, fields] : rows) {
    EXPECT_EQ(APMIdentity::numericFieldsFromAppVersionNumeric(version), fields) << version;
  }
  EXPECT_EQ(APMIdentity::rudAvidereruziLibraryVersion(), 120500);
  EXPECT_EQ(APMIdentifiers::sharedInstance().libraryVersion(), "120500");
}

TEST_F(IdentityTest, IdentifiersFacade) {
  APMIdentifiers& identifiers = APMIdentifiers::sharedInstance();
  identifiers.setOrigin("fa");
  identifiers.setOrigin("");
  EXPECT_EQ(identifiers.origin(), "fa") << "an empty origin is refused";
  // Two calls in a row return consecutive numbers.
  const int64_t first = std::stoll(identifiers.adEventID());
  EXPECT_EQ(std::stoll(identifiers.adEventID()),
            static_cast<int64_t>(static_cast<uint64_t>(first) + 1));

  auto identity = APMIdentity::initWithPersistedConfig(config_);
  // The empty app ID is refused, leaving "", so the next non-empty one still counts as the first.
  identity->setAppIDFromZMP("");
  EXPECT_EQ(identity->appIDFromZMP(), "");
  identity->setAppIDFromZMP("1:123:ios:abc");
  identity->setAppIDFromZMP("1:999:ios:zzz");
  EXPECT_EQ(identity->appIDFromZMP(), "1:123:ios:abc") << "only the first app ID counts";
  EXPECT_EQ(APMIdentity::initWithPersistedConfig(nullptr), nullptr);
}

// The identifiers read the controller's identity first and the shared one before the controller
// has taken it, each source with its own message when it has nothing.
TEST_F(IdentityTest, IdentifiersReadTheControllersIdentityFirst) {
  // The shared identity and the measurement state are reset, so no controller identity exists and
  // the monitor counts only this test's messages.
  APMIdentity::resetSharedInstanceForTesting();
  APMMeasurementState::shared().reset();
  APMScopedMonitor monitor;
  APMIdentifiers& identifiers = APMIdentifiers::sharedInstance();
  std::shared_ptr<APMIdentity> shared = APMIdentity::sharedInstance();
  ASSERT_NE(shared, nullptr);

  // No controller, a shared identity without an app ID.
  EXPECT_EQ(identifiers.duruziAppID(), "");
  // With no controller, a missing app ID is reported by the shared identity's code 37001.
  EXPECT_EQ(monitor.count(37001), 1u);
  EXPECT_FALSE(monitor.logged(37000));
  shared->setAppIDFromZMP("1:1:ios:shared");
  EXPECT_EQ(identifiers.duruziAppID(), "1:1:ios:shared");
  EXPECT_EQ(identifiers.analyticsAppID(), "1:1:ios:shared");

  // The controller's identity wins once there is one, and its absent app ID is its own message.
  auto controllers = APMIdentity::initWithPersistedConfig(config_);
  // Registers the controller's identity; from here on the facade reads it and ignores the shared
  // one.
  APMMeasurementState::shared().setHasSharedInstance(true);
  APMMeasurementState::shared().setIdentity(controllers);
  monitor.clear();
  EXPECT_EQ(identifiers.duruziAppID(), "");
  EXPECT_EQ(monitor.count(37000), 1u);
  EXPECT_FALSE(monitor.logged(37001));
  EXPECT_EQ(identifiers.analyticsAppID(), "");
  EXPECT_TRUE(monitor.logged(37005));
  controllers->setAppIDFromZMP("1:2:ios:controller");
  EXPECT_EQ(identifiers.duruziAppID(), "1:2:ios:controller");
  EXPECT_EQ(identifiers.appInstanceID(), controllers->appInstanceID().value());

  // With analytics storage denied neither identity has an app instance ID.
  deny("analytics_storage");
  monitor.clear();
  // The controller's identity has no ID under the denial: code 37002 only.
  EXPECT_EQ(identifiers.appInstanceID(), "");
  EXPECT_EQ(monitor.count(37002), 1u);
  EXPECT_FALSE(monitor.logged(37003));
  // With the controller gone, the facade falls back to the shared identity, whose empty answer
  // logs 37003.
  APMMeasurementState::shared().reset();
  monitor.clear();
  EXPECT_EQ(identifiers.appInstanceID(), "");
  EXPECT_EQ(monitor.count(37003), 1u);
  EXPECT_FALSE(monitor.logged(37002));
  // Left fresh for later tests.
  APMIdentity::resetSharedInstanceForTesting();
}

}  // namespace
