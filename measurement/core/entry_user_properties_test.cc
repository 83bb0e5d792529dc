// The entry object's user properties, consent layers, reset, session queries and listeners, from
// the caller's side: what is checked at once, what reaches the controller's database, and what
// stays in the suite across a restart.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/foundation/user_defaults.h"

namespace core_testing {
namespace {

using Dictionary = platform::Value::Dictionary;

// Fixture for the entry-object tests. Its constructor installs a controller observer that appends
// every handled event to handled_ for the whole test, so a test that checks per-step events must
// clear handled_ itself. The helpers read one user property back from the controller's database,
// turn handled_ into "_err" codes, and read one key of the library's suite.
class EntryUserPropertiesTest : public CoreTest {
 protected:
  EntryUserPropertiesTest() {
    // Stores event.copy() rather than the reference the observer is handed, so handled_ owns what
    // it keeps after the handler returns.
    APMMeasurement::setEventHandlingObserverForTesting(
        [this](const APMEvent& event) { handled_.push_back(event.copy()); });
  }

  // Reads through the shared controller's database, so it is meant for use after configure(). The
  // error is dropped: a missing property and a failed read both come back as nullopt.
  std::optional<APMUserAttribute> property(const std::string& name) {
    platform::Error error;
    return APMMeasurement::sharedInstance()->database()->userAttributeWithName(name, &error);
  }
  // The codes of the "_err" events in handled_, taken by errorEventCodes in the order the events
  // were handled.
  std::vector<int64_t> errorCodes() const { return errorEventCodes(handled_); }
  // Opens the suite afresh on each call, so it sees what the library last wrote. A key that is
  // absent comes back as a null Value, which the tests check with isNull().
  platform::Value suite(const char* key) {
    return APMUserDefaults(std::string(APMAnalytics::kSuiteName)).objectForKey(key);
  }

  // Events in the order the controller handled them.
  std::vector<std::shared_ptr<APMEvent>> handled_;
};

// Each call goes through the entry checks first. Only what passes is written to the database, and
// it is visible once runUntilIdle has drained the runtime.
TEST_F(EntryUserPropertiesTest, EachCallIsCheckedBeforeItReachesTheController) {
  configure();
  // One call and what it should leave behind. Cases run in order against one database, so a case
  // may depend on what an earlier case stored.
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* name;                   // the property looked at afterwards
    std::optional<APMValue> stored;     // its value then (nullopt: not stored)
    std::optional<std::string> origin;  // its origin then
    std::vector<int64_t> errorEvents;   // "_err" codes logged
    int64_t messageCode;                // a monitor code logged (0: none asked)
  };
  // 25 characters. The "name too long" case expects "_err" code 6 and no stored property under
  // this name.
  const std::string longName(25, 'n');
  // 37 characters. The "value too long" case expects "_err" code 7 and nothing stored under
  // "size".
  const std::string longValue(37, 'v');
  // The order matters. "null removes" clears the "color" that "string" stored. "user ID not a
  // string" expects "u-1" still in place from the case before it, which shows a refused call
  // leaves the earlier value untouched.
  const std::vector<Case> cases = {
      {"string",
       [] { APMAnalytics::setUserPropertyString(platform::Value("red"), "color"); },
       "color",
       APMValue("red"),
       "app",
       {},
       23087},
      {"name too long",
       [&] { APMAnalytics::setUserPropertyString(platform::Value("x"), longName); },
       longName.c_str(),
       std::nullopt,
       std::nullopt,
       {6},
       0},
      {"reserved name",
       [] { APMAnalytics::setUserPropertyString(platform::Value("x"), "first_open_time"); },
       "first_open_time",
       std::nullopt,
       std::nullopt,
       {15},
       0},
      {"value too long",
       [&] { APMAnalytics::setUserPropertyString(platform::Value(longValue), "size"); },
       "size",
       std::nullopt,
       std::nullopt,
       {7},
       0},
      {"not a string",
       [] { APMAnalytics::setUserPropertyString(platform::Value(int64_t{3}), "size"); },
       "size",
       std::nullopt,
       std::nullopt,
       {},
       25003},
      {"null removes",
       [] { APMAnalytics::setUserPropertyString(std::nullopt, "color"); },
       "color",
       std::nullopt,
       std::nullopt,
       {},
       23078},
      {"user ID",
       [] { APMAnalytics::setUserID(platform::Value("u-1")); },
       "_id",
       APMValue("u-1"),
       "app",
       {},
       0},
      {"user ID not a string",
       [] { APMAnalytics::setUserID(platform::Value(1.5)); },
       "_id",
       APMValue("u-1"),
       "app",
       {},
       25004},
      {"double number",
       [] { APMAnalytics::setUserAttributeNumber(platform::Value(2.5), "score"); },
       "score",
       APMValue(2.5),
       "auto",
       {},
       0},
      {"integer number",
       [] { APMAnalytics::setUserAttributeNumber(platform::Value(int64_t{4}), "level"); },
       "level",
       APMValue(int64_t{4}),
       "auto",
       {},
       0},
      {"origin too long",
       [] {
         // An origin of 33 characters is refused with a monitor code and nothing is stored under
         // "_sib". The next case then stores "_sib" through the facade's instance with origin
         // "fiam".
         APMAnalytics::sharedInstance()->setInternalUserProperty(APMObject(APMValue("v")), "_sib",
                                                                 std::string(33, 'o'));
       },
       "_sib",
       std::nullopt,
       std::nullopt,
       {},
       25005},
      {"sibling origin",
       [] {
         ZOZOvuzadudi::sharedInstance()->setInternalUserProperty(APMObject(APMValue("v")), "_sib",
                                                                 "fiam");
       },
       "_sib",
       APMValue("v"),
       "fiam",
       {},
       0},
  };
  // The loop clears handled_ and the monitor before each call, so the codes checked belong to that
  // call alone.
  for (const Case& c : cases) {
    handled_.clear();
    monitor_.clear();
    c.call();
    // The accepted calls reach the controller through queued work. Without this drain the property
    // lookup could run before the write.
    runtime_->runUntilIdle();
    std::optional<APMUserAttribute> stored = property(c.name);
    // Checks presence first. Value and origin are compared only when both sides have a value, so a
    // case expecting nullopt never touches *c.origin.
    EXPECT_EQ(stored.has_value(), c.stored.has_value()) << c.what;
    if (stored && c.stored) {
      EXPECT_EQ(stored->value(), *c.stored) << c.what;
      EXPECT_EQ(stored->origin(), *c.origin) << c.what;
    }
    EXPECT_EQ(errorCodes(), c.errorEvents) << c.what;
    // A messageCode of 0 skips the monitor check. The monitor is never checked for codes that
    // should be absent.
    if (c.messageCode != 0) {
      EXPECT_TRUE(monitor_.logged(c.messageCode)) << c.what;
    }
  }

  // No user ID removes the ID and the advertising-reset mark with it.
  APMAnalytics::sharedInstance()->setInternalUserProperty(APMObject(APMValue(int64_t{1})), "_lair",
                                                          "auto");
  // "_lair" is stored first so the next step can show that clearing the user ID removes it too.
  runtime_->runUntilIdle();
  ASSERT_TRUE(property("_lair"));
  APMAnalytics::setUserID(std::nullopt);
  runtime_->runUntilIdle();
  EXPECT_FALSE(property("_id"));
  EXPECT_FALSE(property("_lair"));

  // Before the host is configured the facade refuses the app's properties.
  VURApp::resetForTesting();
  ZOZOvuzadudi::setUserPropertyString("blue", "color");
  EXPECT_TRUE(monitor_.logged(25019));
}

// Setting "allow_personalized_ads" writes the persisted switch and the "_npa" property together.
// For example, "NO" gives a switch of false and "_npa" of 1, and "YES" gives true and 0.
TEST_F(EntryUserPropertiesTest, ThePersonalisedAdsSwitchIsStoredAndDecidesTheNPAProperty) {
  configure();
  struct Case {
    std::optional<platform::Value> value;
    std::optional<platform::Value> persisted;
    std::optional<int64_t> npa;
  };
  // The third case, a null value, removes what the second case stored: both the switch and "_npa"
  // go back to absent.
  const std::vector<Case> cases = {
      {platform::Value("NO"), platform::Value(false), 1},
      {platform::Value("YES"), platform::Value(true), 0},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The name is not validated, though it is longer than a property name may be.
    APMAnalytics::setUserPropertyString(c.value, "allow_personalized_ads");
    runtime_->runUntilIdle();
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->allowPersonalizedAds(), c.persisted);
    auto npa = property("_npa");
    EXPECT_EQ(npa.has_value(), c.npa.has_value());
    if (npa && c.npa) {
      EXPECT_EQ(npa->value().int64Value(), *c.npa);
    }
  }
  // None of the three calls logged an "_err" event, which confirms the overlong name is let
  // through.
  EXPECT_TRUE(errorCodes().empty());
}

TEST_F(EntryUserPropertiesTest, QueriesCheckTheirArgumentsAndAnswerOnTheGivenQueue) {
  configure();
  APMAnalytics::setUserPropertyString(platform::Value("red"), "color");
  runtime_->runUntilIdle();
  // A serial queue with its own label, so the callback can show which queue it ran on.
  auto queue = platform::dispatch::makeSerialQueue("test.answers");

  std::optional<Dictionary> answer;
  std::string answeredOn;
  // External properties only (false). The callback records the label of the queue it runs on, and
  // the test expects "test.answers".
  APMAnalytics::userPropertiesIncludingInternal(false, queue, [&](Dictionary properties) {
    answer = properties;
    answeredOn = platform::dispatch::currentQueueLabel();
  });
  runtime_->runUntilIdle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Dictionary{{"color", platform::Value("red")}}));
  EXPECT_EQ(answeredOn, "test.answers");

  answer.reset();
  // With no queue, the call logs a monitor code but still answers: answer ends up as an empty
  // dictionary, not nullopt.
  APMAnalytics::userPropertiesIncludingInternal(
      false, nullptr, [&](Dictionary properties) { answer = properties; });
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(25007));
  EXPECT_EQ(answer, Dictionary{});

  std::vector<int64_t> counts;
  auto entry = APMAnalytics::sharedInstance();
  // Three calls here are malformed: an empty origin, a null queue and a null callback. Each logs
  // its own code. Since counts ends up as {25}, only the well-formed fourth call answered.
  entry->maxUserPropertiesForOrigin("", queue, [&](int64_t n) { counts.push_back(n); });
  entry->maxUserPropertiesForOrigin("fiam", nullptr, [&](int64_t n) { counts.push_back(n); });
  entry->maxUserPropertiesForOrigin("fiam", queue, nullptr);
  entry->maxUserPropertiesForOrigin("fiam", queue, [&](int64_t n) { counts.push_back(n); });
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(25009));
  EXPECT_TRUE(monitor_.logged(25010));
  EXPECT_TRUE(monitor_.logged(25011));
  EXPECT_EQ(counts, std::vector<int64_t>{25});

  // With collection disabled, the query logs a code and answers with an empty dictionary, even
  // though internal properties were asked for.
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  answer.reset();
  APMAnalytics::userPropertiesIncludingInternal(
      true, queue, [&](Dictionary properties) { answer = properties; });
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(25008));
  EXPECT_EQ(answer, Dictionary{});
}

// Consent calls take effect at once: the source is read without a drain. Here the smaller source
// number wins. 30 is replaced by 5, and a later internal call at 30 is ignored. The public call at
// 10 is treated as equal to 5 and so is applied.
TEST_F(EntryUserPropertiesTest, ConsentMergesByPriorityAndPersistsItsLayer) {
  configure();
  struct Step {
    const char* what;
    Dictionary consent;
    std::string key;
    std::vector<int64_t> logged;
    int64_t sourceAfter;
  };
  const std::vector<Step> steps = {
      {"only invalid values",
       {{"ad_storage", platform::Value("maybe")}},
       "consent_settings",
       {25042, 25041},
       kAPMConsentSourceNone},
      {"internal call", {{"ad_storage", platform::Value("denied")}}, "consent_settings", {}, 30},
      {"TCF call",
       {{"analytics_storage", platform::Value("denied")}},
       "consent_settings_tcf",
       {},
       5},
      {"weaker internal call ignored",
       {{"ad_storage", platform::Value("granted")}},
       "consent_settings",
       {25043},
       5},
      {"public call counts as equal to TCF",
       {{"ad_storage", platform::Value("granted")}},
       "consent_settings_3p",
       {25055},
       10},
  };
  // Each step clears the monitor, so the codes it checks come from its own setConsent call.
  for (const Step& step : steps) {
    monitor_.clear();
    APMAnalytics::setConsent(step.consent, step.key);
    for (int64_t code : step.logged) {
      EXPECT_TRUE(monitor_.logged(code)) << step.what << " " << code;
    }
    EXPECT_EQ(APMConsentSettingsUtil::consentSource(), step.sourceAfter) << step.what;
  }
  // The merge keeps each type's last accepted value: ad storage granted from the public step,
  // analytics storage denied from the TCF step.
  EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied());
  EXPECT_TRUE(APMConsentSettingsUtil::isAnalyticsStorageDenied());
  // Each layer holds the merged settings as they were when it was written.
  const Dictionary merged = {{"ad_storage", platform::Value("granted")},
                             {"analytics_storage", platform::Value("denied")}};
  // The public layer stores the full merged dictionary, including the TCF step's
  // "analytics_storage", not only the key its own call set.
  EXPECT_EQ(suite("consent_settings_3p"), platform::Value(merged));
  EXPECT_EQ(suite("consent_source"), platform::Value(int64_t{10}));
  EXPECT_EQ(APMAnalytics::consentSettings3P(), merged);

  // A new process loads the strongest stored layer on its first consent call.
  APMConsentSettingsUtil::resetForTesting();
  // An internal call at 30 meets the reloaded TCF source of 5. It is ignored with the "weaker"
  // code, and analytics storage stays denied.
  APMAnalytics::setConsent({{"ad_user_data", platform::Value("granted")}}, "consent_settings");
  EXPECT_TRUE(monitor_.logged(25043));
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 5);
  EXPECT_TRUE(APMConsentSettingsUtil::isAnalyticsStorageDenied());

  // The facade's consent is the public layer; an ad-personalisation answer becomes the switch.
  ZOZOvuzadudi::setConsent({{"ad_personalization", platform::Value("denied")}});
  runtime_->runUntilIdle();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->allowPersonalizedAds(), platform::Value(false));

  // Clears synchronously: the stored source, the public layer and the in-memory source are all
  // gone without a drain.
  APMAnalytics::clearConsent();
  EXPECT_TRUE(suite("consent_source").isNull());
  EXPECT_TRUE(suite("consent_settings_3p").isNull());
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceNone);
}

// Reloading takes the first stored layer with the stronger of its own source and the stored one;
// a layer without a stored source is still loaded. The layers hold values as the store reads them
// (letter case aside), while a consent call takes only the exact words.
TEST_F(EntryUserPropertiesTest, StoredLayersAreReloadedWithOrWithoutAStoredSource) {
  // A stored suite and what loading it should give.
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> layers;  // key, "ad_storage" value
    std::optional<int64_t> storedSource;
    int64_t source;
    bool adStorageDenied;
  };
  // Worked cases. With no stored source, a lone public layer loads as 20 and a lone internal layer
  // as 40. A stored 10 with the TCF layer present gives 5. A stored 30 over an internal layer
  // gives 30. A stored source with no layer still sets the source but denies nothing.
  const std::vector<Case> cases = {
      {"public layer, no source", {{"consent_settings_3p", "denied"}}, std::nullopt, 20, true},
      {"internal layer, no source", {{"consent_settings", "denied"}}, std::nullopt, 40, true},
      {"TCF layer first",
       {{"consent_settings", "granted"}, {"consent_settings_tcf", "denied"}},
       10,
       5,
       true},
      {"stored source stronger than the layer", {{"consent_settings", "denied"}}, 30, 30, true},
      {"letter case aside", {{"consent_settings_3p", "Denied"}}, 10, 10, true},
      {"no layer, a source", {}, 30, 30, false},
      {"nothing stored", {}, std::nullopt, kAPMConsentSourceNone, false},
  };
  // Layers are written straight into the suite, bypassing setConsent's value check. That is why
  // "Denied" can reach the store here.
  APMUserDefaults defaults{std::string(APMAnalytics::kSuiteName)};
  for (const Case& c : cases) {
    // Clears before each case, so layers and source left by the previous case cannot leak into
    // this one.
    APMAnalytics::clearConsent();
    for (const auto& [key, value] : c.layers) {
      defaults.setObject(platform::Value(Dictionary{{"ad_storage", platform::Value(value)}}), key);
    }
    if (c.storedSource) defaults.setObject(platform::Value(*c.storedSource), "consent_source");
    APMAnalytics::loadPersistedConsentSettings();
    EXPECT_EQ(APMConsentSettingsUtil::consentSource(), c.source) << c.label;
    EXPECT_EQ(APMConsentSettingsUtil::isAdStorageDenied(), c.adStorageDenied) << c.label;
  }

  // The same "Denied" through setConsent is refused with two codes: nothing is denied and no
  // public layer is stored.
  APMAnalytics::clearConsent();
  monitor_.clear();
  APMAnalytics::setConsent({{"ad_storage", platform::Value("Denied")}}, "consent_settings_3p");
  EXPECT_TRUE(monitor_.logged(25042));
  EXPECT_TRUE(monitor_.logged(25041));
  EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied());
  EXPECT_TRUE(suite("consent_settings_3p").isNull());
}

// Clearing consent is one write of the suite. A layer is reloaded even without a stored source, so
// a process that ended between removing the source and removing the layers would come back with a
// cleared layer in force. Each state of the suite's file that the clearing wrote, taken as the
// file a new process starts from, holds no consent at all.
TEST_F(EntryUserPropertiesTest, ClearingConsentLeavesNoStateThatBringsALayerBack) {
  // Fills all three layers, each with its own source, before the clear.
  APMAnalytics::setConsent({{"ad_storage", platform::Value("denied")}}, "consent_settings");
  APMAnalytics::setConsent({{"analytics_storage", platform::Value("denied")}},
                           "consent_settings_3p");
  APMAnalytics::setConsent({{"ad_user_data", platform::Value("denied")}}, "consent_settings_tcf");
  {
    APMUserDefaults defaults{std::string(APMAnalytics::kSuiteName)};
    // Also stores the two other consent keys that clearing must remove.
    defaults.setObject(platform::Value(Dictionary{{"ad_storage", platform::Value("denied")}}),
                       "consent_settings_on_start");
    defaults.setObject(platform::Value(true), "deferred_consent_reset");
    defaults.setObject(platform::Value(int64_t{1}), "reset_retry_count");  // not consent: stays
  }
  // The suite's backing file. Its raw bytes are what a restarted process would read.
  const std::filesystem::path file =
      platform::UserDefaults(std::string(APMAnalytics::kSuiteName)).filePath();
  ASSERT_TRUE(std::filesystem::exists(file));

  // Each state of the file, as a process that died right after that write would find it.
  std::vector<std::optional<std::string>> states;
  // Snapshots the file after each write to it. An unreadable file is kept as nullopt, and the loop
  // below fails on that case.
  platform::UserDefaults::setWriteObserverForTesting([&](const std::filesystem::path& written) {
    if (written != file) return;
    std::ifstream in(file, std::ios::binary);
    states.push_back(in ? std::optional<std::string>(std::string(std::istreambuf_iterator<char>(in),
                                                                 std::istreambuf_iterator<char>()))
                        : std::nullopt);
  });
  APMAnalytics::clearConsent();
  // Removed before the loop, so writes made while replaying the states cannot add snapshots to the
  // vector being read.
  platform::UserDefaults::setWriteObserverForTesting(nullptr);
  ASSERT_FALSE(states.empty());

  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE("death after write " + std::to_string(i + 1) + " of " +
                 std::to_string(states.size()));
    // A new process over that file (nothing holds the suite's store any more).
    resetLibraryState();
    {
      // Truncates the file and writes the snapshot in its place: the state a process that died
      // after write i+1 would start from.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      ASSERT_TRUE(states[i].has_value());
      out << *states[i];
    }
    // The same load a new process makes. Source, ad storage, analytics storage and ad user data
    // must all come back empty.
    APMAnalytics::loadPersistedConsentSettings();
    EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceNone);
    EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied());
    EXPECT_FALSE(APMConsentSettingsUtil::isAnalyticsStorageDenied());
    EXPECT_FALSE(APMConsentSettingsUtil::isAdUserDataDenied());
    for (const char* key :
         {"consent_source", "consent_settings", "consent_settings_3p", "consent_settings_tcf",
          "consent_settings_on_start", "deferred_consent_reset"}) {
      EXPECT_TRUE(suite(key).isNull()) << key;
    }
    // The retry count survives the clear, so the clear removes only consent keys and not the whole
    // suite.
    EXPECT_EQ(suite("reset_retry_count"), platform::Value(int64_t{1}));
  }
}

TEST_F(EntryUserPropertiesTest, AnAdUserDataChangeIsReportedWhenTheServerSetsConsentDefaults) {
  configure();
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  // Drains the runtime and returns the "_dcu" events handled since the last call. It then clears
  // handled_, so each step counts only its own events.
  auto dcuEvents = [&] {
    runtime_->runUntilIdle();
    std::vector<std::shared_ptr<APMEvent>> found;
    for (const auto& event : handled_) {
      if (event->name() == "_dcu") found.push_back(event);
    }
    handled_.clear();
    return found;
  };
  // Without consent defaults from the server, a change is not reported.
  APMAnalytics::setConsent({{"ad_user_data", platform::Value("denied")}}, "consent_settings");
  EXPECT_TRUE(dcuEvents().empty());

  // The server's configuration holds a consent default (ad storage granted).
  APMPBConsentDefaultEntry entry;
  APMPBMessageSetInt32(entry, APMPBConsentDefaultEntry::kConsentType, 1);
  APMPBMessageSetInt32(entry, APMPBConsentDefaultEntry::kConsentValue, 1);
  APMPBConsentConfig consent;
  APMPBMessageSetArray(consent, APMPBConsentConfig::kDefaults,
                       std::vector<APMPBConsentDefaultEntry>{entry});
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, controller->appID());
  APMPBMessageSetMessage(config, APMPBMeasurementConfig::kConsentConfig, consent);
  // Applied on the controller's worker queue and waited for. The assertion after it confirms the
  // defaults were actually taken in.
  controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [&] {
    ASSERT_TRUE(controller->remoteConfigInstance()->updateMeasurementConfig(config));
  });
  ASSERT_FALSE(APMMeasurement::remoteConfig()->consentDefaults().empty());

  struct Step {
    const char* what;
    Dictionary consent;
    size_t dcu;  // "_dcu" events logged
  };
  // "_dcu" only on a change to ad user data. Denied to granted reports one. Granted again reports
  // none. A change to another type reports none. Denied together with another type reports one.
  const std::vector<Step> steps = {
      {"ad user data granted", {{"ad_user_data", platform::Value("granted")}}, 1},
      {"granted again", {{"ad_user_data", platform::Value("granted")}}, 0},
      {"another type", {{"ad_storage", platform::Value("denied")}}, 0},
      {"ad user data denied with another type",
       {{"ad_user_data", platform::Value("denied")}, {"ad_storage", platform::Value("granted")}},
       1},
  };
  for (const Step& step : steps) {
    APMAnalytics::setConsent(step.consent, "consent_settings");
    const std::vector<std::shared_ptr<APMEvent>> found = dcuEvents();
    ASSERT_EQ(found.size(), step.dcu) << step.what;
    // Each report has origin "auto" and carries "_r" set to 1.
    for (const auto& event : found) {
      EXPECT_EQ(event->origin(), "auto");
      auto r = event->parameters().find("_r");
      ASSERT_NE(r, event->parameters().end()) << step.what;
      EXPECT_EQ(r->second, APMValue(int64_t{1})) << step.what;
    }
  }
}

TEST_F(EntryUserPropertiesTest, AResetWithoutAControllerIsLeftForTheNextStart) {
  // Called before any start. The reset waits for the gate that opens at start, yet its suite marks
  // are already written.
  APMAnalytics::resetAnalyticsData();
  runtime_->runUntilIdle();
  // The gate opens at start: nothing ran yet.
  EXPECT_EQ(suite("reset_retry_count"), platform::Value(int64_t{1}));
  EXPECT_EQ(suite("need_first_open_after_reset"), platform::Value(true));
  // The pending ID has 32 characters, and appInstanceID() returns it even before start.
  const std::optional<std::string> pending = APMAnalytics::appInstanceIDAfterReset();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 32u);
  EXPECT_EQ(APMAnalytics::appInstanceID(), pending);

  // Start wipes the data for the pending retry; the queued reset then completes and clears it.
  configure();
  EXPECT_TRUE(monitor_.logged(23171));
  EXPECT_TRUE(monitor_.logged(23168));
  EXPECT_FALSE(monitor_.logged(25037));
  EXPECT_TRUE(suite("reset_retry_count").isNull());
  EXPECT_TRUE(suite("app_instance_id_after_reset").isNull());
  EXPECT_TRUE(suite("need_first_open_after_reset").isNull());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appInstanceID(), pending);

  // While analytics storage is denied there is no app instance ID to tell.
  APMConsentSettingsUtil::updateSettings({{"analytics_storage", platform::Value("denied")}});
  EXPECT_EQ(APMAnalytics::appInstanceID(), std::nullopt);
}

TEST_F(EntryUserPropertiesTest, AResetThatFindsNoControllerFailsAndKeepsItsCount) {
  // Started without an app ID: there is no controller.
  APMAnalytics::startWithAppID("", "fa", {});
  runtime_->runUntilIdle();
  APMAnalytics::resetAnalyticsData();
  APMAnalytics::resetAnalyticsData();
  runtime_->runUntilIdle();
  // Each failed reset logs once and adds one to the retry count: two calls, a count of 2.
  EXPECT_EQ(monitor_.count(25037), 2u);
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 2);
}

TEST_F(EntryUserPropertiesTest, SessionCallsBeforeStartAnswerOrKeepTheirValue) {
  std::optional<std::pair<int64_t, std::optional<platform::Error>>> answer;
  // Before start, the completion is called with ID 0 and error 13. The null completion only logs a
  // code.
  APMAnalytics::sessionIDWithCompletion(
      [&](int64_t id, std::optional<platform::Error> error) { answer.emplace(id, error); });
  APMAnalytics::sessionIDWithCompletion(nullptr);
  // -1 is refused and 600 is kept. The stored value is the double 600.0.
  APMAnalytics::setSessionTimeoutInterval(-1);
  APMAnalytics::setSessionTimeoutInterval(600);
  runtime_->runUntilIdle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 0);
  ASSERT_TRUE(answer->second);
  EXPECT_EQ(answer->second->code(), 13);
  EXPECT_EQ(answer->second->localizedDescription(), "Analytics uninitialized");
  EXPECT_TRUE(monitor_.logged(25050));
  EXPECT_TRUE(monitor_.logged(25060));
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->sessionTimeoutValue(), platform::Value(600.0));

  // A value that is no duration is refused where it enters and the stored one stays.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    monitor_.clear();
    APMAnalytics::setSessionTimeoutInterval(bad);
    runtime_->runUntilIdle();
    EXPECT_TRUE(monitor_.logged(25060));
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->sessionTimeoutValue(), platform::Value(600.0));
  }

  // Off the main thread the screen name is refused.
  std::thread([] { APMAnalytics::setScreenName("Vault", "VaultView"); }).join();
  EXPECT_TRUE(monitor_.logged(25025));
}

TEST_F(EntryUserPropertiesTest, ListenerTokensArePlainNumbersAndGoOnce) {
  configure();
  std::vector<std::string> heard;
  // Each listener gets a distinct token. A null listener gets no token and logs a code.
  std::optional<APMLogEventListenerToken> first =
      APMAnalytics::addLogEventListener([&](const auto& event) { heard.push_back(event->name()); });
  std::optional<APMLogEventListenerToken> second = APMAnalytics::addLogEventListener([](auto&) {});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(APMAnalytics::addLogEventListener(nullptr));
  EXPECT_TRUE(monitor_.logged(25012));

  APMAnalytics::logEventWithName("opened", {});
  runtime_->runUntilIdle();
  // After this removal "closed" is not heard. Removing the same token again logs a code once, and
  // a null token logs another.
  APMAnalytics::removeLogEventListener(first);
  APMAnalytics::logEventWithName("closed", {});
  APMAnalytics::removeLogEventListener(first);
  APMAnalytics::removeLogEventListener(std::nullopt);
  runtime_->runUntilIdle();
  EXPECT_EQ(heard, std::vector<std::string>{"opened"});
  EXPECT_EQ(monitor_.count(25015), 1u);
  EXPECT_TRUE(monitor_.logged(25013));

  // An interceptor takes only public events logged after it was set.
  std::vector<std::string> intercepted;
  // Logged before the interceptor is set, with no drain in between, yet not intercepted. The
  // interceptor applies from the time of the log call, not from when the event is processed.
  APMAnalytics::logEventWithName("before", {});
  APMAnalytics::setLogEventInterceptor([&](const std::string&, const std::string& name,
                                           const APMObjectParameters&,
                                           double) { intercepted.push_back(name); });
  APMAnalytics::logEventWithName("after", {});
  runtime_->runUntilIdle();
  EXPECT_EQ(intercepted, std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace core_testing
