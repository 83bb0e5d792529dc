/*
 * Tests APMPersistedConfig against a temporary container, with time driven by hand through the
 * fixture's manual runtime. Each test builds a configuration over the test suite's file, changes
 * values, and moves the runtime's clock with runtime_->advance so the one-second delayed writes
 * and the synchronisation timer run exactly when the test says. It then checks either the values
 * read back, the property list on disk, or how many delayed items the runtime still holds.
 * Configurations destroyed inside a block write their pending changes, so a second make() reads
 * what the first one left in the file.
 */
#include "measurement/storage/persisted_config.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "measurement/foundation/file_paths.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "measurement/foundation/user_defaults.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/container.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/user_defaults.h"
#include "platform/utilities/logging.h"
#include "testing/temp_container.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using platform::dispatch::ManualRuntime;
using platform::dispatch::ScopedRuntime;

// The suite that make() opens and filePath() names, so both always point at the same property-list
// file.
constexpr std::string_view kSuite = "com.example.test-suite";

class PersistedConfigTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // setMeasurementEnabledState writes to the shared user defaults, not to the temporary file, so
  // both defaults are reset here; otherwise a state set by one test would be read by the next.
  ~PersistedConfigTest() override {
    APMUserDefaults::resetSharedUserDefaults();
    platform::UserDefaults::resetStandardUserDefaults();
  }

  // Must match the folder and name the configuration derives from the suite, or onDisk() reads an
  // empty dictionary and every check of the file fails.
  fs::path filePath() const {
    return container_.root() / "Library/Application Support/Duruzi/Measurement" /
           (std::string(kSuite) + ".plist");
  }

  // Records a failure when the configuration could not be made; callers still dereference the
  // result.
  std::shared_ptr<APMPersistedConfig> make() {
    auto config = APMPersistedConfig::initWithSuiteName(kSuite);
    EXPECT_TRUE(config);
    return config;
  }

  // The file as it is on disk now (empty when there is none).
  Value::Dictionary onDisk() const {
    // A missing file, unparsable contents or a root that is not a dictionary all give an empty
    // dictionary, so a check against the file fails rather than crashing the read.
    absl::StatusOr<Value> read = platform::readPropertyListFile(filePath());
    if (!read.ok() || !read->isDictionary()) return {};
    return *read->asDictionary();
  }

  testing_support::TempContainer container_;
};

TEST_F(PersistedConfigTest, AFreshInstallReadsDefaults) {
  auto config = make();
  EXPECT_EQ(config->lastDeleteStaleBundlesTimestamp(), 0.0);
  EXPECT_EQ(config->searchAdRetryCount(), 0);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->searchAdCampaignValue(), std::nullopt);
  EXPECT_EQ(config->sessionTimeoutValue(), std::nullopt);
  EXPECT_EQ(config->defaultEventParameters(), std::nullopt);
  EXPECT_FALSE(config->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_FALSE(config->unmatchedFirstOpenWithoutIDFA());
  EXPECT_EQ(config->measurementEnabledState(), 0);
  EXPECT_EQ(config->firstOpenTimestampMilliseconds(), 0);
  EXPECT_EQ(config->configServerLastModifiedString(), std::nullopt);
}

// midnightOffset is drawn at random on its first read and stored, so the check is that later
// reads, a new instance and a cleared-then-redrawn value all stay fixed.
TEST_F(PersistedConfigTest, TheDayBoundaryIsDrawnOnceAndKeptAcrossRestarts) {
  double offset;
  {
    auto config = make();
    offset = config->midnightOffset();
    EXPECT_GE(offset, 0.0);
    EXPECT_LT(offset, 86400.0);
    EXPECT_EQ(config->midnightOffset(), offset);
  }
  // The first instance is gone with its pending write done, so this one can only get the same
  // offset from the file.
  auto again = make();
  EXPECT_EQ(again->midnightOffset(), offset);
  // Cleared, it is drawn afresh on the next read, stored, and kept from then on.
  again->clearValues();
  EXPECT_EQ(again->dictionary()->objectForKey(APMPersistedConfig::keyFor("midnight_offset")),
            std::nullopt);
  // Reading after clearValues() draws a new offset and stores it, as the next line checks in the
  // dictionary itself.
  const double drawn = again->midnightOffset();
  EXPECT_EQ(again->dictionary()->objectForKey(APMPersistedConfig::keyFor("midnight_offset")),
            Value(drawn));
  EXPECT_EQ(again->midnightOffset(), drawn);
}

TEST_F(PersistedConfigTest, ValuesRoundTripThroughTheFile) {
  {
    auto config = make();
    config->setAppInstanceID("abc");
    config->setSessionNumber(7);
    config->setLastBackoffTimestamp(12.5);
    config->setShouldSetLastAdvertisingIDResetUserProperty(true);
    config->setSessionTimeoutValue(Value(1800));
    config->setDefaultEventParameters(Value::Dictionary{{"k", Value("v")}});
    config->setPSMHashedInputData(Value(Value::Data{1, 2, 3}));
    config->setOSVersion("17.1");
  }
  // Destroyed with changes pending: written at once.
  auto config = make();
  EXPECT_EQ(config->appInstanceID(), "abc");
  EXPECT_EQ(config->sessionNumber(), 7);
  EXPECT_EQ(config->lastBackoffTimestamp(), 12.5);
  EXPECT_TRUE(config->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(config->sessionTimeoutValue(), Value(1800));
  EXPECT_EQ(config->defaultEventParameters(), (Value::Dictionary{{"k", Value("v")}}));
  EXPECT_EQ(config->PSMHashedInputData(), Value(Value::Data{1, 2, 3}));
  EXPECT_EQ(config->osVersion(), "17.1");
  // The session number lands on disk as an integer value, the same kind the getter returns.
  EXPECT_EQ(onDisk().at("/duruzi/measurement/session_number"), Value(7));
}

// Every property under its own key and in its stored kind, as another version of the library
// reads them back from the file. Written out by hand from the key table.
TEST_F(PersistedConfigTest, EveryPropertyLandsOnDiskUnderItsKey) {
  // Kept from inside the block because the offset is random and the expected table below has to
  // contain the drawn value.
  double offset;
  {
    auto config = make();
    config->setLastDeleteStaleBundlesTimestamp(1.5);
    config->setSearchAdCampaignValue(Value(1));
    config->setLastSearchAdLookUpTimestamp(2.5);
    config->setSearchAdRetryCount(3);
    config->setAppInstanceID("instance");
    config->setAppIDFromZMP("zmp");
    config->setAppIDFromVoZoz("vozoz");
    config->setHashedResettableDeviceID("hashed");
    config->setDiversionKey("diversion");
    // Goes to the shared user defaults, which is why the file table below has forty entries and
    // this state is checked separately at the end.
    config->setMeasurementEnabledState(2);
    config->setLastBackoffTimestamp(4.5);
    config->setLastSuccessfulUploadTimestamp(5.5);
    config->setLastFailedUploadTimestamp(6.5);
    config->setAppVersion("1.2");
    config->setOSVersion("17.1");
    offset = config->midnightOffset();
    config->setLastMonitorDataSampledTimestamp(7.5);
    config->setFirstOpenTimestampMilliseconds(8);
    // Set as a string; the getter gives back whatever object is stored under this key.
    config->setConfigServerLastModifiedString("Tue, 01 Dec 2026 10:00:00 GMT");
    config->setConfigServerETag("etag");
    config->setConfigZMPVersion(9);
    config->setLoadTimestampValue(Value(10.5));
    config->setAllowPersonalizedAds(Value(true));
    config->setZezuvizoFeatureRollouts("rollouts");
    config->setDeferredDeepLinkRetrievalComplete(Value(false));
    config->setDeferredDeepLinkRetryCount(11);
    // The two plain-bool setters store the integer 1 (see the table), while allowPersonalizedAds,
    // set as a Value, keeps a true boolean.
    config->setShouldSetLastAdvertisingIDResetUserProperty(true);
    config->setUnmatchedFirstOpenWithoutIDFA(true);
    config->setPreviousFirstOpenCount(Value(12));
    config->setPreviousBundledConsentSignals("consent");
    config->setAdCampaignInfoBuffer(Value(Value::Data{4, 5}));
    config->setPSMHashedInputData(Value(Value::Data{1, 2, 3}));
    config->setPSMInputType(13);
    config->setPSMCurrentDay(Value(14));
    config->setLastSessionActivityClockTime(15.5);
    config->setSessionNumber(16);
    config->setSessionTimeoutValue(Value(1800));
    config->setDefaultEventParameters(Value::Dictionary{{"k", Value("v")}});
    config->setLastUploadedEventTimestampMillis(17);
    config->setSKANEvaluationEventTimeMillis(18);
    config->setSKANEvaluationUpdateBackoffMillis(19);
    // The two upload times read together are the ones read apart.
    const APMPersistedConfig::UploadTimestamps uploads = config->lastUploadTimestamps();
    EXPECT_EQ(uploads.successful, 5.5);
    EXPECT_EQ(uploads.failed, 6.5);
  }
  // The whole file is compared, so a stray key, a wrong key name or a different stored kind fails
  // the test.
  const Value::Dictionary expected = {
      {"/duruzi/measurement/last_delete_stale", Value(1.5)},
      {"/duruzi/measurement/is_search_ad_campaign", Value(1)},
      {"/duruzi/measurement/search_ad_last_attempt_timestamp", Value(2.5)},
      {"/duruzi/measurement/search_ad_number_of_retries", Value(3)},
      {"/duruzi/measurement/app_instance_id", Value("instance")},
      {"/duruzi/measurement/zmp_app_id", Value("zmp")},
      {"/duruzi/measurement/vozoz_app_id", Value("vozoz")},
      {"/duruzi/measurement/hashed_idfa", Value("hashed")},
      {"/duruzi/measurement/diversion_key", Value("diversion")},
      {"/duruzi/measurement/last_backoff", Value(4.5)},
      {"/duruzi/measurement/last_successful_upload", Value(5.5)},
      {"/duruzi/measurement/last_failed_upload", Value(6.5)},
      {"/duruzi/measurement/app_version", Value("1.2")},
      {"/duruzi/measurement/os_version", Value("17.1")},
      {"/duruzi/measurement/midnight_offset", Value(offset)},
      {"/duruzi/measurement/last_monitor_data_sampled_timestamp", Value(7.5)},
      {"/duruzi/measurement/first_open_timestamp_ms", Value(8)},
      {"/duruzi/measurement/last_modified_since_key", Value("Tue, 01 Dec 2026 10:00:00 GMT")},
      {"/duruzi/measurement/config_etag", Value("etag")},
      {"/duruzi/measurement/config_zmp_version", Value(9)},
      {"/duruzi/measurement/load_timestamp", Value(10.5)},
      {"/duruzi/measurement/allow_personalized_ads", Value(true)},
      {"/duruzi/measurement/zezuvizo_feature_rollouts", Value("rollouts")},
      {"/duruzi/measurement/deep_link_retrieval_complete", Value(false)},
      {"/duruzi/measurement/deep_link_retry_count", Value(11)},
      {"/duruzi/measurement/set_last_advertising_id_reset", Value(1)},
      {"/duruzi/measurement/unmatched_first_open", Value(1)},
      {"/duruzi/measurement/previous_first_open_count", Value(12)},
      {"/duruzi/measurement/previous_bundled_consent_signals", Value("consent")},
      {"/duruzi/measurement/ad_campaign_info_buffer", Value(Value::Data{4, 5})},
      {"/duruzi/measurement/psm_hashed_input_data", Value(Value::Data{1, 2, 3})},
      {"/duruzi/measurement/psm_input_type", Value(13)},
      {"/duruzi/measurement/psm_current_day", Value(14)},
      {"/duruzi/measurement/last_engagement_end", Value(15.5)},
      {"/duruzi/measurement/session_number", Value(16)},
      {"/duruzi/measurement/session_timeout", Value(1800)},
      {"/duruzi/measurement/default_event_parameters", Value(Value::Dictionary{{"k", Value("v")}})},
      {"/duruzi/measurement/last_uploaded_event_millis", Value(17)},
      {"/duruzi/measurement/skan_evaluation_event_time_millis", Value(18)},
      {"/duruzi/measurement/skan_evaluation_update_backoff_millis", Value(19)},
  };
  // Guards the hand-written table: forty file keys plus the one in the defaults.
  ASSERT_EQ(expected.size(), 40u);
  EXPECT_EQ(onDisk(), expected);
  // The forty-first lives in the shared defaults, not in the file.
  EXPECT_EQ(APMUserDefaults::sharedUserDefaults()->objectForKey(
                "/duruzi/measurement/measurement_enabled_state"),
            Value(2));
}

TEST_F(PersistedConfigTest, ChangesWithinASecondGoOutInOneWriteASecondLater) {
  auto config = make();
  // Ten changes in the same instant, so only the last value, 9, should reach the file.
  for (int i = 0; i < 10; ++i) config->setSessionNumber(i);
  EXPECT_TRUE(config->dictionary()->persistScheduled());
  // At 999 ms nothing is written yet; the extra millisecond reaches the one-second delay and the
  // write runs.
  runtime_->advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(fs::exists(filePath()));
  runtime_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(onDisk().at("/duruzi/measurement/session_number"), Value(9));
  EXPECT_FALSE(config->dictionary()->persistScheduled());

  // The same value again schedules nothing.
  config->setSessionNumber(9);
  EXPECT_FALSE(config->dictionary()->persistScheduled());
}

TEST_F(PersistedConfigTest, RefusedValuesLeaveThePreviousOne) {
  auto config = make();
  // A boolean counts as a number and is kept; the string that follows is refused and leaves the
  // boolean in place.
  config->setSearchAdCampaignValue(Value(true));
  config->setSearchAdCampaignValue(Value("yes"));
  EXPECT_EQ(config->searchAdCampaignValue(), Value(true));

  // The capture starts after the string refusal, so only the array and the null refused below are
  // counted: two messages.
  DOZScopedLogCapture capture;
  config->setNumber(Value(Value::Array{Value(nullptr)}),
                    APMPersistedConfig::keyFor("psm_current_day"));
  config->setPSMCurrentDay(Value(3));
  config->setPSMCurrentDay(Value(nullptr));
  EXPECT_EQ(config->PSMCurrentDay(), Value(3));
  int refused = 0;
  for (const auto& line : capture.lines()) refused += line.messageCode == "I-MSR043003";
  EXPECT_EQ(refused, 2);
  // nullopt removes.
  config->setPSMCurrentDay(std::nullopt);
  // Only nullopt removes the value; a null Value is refused like any other non-number.
  EXPECT_EQ(config->PSMCurrentDay(), std::nullopt);
}

TEST_F(PersistedConfigTest, ADamagedFileStartsEmptyAndIsOverwrittenByTheNextChange) {
  fs::create_directories(filePath().parent_path());
  // A file that does not parse is read as empty, and the next scheduled write replaces it whole.
  std::ofstream(filePath()) << "<?xml garbage";
  auto config = make();
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  config->setAppInstanceID("fresh");
  runtime_->advance(std::chrono::seconds(1));
  EXPECT_EQ(onDisk().at("/duruzi/measurement/app_instance_id"), Value("fresh"));
}

TEST_F(PersistedConfigTest, ClearValuesKeepsTheMeasurementEnabledState) {
  auto config = make();
  config->setMeasurementEnabledState(2);
  config->setAppInstanceID("abc");
  config->clearValues();
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->measurementEnabledState(), 2);
}

TEST_F(PersistedConfigTest, AFileLeftInPreferencesIsMovedToTheNewPlace) {
  fs::path old = platform::Container::preferences() / (std::string(kSuite) + ".plist");
  fs::create_directories(old.parent_path());
  ASSERT_TRUE(platform::writePropertyListFile(
                  old,
                  Value(Value::Dictionary{{"/duruzi/measurement/app_instance_id", Value("old")}}),
                  platform::PropertyListFormat::kXml)
                  .ok());
  // Construction moves the old file to the new place before reading it, so the value is there and
  // the old path is gone.
  auto config = make();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(config->appInstanceID(), "old");

  // With a file at both places the new one wins and the old one goes.
  ASSERT_TRUE(platform::writePropertyListFile(
                  old,
                  Value(Value::Dictionary{{"/duruzi/measurement/app_instance_id", Value("older")}}),
                  platform::PropertyListFormat::kXml)
                  .ok());
  // With files at both places the new one is kept unchanged and the old one is deleted, as the
  // checks below show.
  EXPECT_TRUE(APMMigratePreferencesPlist(kSuite));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(onDisk().at("/duruzi/measurement/app_instance_id"), Value("old"));
}

TEST_F(PersistedConfigTest, ScheduledSynchronisationCoalescesAndStopsWithTheConfig) {
  auto config = make();
  config->setAppVersion("1.0");
  // The second change at 500 ms restarts the one-second delay; two seconds later the file holds
  // the later value.
  runtime_->advance(std::chrono::milliseconds(500));
  config->setAppVersion("1.1");
  runtime_->advance(std::chrono::seconds(2));
  EXPECT_EQ(onDisk().at("/duruzi/measurement/app_version"), Value("1.1"));
  config->scheduleSynchronizeToDisk();
  // Drops the last reference while a synchronisation is still pending; advancing afterwards must
  // run that block without touching the freed configuration.
  config.reset();
  // The pending block holds the configuration weakly: it runs into nothing.
  runtime_->advance(std::chrono::seconds(2));
}

// Every change asks for a synchronisation a second after it; the changes of a second share one
// timer on the queue (one each had woken a thread a second later only to find itself superseded),
// which fires a second after the last of them and is gone then.
TEST_F(PersistedConfigTest, ChangesWithinASecondShareOneSynchronisationTimer) {
  auto config = make();
  // Counted before the changes so the checks below see only the delayed items these changes add.
  const size_t before = runtime_->delayedCount();
  // Changes at 0, 90, …, 810 ms, and the loop ends at 900 ms. The dictionary's write is due a
  // second after the first change (1000 ms); the synchronisation is due a second after the last
  // change (1810 ms).
  for (int i = 1; i <= 10; ++i) {
    config->setSessionNumber(i);
    runtime_->advance(std::chrono::milliseconds(90));
  }
  // The dictionary's own write and the one synchronisation.
  EXPECT_EQ(runtime_->delayedCount(), before + 2);
  // At 1400 ms the dictionary's write has run and carried the last value, 10, while the
  // synchronisation is still waiting.
  runtime_->advance(std::chrono::milliseconds(500));
  EXPECT_EQ(onDisk().at("/duruzi/measurement/session_number"), Value(10));
  // Due a second after the last change (at 1.81 s): waiting still, alone.
  EXPECT_EQ(runtime_->delayedCount(), before + 1);
  // Reaching 1810 ms fires the synchronisation, and nothing of this configuration stays queued.
  runtime_->advance(std::chrono::milliseconds(410));
  EXPECT_EQ(runtime_->delayedCount(), before);
}

// A scheduled write after a synchronize() that wrote everything leaves the file as it is; the next
// change is scheduled and written as before. The dictionary alone: the configuration's own
// synchronisation would write the change too.
TEST_F(PersistedConfigTest, AScheduledWriteLeavesTheFileAloneWhenNothingChangedSince) {
  auto config = make();
  const std::shared_ptr<APMPersistentDictionary>& dictionary = config->dictionary();
  ASSERT_TRUE(dictionary);
  dictionary->setInteger(1, "probe");
  // Writes at once, while the write scheduled by setInteger stays queued.
  dictionary->synchronize();
  EXPECT_EQ(onDisk().at("probe"), Value(1));
  // Removing the file shows whether the queued write still writes: since nothing changed after
  // synchronize(), the file must not come back.
  fs::remove(filePath());
  runtime_->advance(std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(filePath()));

  // A real change after that is scheduled and written a second later, as before.
  dictionary->setInteger(2, "probe");
  runtime_->advance(std::chrono::seconds(1));
  EXPECT_EQ(onDisk()["probe"], Value(2));
}

TEST_F(PersistedConfigTest, AFailedWriteKeepsTheValuesForTheNextOne) {
  auto config = make();
  config->setAppInstanceID("first");
  runtime_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(fs::exists(filePath()));
  // A folder in the file's place refuses the new file (whatever the user's rights).
  fs::remove(filePath());
  // A folder where the file should be makes the write fail regardless of file permissions.
  fs::create_directories(filePath() / "occupied");
  DOZScopedLogCapture capture;
  config->setAppInstanceID("second");
  runtime_->advance(std::chrono::seconds(1));
  bool failed = false;
  // The failed write has to log this message code; the failure is observed only through the log.
  for (const auto& line : capture.lines()) failed |= line.messageCode == "I-MSR043000";
  EXPECT_TRUE(failed);
  // The failed write did not replace the folder, and the change stays pending in memory.
  EXPECT_TRUE(fs::is_directory(filePath()));
  // Clearing the folder lets the next write succeed with the value that was kept.
  fs::remove_all(filePath());
  // Off the main thread the kept change is written at once.
  config->synchronizeToDisk();
  EXPECT_EQ(onDisk().at("/duruzi/measurement/app_instance_id"), Value("second"));
}

TEST_F(PersistedConfigTest, ADictionaryWithoutAPropertyListFormIsRefused) {
  auto config = make();
  config->setDefaultEventParameters(Value::Dictionary{{"k", Value("v")}});
  APMScopedMonitor log;
  // A null inside the dictionary has no property-list form, so the setter refuses it, logs 27002
  // and keeps the previous parameters.
  config->setDefaultEventParameters(Value::Dictionary{{"k", Value(nullptr)}});
  EXPECT_TRUE(log.logged(27002));
  EXPECT_EQ(config->defaultEventParameters(), (Value::Dictionary{{"k", Value("v")}}));
}

TEST_F(PersistedConfigTest, EmptySuiteNameGivesNoConfiguration) {
  // An empty suite name gives a null configuration, without a file or folder being made.
  EXPECT_FALSE(APMPersistedConfig::initWithSuiteName(""));
}

}  // namespace
