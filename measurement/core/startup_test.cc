// The controller's start-up: the component initialisation in its order, the database retry, the
// wiring of the lower layers, first open, app and OS updates across restarts, and the background
// task of resigning active.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/core/core_test_support.h"
#include "measurement/data/tcf_data.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/diversion_key.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/event_editing.h"
#include "measurement/foundation/file_paths.h"
#include "measurement/foundation/keychain_wrapper.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/scheduler.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/rules/rules_event_editing.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "platform/foundation/bundle_info.h"
#include "platform/uikit/application.h"
#include "testing/raw_database.h"
#include "testing/sync_counter.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;

// From here every commit of the library's connection that inserted (`change` "INSERT") or deleted
// ("DELETE") a raw event fails: the trigger breaks a deferred foreign key, which SQLite checks at
// the commit.
void FailCommitsThatChangeRawEvents(const std::string& change) {
  APMSqliteStore& store = *APMMeasurement::sharedInstance()->database()->store();
  for (const std::string& sql :
       {std::string("PRAGMA foreign_keys=ON"),
        std::string("CREATE TABLE test_parent (id INTEGER PRIMARY KEY)"),
        std::string("CREATE TABLE test_child (parent INTEGER REFERENCES test_parent(id) "
                    "DEFERRABLE INITIALLY DEFERRED)"),
        "CREATE TRIGGER test_fail AFTER " + change +
            " ON raw_events BEGIN INSERT INTO test_child VALUES (-1); END"}) {
    platform::Error error;
    EXPECT_TRUE(store.executeSQL(sql, &error)) << sql << error.description();
  }
}

void LetCommitsSucceedAgain() {
  APMSqliteStore& store = *APMMeasurement::sharedInstance()->database()->store();
  for (const char* sql : {"DROP TRIGGER test_fail", "DROP TABLE test_child",
                          "DROP TABLE test_parent", "PRAGMA foreign_keys=OFF"}) {
    platform::Error error;
    EXPECT_TRUE(store.executeSQL(sql, &error)) << sql << error.description();
  }
}

class StartupTest : public CoreTest {
 protected:
  StartupTest() {
    APMMeasurement::setInitializationStepObserverForTesting(
        [this](std::string_view step) { steps_.emplace_back(step); });
    APMMeasurement::setEventHandlingObserverForTesting(
        [this](const APMEvent& event) { handled_.push_back(event.copy()); });
    setBundle("1.0");
  }
  ~StartupTest() override { platform::BundleInfo::setMain(std::nullopt); }

  void setBundle(const std::string& version, platform::Value::Dictionary extra = {}) {
    extra[platform::kBundleIdentifierKey] = platform::Value("com.example.vault");
    extra[platform::kBundleShortVersionKey] = platform::Value(version);
    platform::BundleInfo::setMain(platform::BundleInfo("/nonexistent-bundle", std::move(extra)));
  }

  // A new launch over the same container: the persisted files are written, every process-wide
  // object is made anew, and the host is configured again.
  void relaunch() {
    newProcess();
    configure();
  }
  // The same up to the point where the app configures the host.
  void newProcess() {
    APMPersistedConfig::sharedInstance()->synchronizeToDisk();
    runtime_->runUntilIdle();
    resetLibraryState();
    APMMeasurement::setExperimentManagerForTesting(
        APMEManager::initWithTaskManager(APMETaskManager::init()));
    APMMeasurement::setInitializationStepObserverForTesting(
        [this](std::string_view step) { steps_.emplace_back(step); });
    APMMeasurement::setEventHandlingObserverForTesting(
        [this](const APMEvent& event) { handled_.push_back(event.copy()); });
    ZOZOvuzadudiRegisterLibrary();
    steps_.clear();
    handled_.clear();
    events_.clear();
    listen();
  }

  std::shared_ptr<APMEvent> handled(const std::string& name) const {
    for (const auto& e : handled_) {
      if (e->name() == name) return e;
    }
    return nullptr;
  }
  std::optional<APMUserAttribute> property(const std::string& name) const {
    platform::Error error;
    return APMMeasurement::sharedInstance()->database()->userAttributeWithName(name, &error);
  }

  // What a step of the component initialisation leaves behind, read from the controller and the
  // stores.
  struct Effect {
    const char* step;
    std::function<bool(const APMMeasurement&)> seen;
  };
  // Configures the host, reads the state at the beginning of every step and once at the end, and
  // expects each effect to show first at a later reading than the one before it. The step names
  // only mark the moments of reading; the order checked is the order of the effects.
  void expectEffectsInOrder(const std::vector<Effect>& effects) {
    std::vector<std::optional<size_t>> firstSeen(effects.size());
    size_t readings = 0;
    auto read = [&] {
      std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
      if (controller == nullptr) return;
      for (size_t i = 0; i < effects.size(); ++i) {
        if (!firstSeen[i] && effects[i].seen(*controller)) firstSeen[i] = readings;
      }
      ++readings;
    };
    APMMeasurement::setInitializationStepObserverForTesting([&](std::string_view) { read(); });
    configure();
    ASSERT_TRUE(APMMeasurement::sharedInstance()->didInitializeComponents());
    read();
    APMMeasurement::setInitializationStepObserverForTesting(nullptr);
    for (size_t i = 0; i < effects.size(); ++i) {
      ASSERT_TRUE(firstSeen[i].has_value()) << effects[i].step << " never took effect";
      // Nothing was done before the first step.
      EXPECT_GT(*firstSeen[i], 0u) << effects[i].step;
      if (i > 0) {
        EXPECT_GT(*firstSeen[i], *firstSeen[i - 1])
            << effects[i].step << " took effect no later than " << effects[i - 1].step;
      }
    }
  }

  std::vector<std::string> steps_;
  std::vector<std::shared_ptr<APMEvent>> handled_;
};

// The steps of the component initialisation, told apart by what each leaves behind: before start
// every step is given something to do, and the state read as the steps go places each effect.
TEST_F(StartupTest, ComponentsAreInitialisedInTheirOrder) {
  // Work for the steps: property-list consent defaults and ad-personalisation switch, an older app
  // and OS version, stored feature rollouts, and in the database a legacy campaign property,
  // counted sessions and an expired membership value. (A stored launch link would go with first
  // open on a first launch; ALaunchLinkIsKeptAndReportedAtStartUp follows it.)
  setBundle("1.0", {{"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", platform::Value(true)},
                    {"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS",
                     platform::Value(false)}});
  auto persisted = APMPersistedConfig::sharedInstance();
  persisted->setAppVersion("0.9");
  persisted->setOSVersion("0.9-old");
  persisted->setZezuvizoFeatureRollouts("rollouts");
  {
    platform::Error error;
    auto database =
        APMDatabase::initWithDatabaseName(APMMeasurement::kDatabaseName, persisted, &error);
    ASSERT_NE(database, nullptr);
    auto zbraid = APMUserAttribute::initWithOrigin("auto", "_zbraid", APMValue("gb-1"), 12.5);
    ASSERT_TRUE(database->updateUserAttribute(*zbraid, &error));
    ASSERT_TRUE(database->updateEventAggregates(*APMEventAggregates::initWithName("_s", 7, 0, 0, 0),
                                                &error));
    ASSERT_TRUE(database->updateODMValue("v", "odm1_value", 1, &error));
  }
  expectEffectsInOrder({
      {"identity",
       [](const APMMeasurement&) { return APMMeasurementState::shared().identity() != nullptr; }},
      {"prospective consent",
       [](const APMMeasurement&) {
         return APMConsentSettingsUtil::consentSource() == kAPMConsentSourcePublicStart;
       }},
      {"persisted app ID",
       [persisted](const APMMeasurement& c) { return persisted->appIDFromZMP() == c.appID(); }},
      {"database", [](const APMMeasurement& c) { return c.database() != nullptr; }},
      {"remote configuration",
       [](const APMMeasurement&) {
         return APMMeasurementState::shared().remoteConfig() != nullptr;
       }},
      {"audiences", [](const APMMeasurement& c) { return c.audience() != nullptr; }},
      {"session reporter", [](const APMMeasurement& c) { return c.sessionReporter() != nullptr; }},
      {"backup exclusion",
       [](const APMMeasurement&) {
         return APMIsFileExcludedFromBackup(APMLibraryDirectoryPath());
       }},
      {"ready", [this](const APMMeasurement&) { return monitor_.logged(23016); }},
      {"expired membership value",
       [](const APMMeasurement& c) {
         platform::Error error;
         return c.database() && !c.database()->ODMValueWithName("odm1_value", &error);
       }},
      {"campaign cache",
       [persisted](const APMMeasurement&) {
         return persisted->adCampaignInfoBuffer().has_value();
       }},
      {"non-personalised ads",
       [this](const APMMeasurement& c) { return c.database() && property("_npa").has_value(); }},
      {"session number",
       [persisted](const APMMeasurement&) { return persisted->sessionNumber() >= 7; }},
      {"first open", [this](const APMMeasurement&) { return handled("_f") != nullptr; }},
      {"app and OS updates",
       [persisted](const APMMeasurement&) {
         return persisted->appVersion() == "1.0" && persisted->osVersion() != "0.9-old";
       }},
      {"search-ad reporter",
       [](const APMMeasurement& c) { return c.searchAdReporter() != nullptr; }},
      {"TCF", [](const APMMeasurement& c) { return c.tcfClient() != nullptr; }},
      {"feature rollouts",
       [persisted](const APMMeasurement&) {
         return !persisted->zezuvizoFeatureRollouts().has_value();
       }},
  });
  EXPECT_TRUE(monitor_.logged(23012));
}

// A reset left unfinished is wiped out first, its ID then goes to the identity, and only then is
// the app ID recorded and the database opened.
TEST_F(StartupTest, AnUnfinishedResetIsFinishedBeforeTheDatabaseOpens) {
  APMAnalytics::setResetRetryCount(1);
  APMUserDefaults(std::string(APMAnalytics::kSuiteName))
      .setObject(platform::Value("0123456789ABCDEF0123456789ABCDEF"),
                 "app_instance_id_after_reset");
  auto persisted = APMPersistedConfig::sharedInstance();
  expectEffectsInOrder({
      {"identity",
       [](const APMMeasurement&) { return APMMeasurementState::shared().identity() != nullptr; }},
      {"wipe", [](const APMMeasurement&) { return APMAnalytics::resetRetryCount() == 0; }},
      {"app instance ID after reset",
       [](const APMMeasurement&) { return !APMAnalytics::appInstanceIDAfterReset().has_value(); }},
      {"persisted app ID",
       [persisted](const APMMeasurement& c) { return persisted->appIDFromZMP() == c.appID(); }},
      {"database", [](const APMMeasurement& c) { return c.database() != nullptr; }},
  });
  EXPECT_EQ(persisted->appInstanceID(), "0123456789ABCDEF0123456789ABCDEF");
}

TEST_F(StartupTest, TheNonPersonalisedAdsPropertyIsInPlaceBeforeFirstOpen) {
  setBundle("1.0", {{"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS",
                     platform::Value(false)}});
  std::optional<APMUserAttribute> atFirstOpen;
  APMMeasurement::setInitializationStepObserverForTesting([&](std::string_view step) {
    if (step == "first open") atFirstOpen = property("_npa");
  });
  configure();
  ASSERT_TRUE(atFirstOpen.has_value());
  EXPECT_EQ(atFirstOpen->value(), APMValue(int64_t{1}));
}

TEST_F(StartupTest, StartWiresTheLowerLayersToTheController) {
  configure();
  auto controller = APMMeasurement::sharedInstance();
  ASSERT_NE(controller->remoteConfigInstance(), nullptr);
  // The remote configuration serves the limits and is the one the state reports.
  EXPECT_EQ(APMConfigLimits::current().get(),
            static_cast<const APMConfigLimits*>(controller->remoteConfigInstance().get()));
  EXPECT_EQ(APMMeasurementState::shared().remoteConfig(), controller->remoteConfigInstance());
  EXPECT_EQ(APMMeasurement::remoteConfig(), controller->remoteConfigInstance());
  EXPECT_TRUE(APMMeasurementState::shared().hasSharedInstance());
  EXPECT_TRUE(APMMeasurementState::shared().isEnabled());
  // The diversion key lives in the persisted configuration.
  ASSERT_NE(APMDiversionKey::shared(), nullptr);
  const std::string key = APMDiversionKey::shared()->diversionKey();
  EXPECT_EQ(key.size(), APMDiversionKey::kLength);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->diversionKey(), key);
  ASSERT_NE(controller->experimentManager(), nullptr);
  // Registering the library installs the interpreter as the event-editing runtime.
  EXPECT_NE(std::dynamic_pointer_cast<APMPRulesEventEditing>(APMPEventEditing::init()), nullptr);

  // Disabling reaches the state too.
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  EXPECT_FALSE(APMMeasurementState::shared().isEnabled());
}

// Enabling says, once collection is on, how to turn automatic screen reporting off; an app that
// turned it off with a boolean NO hears nothing of it. The first key decides when both are there.
TEST_F(StartupTest, EnablingSaysHowToTurnAutomaticScreenReportingOff) {
  struct Case {
    const char* label;
    platform::Value::Dictionary plist;
    bool says;
  };
  const std::vector<Case> cases = {
      {"neither key", {}, true},
      {"screen reporting NO", {{"ZezuvizoScreenReportingEnabled", platform::Value(false)}}, false},
      {"automatic screen reporting NO",
       {{"ZezuvizoAutomaticScreenReportingEnabled", platform::Value(false)}},
       false},
      {"first key YES wins over the second's NO",
       {{"ZezuvizoScreenReportingEnabled", platform::Value(true)},
        {"ZezuvizoAutomaticScreenReportingEnabled", platform::Value(false)}},
       true},
      {"a string is not a boolean",
       {{"ZezuvizoAutomaticScreenReportingEnabled", platform::Value("NO")}},
       true},
  };
  for (const Case& c : cases) {
    setBundle("1.0", c.plist);
    monitor_.clear();
    if (APMMeasurement::sharedInstance() == nullptr) {
      configure();
    } else {
      relaunch();
    }
    runtime_->runUntilIdle();
    ASSERT_TRUE(monitor_.logged(23012)) << c.label;
    const auto record = monitor_.find(23220);
    EXPECT_EQ(record != nullptr, c.says) << c.label;
    if (record == nullptr) continue;
    EXPECT_EQ(record->level, 6) << c.label;
    EXPECT_EQ(record->message,
              "Analytics screen reporting is enabled. Call Analytics.logEvent("
              "AnalyticsEventScreenView, parameters: [...]) to log a screen view event. To disable "
              "automatic screen reporting, set the flag ZezuvizoAutomaticScreenReportingEnabled to "
              "NO (boolean) in the Info.plist")
        << c.label;
    // It follows the line that says collection is on.
    const std::vector<int64_t> codes = monitor_.codes();
    const auto enabled = std::find(codes.begin(), codes.end(), 23012);
    EXPECT_NE(std::find(enabled, codes.end(), 23220), codes.end()) << c.label;
  }
}

TEST_F(StartupTest, ADatabaseThatOpensOnTheSecondTryLetsStartUpGoOn) {
  // A folder where the database file belongs makes the open fail; it goes before the retry.
  const auto blocker = APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName);
  std::filesystem::create_directories(blocker / "x");
  APMMeasurement::setInitializationStepObserverForTesting([&](std::string_view step) {
    steps_.emplace_back(step);
    if (step == "database retry") std::filesystem::remove_all(blocker);
  });
  configure();
  EXPECT_NE(std::find(steps_.begin(), steps_.end(), "database retry"), steps_.end());
  EXPECT_TRUE(APMMeasurement::sharedInstance()->didInitializeComponents());
  EXPECT_NE(APMMeasurement::sharedInstance()->database(), nullptr);
  EXPECT_FALSE(monitor_.logged(23011));
}

TEST_F(StartupTest, TwoFailedOpensDisableMeasurementAndTheNextEnableRetriesEverything) {
  const auto blocker = APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName);
  std::filesystem::create_directories(blocker / "x");
  configure();
  auto controller = APMMeasurement::sharedInstance();
  EXPECT_TRUE(monitor_.logged(23011));
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_FALSE(controller->didInitializeComponents());
  EXPECT_EQ(steps_.back(), "database retry");

  std::filesystem::remove_all(blocker);
  steps_.clear();
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(true);
  runtime_->runUntilIdle();
  EXPECT_TRUE(controller->isEnabled());
  EXPECT_TRUE(controller->didInitializeComponents());
  ASSERT_FALSE(steps_.empty());
  EXPECT_EQ(steps_.front(), "identity");
  EXPECT_EQ(steps_.back(), "lifecycle notifications");
}

TEST_F(StartupTest, FirstOpenUsesTheKeychainCountAndRoundsItsTime) {
  // A count left in the keychain by an earlier install of the app, which first ran an older
  // version: the count alone makes this a first open after an install.
  ASSERT_TRUE(APMKeychainWrapper::upsertKeychainValue("1", "_pfo", "com.example.vault"));
  APMUserDefaults::sharedUserDefaults()->setObject(platform::Value("0.9"),
                                                   "/duruzi/measurement/original_app_version");
  APMAnalytics::setLoadTimestamp(1700000000.5);
  configure();
  auto controller = APMMeasurement::sharedInstance();
  EXPECT_EQ(controller->initTimestamp(), 1700000000.5);

  auto fi = property("_fi");
  auto fot = property("_fot");
  ASSERT_TRUE(fi && fot);
  EXPECT_EQ(fi->value().int64Value(), 1);
  EXPECT_EQ(fot->value().int64Value(), 1700002800000);
  EXPECT_EQ(fot->lastSetTimestamp(), 1700000000.5);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->firstOpenTimestampMilliseconds(), 1700000000500);
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->loadTimestampValue().has_value());

  auto firstOpen = handled("_f");
  ASSERT_NE(firstOpen, nullptr);
  EXPECT_EQ(firstOpen->origin(), "auto");
  EXPECT_EQ(firstOpen->timestamp(), 1700000000.5);
  EXPECT_EQ(firstOpen->parameters().at("_pfo").int64Value(), 1);
  EXPECT_EQ(firstOpen->parameters().at("_uwa").int64Value(), 0);
  EXPECT_GT(firstOpen->parameters().at("_elt").int64Value(), 0);
  EXPECT_EQ(firstOpen->parameters().count("_dac"), 0u);
  auto engagement = handled("_e");
  ASSERT_NE(engagement, nullptr);
  EXPECT_EQ(engagement->parameters().at("_et").int64Value(), 1);

  // The stored first open counts this install too; the next launch sends no first open and keeps
  // the count at "2".
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "com.example.vault"), "2");
  relaunch();
  EXPECT_EQ(handled("_f"), nullptr);
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "com.example.vault"), "2");
}

TEST_F(StartupTest, AFreshInstallWithoutACountSendsZeroAndTheOriginalVersionAnswer) {
  configure();
  auto firstOpen = handled("_f");
  ASSERT_NE(firstOpen, nullptr);
  EXPECT_EQ(firstOpen->parameters().at("_pfo").int64Value(), 0);
  // The first version the library sees is the original one.
  EXPECT_EQ(property("_fi")->value().int64Value(), 1);
  EXPECT_EQ(firstOpen->parameters().at("_uwa").int64Value(), 0);
  // Once the first open is stored the keychain counts it.
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "com.example.vault"), "1");
  relaunch();
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "com.example.vault"), "1");
  // A later launch puts back a count that went missing.
  APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", "com.example.vault");
  relaunch();
  EXPECT_EQ(handled("_f"), nullptr);
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "com.example.vault"), "1");
}

// Without a count, a first version other than this one makes it no first open after an install.
TEST_F(StartupTest, AFreshInstallUnderAnotherFirstVersionSendsNoFirstOpenAfterInstall) {
  APMUserDefaults::sharedUserDefaults()->setObject(platform::Value("0.9"),
                                                   "/duruzi/measurement/original_app_version");
  configure();
  ASSERT_NE(handled("_f"), nullptr);
  EXPECT_EQ(property("_fi")->value().int64Value(), 0);
}

TEST_F(StartupTest, AStartBeforeDisablingRecordsTheDeferredCollectionOnFirstOpen) {
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  configure();
  EXPECT_EQ(APMAnalytics::deferredAnalyticsCollection(), platform::Value(int64_t{1}));
  EXPECT_EQ(handled("_f"), nullptr);
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(true);
  runtime_->runUntilIdle();
  auto firstOpen = handled("_f");
  ASSERT_NE(firstOpen, nullptr);
  EXPECT_EQ(firstOpen->parameters().at("_dac").int64Value(), 1);
  EXPECT_FALSE(APMAnalytics::deferredAnalyticsCollection().has_value());
}

// A reset asked for before the host was configured, in a launch that then ended, is finished by
// the next start: the ID the app was told of becomes the identity's, the one every bundle carries.
TEST_F(StartupTest, AResetLeftUnfinishedHandsItsIDToTheIdentityAtTheNextStart) {
  configure();
  const std::optional<std::string> before = ZOZOvuzadudi::appInstanceID();
  ASSERT_TRUE(before.has_value());

  newProcess();
  ZOZOvuzadudi::resetAnalyticsData();
  runtime_->runUntilIdle();
  const std::optional<std::string> held = ZOZOvuzadudi::appInstanceID();
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(*held, *before);
  EXPECT_EQ(APMAnalytics::appInstanceIDAfterReset(), held);

  newProcess();
  configure();
  EXPECT_FALSE(APMAnalytics::appInstanceIDAfterReset().has_value());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appInstanceID(), held);
  EXPECT_EQ(APMIdentity::sharedInstance()->appInstanceID(), held);
  EXPECT_EQ(ZOZOvuzadudi::appInstanceID(), held);
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);

  relaunch();
  EXPECT_EQ(ZOZOvuzadudi::appInstanceID(), held);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appInstanceID(), held);
}

TEST_F(StartupTest, RoundingMovesUpToTheNextWholeHour) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 3600000},
      {7200000, 10800000},
      {7199999, 7200000},
      {1700000000500, 1700002800000},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(APMMeasurement::timestampMillisRoundedUpToNextHour(in), out) << in;
  }
}

TEST_F(StartupTest, AppAndOSUpdatesAreSeenAcrossLaunches) {
  listen();
  configure();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appVersion(), "1.0");
  EXPECT_TRUE(APMPersistedConfig::sharedInstance()->osVersion().has_value());
  auto updates = [this] {
    std::vector<std::string> names;
    for (const auto& name : eventNames()) {
      if (name == "_au" || name == "_ou") names.push_back(name);
    }
    return names;
  };
  EXPECT_TRUE(updates().empty());

  relaunch();
  EXPECT_TRUE(updates().empty());

  setBundle("1.1");
  APMPersistedConfig::sharedInstance()->setOSVersion("0.9-old");
  relaunch();
  EXPECT_EQ(updates(), (std::vector<std::string>{"_au", "_ou"}));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(*events_[0]->parameters().at("_pv").stringValue(), "1.0");
  EXPECT_EQ(*events_[1]->parameters().at("_po").stringValue(), "0.9-old");
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appVersion(), "1.1");
}

// The turn that enables measurement stays short whatever the files hold: the database, whose
// open checks the whole file, opens in a turn of its own after it, and the configuration in force
// is taken up in the start's last turn.
TEST_F(StartupTest, TheEnablingTurnLeavesTheDatabaseToATurnOfItsOwn) {
  std::vector<std::string> pending;
  std::map<std::string, std::string> turnOfStep;
  APMMeasurement::setInitializationStepObserverForTesting(
      [&](std::string_view step) { pending.emplace_back(step); });
  APMScheduler::setTurnObserverForTesting([&](std::string_view id, platform::Duration) {
    for (const std::string& step : pending) turnOfStep.emplace(step, std::string(id));
    pending.clear();
  });
  configure();
  APMScheduler::setTurnObserverForTesting(nullptr);
  APMMeasurement::setInitializationStepObserverForTesting(nullptr);
  const std::pair<const char*, const char*> expected[] = {
      {"identity", "APMMeasurement:618"},
      {"update persisted app ID", "APMMeasurement:618"},
      {"database", "APMMeasurement:startOpen"},
      {"remote configuration", "APMMeasurement:startOpen"},
      {"audiences", "APMMeasurement:start"},
      {"lifecycle notifications", "APMMeasurement:start"},
  };
  for (const auto& [step, turn] : expected) {
    ASSERT_TRUE(turnOfStep.contains(step)) << step;
    EXPECT_EQ(turnOfStep.at(step), turn) << step;
  }
  EXPECT_TRUE(APMMeasurement::sharedInstance()->didInitializeComponents());
}

// The next launch reads its stored configuration in turns of their own (the read, each part of
// the parse, then the turn that puts it in force and ends the start). Events logged while those
// turns go wait for the start's end: each is handled after it, in the order logged, with the
// stored configuration in force (its blocklisted event rejected, the others stored), none lost.
TEST_F(StartupTest, EventsLoggedWhileTheStoredConfigurationIsReadWaitForTheStart) {
  configure();
  {
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    ASSERT_NE(controller, nullptr);
    APMPBMeasurementConfig config;
    APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, controller->appID());
    // A version, so that its parse says so (29014).
    APMPBMessageSetInt64(config, APMPBMeasurementConfig::kVersion, 7);
    APMPBEventConfig spam;
    APMPBMessageSetString(spam, APMPBEventConfig::kName, "spam");
    APMPBMessageSetBool(spam, APMPBEventConfig::kBlocklisted, true);
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kEventConfig,
                         std::vector<APMPBEventConfig>{spam});
    bool stored = false;
    controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [&] {
      stored = controller->remoteConfigInstance()->updateMeasurementConfig(config);
    });
    ASSERT_TRUE(stored);
  }
  newProcess();
  std::vector<std::string> sequence;
  const std::vector<std::string> logged = {"kept_0", "kept_1", "spam", "kept_2"};
  APMMeasurement::setEventHandlingObserverForTesting([&](const APMEvent& event) {
    if (std::find(logged.begin(), logged.end(), event.name()) != logged.end()) {
      sequence.push_back("handled " + event.name());
    }
  });
  auto log = [](const std::string& name) {
    APMMeasurement::sharedInstance()->logEventWithOrigin("app", true, name, {}, 1700000000.0, true,
                                                         false, true, {}, std::nullopt);
  };
  // The turns the stored configuration was parsed in.
  std::vector<std::string> parsedIn;
  size_t parses = monitor_.count(29014);
  APMScheduler::setTurnObserverForTesting([&](std::string_view id, platform::Duration) {
    if (const size_t now = monitor_.count(29014); now != parses) {
      parsedIn.emplace_back(id);
      parses = now;
    }
    if (!id.starts_with("APMMeasurement:start")) return;
    sequence.emplace_back(id);
    if (id == "APMMeasurement:startOpen") log("kept_0");
    if (id == "APMMeasurement:startRead") log("kept_1");
    if (id == "APMMeasurement:startParse") {
      log("spam");
      log("kept_2");
    }
  });
  configure();
  APMScheduler::setTurnObserverForTesting(nullptr);
  EXPECT_EQ(sequence, (std::vector<std::string>{
                          "APMMeasurement:startOpen", "APMMeasurement:startRead",
                          "APMMeasurement:startParse", "APMMeasurement:start", "handled kept_0",
                          "handled kept_1", "handled spam", "handled kept_2"}));
  // Parsed once, in the parse's turn: the turn that opens the database reads none of it.
  EXPECT_EQ(parsedIn, std::vector<std::string>{"APMMeasurement:startParse"});
  EXPECT_TRUE(monitor_.logged(23052));
  EXPECT_FALSE(monitor_.logged(23071));
  APMSqliteStore& store = *APMMeasurement::sharedInstance()->database()->store();
  auto count = [&](const std::string& name) {
    return store.rowCountForTableWithName("raw_events", "name", platform::Value(name), nullptr)
        .value_or(-1);
  };
  EXPECT_EQ(count("kept_0"), 1);
  EXPECT_EQ(count("kept_1"), 1);
  EXPECT_EQ(count("kept_2"), 1);
  EXPECT_EQ(count("spam"), 0);
}

// Events logged while the start holds the worker's other work run after it, a turn each, and
// share one commit: the batch's commit the first of them queues goes behind the rest (on a slow
// disk a commit costs its syncs, and a stop right after a start saves what its wait allows).
TEST_F(StartupTest, EventsKeptByTheStartShareOneCommit) {
  configure();
  newProcess();
  constexpr int kKept = 12;
  struct Commits {
    std::atomic<bool> counting{false};
    std::atomic<int> count{0};
  } commits;
  sqlite3* db = nullptr;
  int handledKept = 0;
  APMMeasurement::setEventHandlingObserverForTesting([&](const APMEvent& event) {
    if (!event.name().starts_with("kept_")) return;
    ++handledKept;
    commits.counting = true;
  });
  APMScheduler::setTurnObserverForTesting([&](std::string_view id, platform::Duration) {
    if (id != "APMMeasurement:startOpen" || db != nullptr) return;
    db = APMMeasurement::sharedInstance()->database()->store()->sqliteHandle();
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) -> int {
          auto* c = static_cast<Commits*>(context);
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
          if (c->counting && sql != nullptr && std::string_view(sql) == "END TRANSACTION") {
            ++c->count;
          }
          return 0;
        },
        &commits);
    for (int i = 0; i < kKept; ++i) {
      APMMeasurement::sharedInstance()->logEventWithOrigin("app", true, absl::StrCat("kept_", i),
                                                           {}, 1700000000.0, true, false, true, {},
                                                           std::nullopt);
    }
  });
  configure();
  APMScheduler::setTurnObserverForTesting(nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(handledKept, kKept);
  EXPECT_EQ(commits.count.load(), 1);
  // Once the kept work has run, an event's commit is queued as before: it commits.
  APMMeasurement::sharedInstance()->logEventWithOrigin("app", true, "kept_after", {}, 1700000000.0,
                                                       true, false, true, {}, std::nullopt);
  runtime_->runUntilIdle();
  APMMeasurement::setEventHandlingObserverForTesting(nullptr);
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  EXPECT_EQ(handledKept, kKept + 1);
  EXPECT_EQ(commits.count.load(), 2);
  APMSqliteStore& store = *APMMeasurement::sharedInstance()->database()->store();
  for (int i = 0; i < kKept; ++i) {
    EXPECT_EQ(store
                  .rowCountForTableWithName("raw_events", "name",
                                            platform::Value(absl::StrCat("kept_", i)), nullptr)
                  .value_or(-1),
              1);
  }
}

// A start stopped by an exception in its last turn still lets go of what it held: an event logged
// while it ran is handled after it (not kept for ever behind a start that will not end).
TEST_F(StartupTest, AStartStoppedInItsLastTurnLetsTheWorkItHeldRun) {
  APMMeasurement::setInitializationStepObserverForTesting([](std::string_view step) {
    if (step != "audiences") return;
    APMMeasurement::sharedInstance()->logEventWithOrigin(
        "app", true, "held_by_start", {}, 1700000000.0, true, false, true, {}, std::nullopt);
    throw std::runtime_error("stopped");
  });
  configure();
  APMMeasurement::setInitializationStepObserverForTesting(nullptr);
  EXPECT_TRUE(monitor_.logged(30000));
  EXPECT_NE(handled("held_by_start"), nullptr);
}

// Start-up's own writes (the schema of a new file, stale rows, the legacy campaign property, first
// open and its properties, the session's properties and backfill) share the worker's batch: the
// events logged the moment the app starts wait behind a few commits, not behind one sync per
// write. Counted as the syncs of the database file, one per commit that changed it.
TEST_F(StartupTest, StartUpCostsAFewCommits) {
  struct Case {
    const char* name;
    bool existing;  // a database from an earlier launch, a month old, with a legacy property
    int64_t syncs;
  };
  const Case cases[] = {
      // The schema; first open with its two properties; the session with its properties.
      {"a new database", false, 3},
      // Stale rows, the legacy property and the new session together.
      {"an existing database", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempContainer container;
    const std::string path =
        APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName).string();
    if (c.existing) {
      newProcess();
      configure();
      APMAnalytics::logEventWithName("old_tap", {});
      runtime_->runUntilIdle();
      auto attribute = APMUserAttribute::initWithOrigin("auto", "_zbraid", APMValue("gb-1"), 12.5);
      ASSERT_TRUE(attribute.has_value());
      platform::Error error;
      ASSERT_TRUE(
          APMMeasurement::sharedInstance()->database()->updateUserAttribute(*attribute, &error));
    }
    newProcess();
    // Past the age at which stored rows are stale, and past the session's timeout.
    if (c.existing) runtime_->advance(std::chrono::hours(24 * 30));
    {
      testing_support::SyncCounter syncs;
      configure();
      ASSERT_TRUE(APMMeasurement::sharedInstance()->didInitializeComponents());
      EXPECT_EQ(syncs.syncsOf(path), c.syncs);
    }
    // Start-up did its work: first open once, a session, no stale row, no legacy property.
    testing_support::RawDatabase raw(path, testing_support::RawDatabase::Access::kReadOnly);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM raw_events WHERE name IN ('_f', 'old_tap')"),
              c.existing ? "0" : "1");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM raw_events WHERE name='_s'"), "1");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM user_attributes WHERE name IN ('_fot', '_sid')"),
              "2");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM user_attributes WHERE name='_zbraid'"), "0");
    resetLibraryState();
  }
}

// First open's properties and its event share one commit, and first open keeps nothing outside the
// database before it: when that commit fails (a deferred foreign key that the stored event breaks),
// or when the event alone is refused while its properties could be stored (a trigger that aborts
// its insert), no first-open property stays, the load time is kept, and the next launch reports
// first open with the first launch's time.
TEST_F(StartupTest, AFirstOpenLostWithItsCommitIsReportedAtTheNextLaunch) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* undo;
  };
  const Case cases[] = {
      {"the commit fails", [] { FailCommitsThatChangeRawEvents("INSERT"); }, nullptr},
      {"the event alone is refused",
       [] {
         platform::Error error;
         EXPECT_TRUE(APMMeasurement::sharedInstance()->database()->store()->executeSQL(
             "CREATE TRIGGER test_refuse BEFORE INSERT ON raw_events WHEN NEW.name = '_f' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END",
             &error))
             << error.description();
       },
       "DROP TRIGGER test_refuse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempContainer container;
    newProcess();
    monitor_.clear();
    const double firstLaunch = runtime_->manualClock()->nowSeconds();
    APMMeasurement::setInitializationStepObserverForTesting([&](std::string_view step) {
      if (step == "first open") {
        // What start-up wrote so far is committed; from here first open cannot be stored.
        APMMeasurement::sharedInstance()->commitBatchedWritesOnWorkerQueue();
        c.fail();
      } else if (step == "stored campaign or deferred deep link") {
        if (c.undo == nullptr) {
          LetCommitsSucceedAgain();
          return;
        }
        platform::Error error;
        EXPECT_TRUE(
            APMMeasurement::sharedInstance()->database()->store()->executeSQL(c.undo, &error));
      }
    });
    configure();
    EXPECT_TRUE(monitor_.logged(23021));
    EXPECT_TRUE(APMPersistedConfig::sharedInstance()->loadTimestampValue().has_value());
    const std::string path =
        APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName).string();
    {
      testing_support::RawDatabase raw(path, testing_support::RawDatabase::Access::kReadOnly);
      EXPECT_EQ(raw.scalar("SELECT count(*) FROM raw_events WHERE name='_f'"), "0");
      EXPECT_EQ(raw.scalar("SELECT count(*) FROM user_attributes WHERE name IN ('_fi', '_fot')"),
                "0");
    }

    newProcess();
    runtime_->advance(std::chrono::hours(1));
    configure();
    testing_support::RawDatabase raw(path, testing_support::RawDatabase::Access::kReadOnly);
    // One first open, at the first launch's time (an hour before this launch).
    EXPECT_EQ(raw.query("SELECT timestamp = " + std::to_string(firstLaunch) +
                        " FROM raw_events WHERE name='_f'"),
              (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM user_attributes WHERE name IN ('_fi', '_fot')"),
              "2");
    EXPECT_FALSE(APMPersistedConfig::sharedInstance()->loadTimestampValue().has_value());
    resetLibraryState();
  }
}

// The stale-data deletion of start-up is a member of the worker's batch: the time of the deletion
// is kept only once the batch committed. Here the batch's commit fails (a deferred foreign key that
// each deleted event breaks): the stale rows stay and the time of the last deletion is unchanged,
// so the next start-up deletes them.
TEST_F(StartupTest, AStaleDataDeletionLostWithItsBatchKeepsNoTime) {
  configure();
  APMAnalytics::logEventWithName("old_tap", {});
  runtime_->runUntilIdle();
  const double lastDeletion =
      APMPersistedConfig::sharedInstance()->lastDeleteStaleBundlesTimestamp();
  newProcess();
  runtime_->advance(std::chrono::hours(24 * 30));
  APMMeasurement::setInitializationStepObserverForTesting([&](std::string_view step) {
    if (step == "stale data") {
      FailCommitsThatChangeRawEvents("DELETE");
    } else if (step == "lifecycle notifications") {
      // A write between members: the open batch is committed first, and its commit fails.
      LetCommitsSucceedAgain();
    }
  });
  configure();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->lastDeleteStaleBundlesTimestamp(), lastDeletion);
  const std::string path =
      APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName).string();
  {
    testing_support::RawDatabase raw(path, testing_support::RawDatabase::Access::kReadOnly);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM raw_events WHERE name='old_tap'"), "1");
  }

  relaunch();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->lastDeleteStaleBundlesTimestamp(),
            runtime_->manualClock()->nowSeconds());
  testing_support::RawDatabase raw(path, testing_support::RawDatabase::Access::kReadOnly);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM raw_events WHERE name='old_tap'"), "0");
}

TEST_F(StartupTest, ResigningActiveHoldsOneBackgroundTaskThatAlwaysEnds) {
  platform::uikit::ScopedApplication application;
  configure();
  auto app = application.app();
  auto controller = APMMeasurement::sharedInstance();

  app->setApplicationState(platform::uikit::UIApplicationState::kInactive);
  app->setApplicationState(platform::uikit::UIApplicationState::kActive);
  app->setApplicationState(platform::uikit::UIApplicationState::kInactive);
  EXPECT_EQ(app->activeBackgroundTaskNames(),
            std::vector<std::string>{APMMeasurement::kBackgroundTaskName});
  EXPECT_EQ(monitor_.count(23142), 1u);
  EXPECT_NE(controller->backgroundUpdateTask(), 0u);

  // The upload it was taken for finds nothing to send, and the task ends with it.
  runtime_->runUntil([&] { return controller->backgroundUpdateTask() == 0u; });
  EXPECT_TRUE(monitor_.logged(23037));
  EXPECT_TRUE(app->activeBackgroundTaskNames().empty());

  // Taken again, it ends when the app comes back to the foreground.
  app->setApplicationState(platform::uikit::UIApplicationState::kActive);
  app->setApplicationState(platform::uikit::UIApplicationState::kInactive);
  EXPECT_NE(controller->backgroundUpdateTask(), 0u);

  // Back to the foreground: the task ends.
  app->setApplicationState(platform::uikit::UIApplicationState::kBackground);
  app->setApplicationState(platform::uikit::UIApplicationState::kActive);
  EXPECT_TRUE(app->activeBackgroundTaskNames().empty());
  EXPECT_EQ(controller->backgroundUpdateTask(), 0u);

  // The system's time running out ends it too; a foreground with nothing held logs nothing.
  app->setApplicationState(platform::uikit::UIApplicationState::kInactive);
  app->expireBackgroundTasks();
  EXPECT_TRUE(app->activeBackgroundTaskNames().empty());
  monitor_.clear();
  controller->handleAppWillEnterForegroundNotification();
  EXPECT_FALSE(monitor_.logged(23142));
}

}  // namespace
}  // namespace core_testing

namespace core_testing {
namespace {

class StartConsentTest : public CoreTest {
 protected:
  ~StartConsentTest() override { platform::BundleInfo::setMain(std::nullopt); }
  static platform::Value::Dictionary denied(const char* type) {
    return {{type, platform::Value("denied")}};
  }
  platform::Value stored(const char* key) {
    return APMUserDefaults(std::string(APMAnalytics::kSuiteName)).objectForKey(key);
  }
};

TEST_F(StartConsentTest, SettingsGivenAtStartApplyWithTheirSourceAndArePersisted) {
  APMStartOptions o;
  o.entries["analytics_storage"] = platform::Value("denied");
  APMAnalytics::startWithAppID("1:1:ios:a", "fa", o);
  runtime_->runUntilIdle();
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceInternalStart);
  EXPECT_TRUE(APMConsentSettingsUtil::isAnalyticsStorageDenied());
  EXPECT_EQ(stored("consent_settings"), platform::Value(denied("analytics_storage")));
  EXPECT_EQ(stored("consent_source"), platform::Value(int64_t{40}));
  // The start-up settings are dropped once taken.
  EXPECT_TRUE(stored("consent_settings_on_start").isNull());
}

TEST_F(StartConsentTest, PropertyListDefaultsWinOverStartSettingsAndTCFGivesWayToPublicOnes) {
  platform::BundleInfo::setMain(platform::BundleInfo(
      "/nonexistent-bundle",
      {{platform::kBundleIdentifierKey, platform::Value(kTestBundleIdentifier)},
       {"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", platform::Value(false)}}));
  APMAnalytics::setConsentSettingsTCF(denied("ad_user_data"));
  APMAnalytics::setConsentSettings3P({{"ad_user_data", platform::Value("granted")}});
  APMStartOptions o;
  o.entries["analytics_storage"] = platform::Value("denied");
  APMAnalytics::startWithAppID("1:1:ios:a", "fa", o);
  runtime_->runUntilIdle();
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourcePublicStart);
  EXPECT_TRUE(APMConsentSettingsUtil::isAdStorageDenied());
  EXPECT_FALSE(APMConsentSettingsUtil::isAnalyticsStorageDenied());
  EXPECT_EQ(stored("consent_source"), platform::Value(int64_t{20}));
}

// Consent read from the stored TCF data goes through the entry object's consent call: it prevails
// with its source, and it is persisted in its own layer, so the next launch starts from it.
TEST_F(StartConsentTest, TCFDataReadAtStartIsAppliedAndPersistedInItsLayer) {
  APMUserDefaults& app = *APMUserDefaults::sharedUserDefaults();
  app.setObject(platform::Value(1), "IABTCF_gdprApplies");
  app.setObject(platform::Value(1), "IABTCF_EnableAdvertiserConsentMode");
  app.setObject(platform::Value(300), "IABTCF_CmpSdkID");
  app.setObject(platform::Value(4), "IABTCF_PolicyVersion");
  // Everything accepted, the library's vendor (the last entry) included.
  std::string vendor(kAPMTCFVendorID, '0');
  vendor.back() = '1';
  app.setObject(platform::Value(vendor), "IABTCF_VendorConsents");
  app.setObject(platform::Value(vendor), "IABTCF_VendorLegitimateInterests");
  app.setObject(platform::Value("11111111111"), "IABTCF_PurposeConsents");
  app.setObject(platform::Value("01111111111"), "IABTCF_PurposeLegitimateInterests");
  app.setObject(platform::Value("DE"), "IABTCF_PublisherCC");
  configure();
  runtime_->runUntilIdle();

  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceTCF);
  EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied());
  EXPECT_EQ(stored("consent_source"), platform::Value(int64_t{5}));
  const platform::Value layer = stored("consent_settings_tcf");
  ASSERT_TRUE(layer.isDictionary()) << layer.description();
  EXPECT_EQ(layer.asDictionary()->at("ad_storage"), platform::Value("granted"));
  EXPECT_EQ(APMAnalytics::consentSettingsTCF().at("ad_storage"), platform::Value("granted"));

  // The app's own call afterwards is of lower priority: refused, the TCF layer stays.
  monitor_.clear();
  APMAnalytics::setConsent({{"ad_storage", platform::Value("denied")}});
  EXPECT_TRUE(monitor_.logged(25043));
  EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied());
}

// Under the facade, consent that an earlier launch kept from the library's own calls (30) or from
// start-up settings (40) is cleared at start; the app's public consent (10) stays in force.
TEST_F(StartConsentTest, UnderTheFacadeTheLibrarysOwnStoredConsentIsCleared) {
  struct Case {
    const char* label;
    const char* layer;
    int64_t source;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"start-up settings", "consent_settings", 40, true},
      {"the library's own call", "consent_settings", 30, true},
      {"the app's public call", "consent_settings_3p", 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    resetLibraryState();
    APMMeasurement::setExperimentManagerForTesting(
        APMEManager::initWithTaskManager(APMETaskManager::init()));
    ZOZOvuzadudiRegisterLibrary();
    APMUserDefaults suite{std::string(APMAnalytics::kSuiteName)};
    suite.setObject(platform::Value(denied("ad_storage")), c.layer);
    suite.setObject(platform::Value(c.source), "consent_source");
    configure();
    EXPECT_EQ(APMConsentSettingsUtil::isAdStorageDenied(), !c.cleared);
    EXPECT_EQ(stored(c.layer).isNull(), c.cleared);
    EXPECT_EQ(stored("consent_source").isNull(), c.cleared);
    EXPECT_EQ(APMConsentSettingsUtil::consentSource() == kAPMConsentSourceNone, c.cleared);
    APMAnalytics::clearConsent();
  }
}

TEST_F(StartConsentTest, ALegacyGBRAIDPropertyFillsTheCampaignCacheAndGoes) {
  {
    platform::Error error;
    auto database = APMDatabase::initWithDatabaseName(APMMeasurement::kDatabaseName,
                                                      APMPersistedConfig::sharedInstance(), &error);
    ASSERT_NE(database, nullptr);
    auto attribute = APMUserAttribute::initWithOrigin("auto", "_zbraid", APMValue("gb-1"), 12.5);
    ASSERT_TRUE(attribute.has_value());
    ASSERT_TRUE(database->updateUserAttribute(*attribute, &error));
  }
  configure();
  auto cached = APMPersistedConfig::sharedInstance()->adCampaignInfoBuffer();
  ASSERT_TRUE(cached.has_value());
  ASSERT_NE(cached->asData(), nullptr);
  // Tag 2 (string "gb-1"), tag 4 (varint 12500), written by hand.
  const platform::Value::Data expected = {0x12, 0x04, 'g', 'b', '-', '1', 0x20, 0xd4, 0x61};
  EXPECT_EQ(*cached->asData(), expected);
  platform::Error error;
  EXPECT_FALSE(
      APMMeasurement::sharedInstance()->database()->userAttributeWithName("_zbraid", &error));
}

}  // namespace
}  // namespace core_testing
