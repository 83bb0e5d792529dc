// User properties on the controller: the limits per origin and for public names, the "_id" rule,
// reads, the ad-personalisation answer and "_npa", the session ID, and the reset.
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/storage/measurement_database.h"
#include "platform/foundation/bundle_info.h"
#include "platform/storekit/payment_queue.h"
#include "testing/raw_database.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;
using Dictionary = platform::Value::Dictionary;

// Fixture for the user-property tests. It records every event the controller handles, and its
// helpers drain the runtime after each queued call so that checks read settled state. Most tests
// call configure() first, because the helpers reach the controller's database without a null
// check.
class UserPropertiesTest : public CoreTest {
 protected:
  UserPropertiesTest() {
    // The observer copies each handled event into handled_. errorEvents and the first-open search
    // in the reset test read these copies.
    APMMeasurement::setEventHandlingObserverForTesting(
        [this](const APMEvent& event) { handled_.push_back(event.copy()); });
  }
  // Clears the main bundle info, because the ad-personalisation test replaces it for each case and
  // a later test would otherwise start with its last plist.
  ~UserPropertiesTest() override { platform::BundleInfo::setMain(std::nullopt); }

  std::shared_ptr<APMMeasurement> controller() { return APMMeasurement::sharedInstance(); }
  APMDatabase& database() { return *controller()->database(); }
  void onWorker(std::function<void()> work) {
    // Runs the work synchronously on the worker queue. Methods named ...OnWorkerQueue can then be
    // called directly, and their writes are visible as soon as onWorker returns.
    controller()->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test",
                                                               std::move(work));
  }
  static APMUserAttribute attribute(const std::string& origin, const std::string& name,
                                    APMValue value) {
    // Every attribute gets the same set timestamp, 1700000000. The optional from initWithOrigin is
    // dereferenced, so an attribute that could not be built fails here rather than inside the
    // test.
    return *APMUserAttribute::initWithOrigin(origin, name, std::move(value), 1700000000);
  }
  void set(const APMUserAttribute& a) {
    controller()->setUserAttribute(a);
    // setUserAttribute only queues the write. Draining the runtime lets property() read the stored
    // outcome straight away.
    runtime_->runUntilIdle();
  }
  std::optional<APMUserAttribute> property(const std::string& name) {
    platform::Error error;
    // Reads straight from the database, and the error is not inspected, so callers check only
    // whether a value came back.
    return database().userAttributeWithName(name, &error);
  }
  int errorEvents(int64_t code) const {
    // Counts the handled events whose error code matches. Tests clear handled_ first so that
    // earlier writes are not counted.
    const std::vector<int64_t> codes = errorEventCodes(handled_);
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }

  std::vector<std::shared_ptr<APMEvent>> handled_;
};

// With collection off, a queued write and a queued removal both leave the stored properties
// unchanged and are logged instead. A nullopt attribute is refused during the call itself.
TEST_F(UserPropertiesTest, NothingIsWrittenOrRemovedWhileCollectionIsOff) {
  configure();
  set(attribute("app", "color", APMValue("red")));
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  // Turning collection off is queued too. Draining here makes sure the next write already sees it
  // off.
  runtime_->runUntilIdle();
  set(attribute("app", "size", APMValue("xl")));
  controller()->removeUserAttribute(attribute("app", "color", APMValue(0.0)));
  // The removal is queued like a write, so the runtime is drained before the checks.
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(23081));
  EXPECT_TRUE(monitor_.logged(23076));
  EXPECT_FALSE(property("size"));
  EXPECT_TRUE(property("color"));
  // Nothing to queue is refused at once.
  controller()->setUserAttribute(std::nullopt);
  controller()->removeUserAttribute(std::nullopt);
  // No runtime drain precedes these checks, so both refusals are logged during the calls
  // themselves.
  EXPECT_TRUE(monitor_.logged(23079));
  EXPECT_TRUE(monitor_.logged(23074));
}

// The "_lair" mark (value 1) survives setting "_id" again to the same value. It is deleted once
// "_id" changes from "user-1" to "user-2".
TEST_F(UserPropertiesTest, ANewUserIDDropsTheAdvertisingResetMarkButTheSameOneKeepsIt) {
  configure();
  set(attribute("app", "_id", APMValue("user-1")));
  // This setter must run on the worker queue, hence onWorker.
  onWorker([&] { controller()->setLastAdvertisingIDResetUserPropertyOnWorkerQueue(); });
  ASSERT_TRUE(property("_lair"));
  EXPECT_EQ(property("_lair")->value().int64Value(), 1);

  set(attribute("app", "_id", APMValue("user-1")));
  EXPECT_TRUE(property("_lair"));
  set(attribute("app", "_id", APMValue("user-2")));
  EXPECT_FALSE(property("_lair"));
  EXPECT_EQ(*property("_id")->value().stringValue(), "user-2");
}

// Two cases are traced. Internal names with the "_p" prefix under origin "fiam" stop at 25. Public
// "pub" names under "app" stop at the configured 100. Filling exactly to the limit logs no 23084.
// The next new name is not stored, logs 23084 once and handles one event with error code 9.
TEST_F(UserPropertiesTest, EachOriginStoresAtMostItsLimitButUpdatesAreNeverLimited) {
  configure();
  struct Case {
    std::string origin;
    std::string prefix;
    int limit;
  };
  // Internal names count per origin (25); public names count together (the configuration's 100).
  const std::vector<Case> cases = {{"fiam", "_p", 25}, {"app", "pub", 100}};
  for (const Case& c : cases) {
    // Resets the logs and events before each case. Without this, the second case would count 2 for
    // both 23084 and error code 9.
    monitor_.clear();
    handled_.clear();
    for (int i = 0; i < c.limit; ++i) {
      set(attribute(c.origin, c.prefix + std::to_string(i), APMValue(int64_t{i})));
    }
    EXPECT_FALSE(monitor_.logged(23084)) << c.origin;
    set(attribute(c.origin, c.prefix + "extra", APMValue(int64_t{1})));
    EXPECT_FALSE(property(c.prefix + "extra")) << c.origin;
    EXPECT_EQ(monitor_.count(23084), 1u) << c.origin;
    EXPECT_EQ(errorEvents(9), 1) << c.origin;
    // Changing a stored one still works at the limit.
    set(attribute(c.origin, c.prefix + "0", APMValue(int64_t{42})));
    // Updating an existing name is applied at the limit, so the limit counts only new names.
    EXPECT_EQ(property(c.prefix + "0")->value().int64Value(), 42) << c.origin;
  }
  // The per-origin answer is fixed.
  std::optional<int64_t> answer;
  // The answer arrives through a callback after queued work, so it stays empty until the runtime
  // is drained. It matches the 25 used above.
  controller()->maxUserPropertiesForOrigin("fiam", [&](int64_t max) { answer = max; });
  runtime_->runUntilIdle();
  EXPECT_EQ(answer, 25);
}

// Reading back keeps each value's kind: text, double and int64. The "_fot" property from
// configure's first open is returned only when internal properties are asked for.
TEST_F(UserPropertiesTest, ReadingPropertiesKeepsTheirKindsAndHidesInternalOnesOnRequest) {
  configure();
  set(attribute("app", "name", APMValue("ada")));
  set(attribute("app", "score", APMValue(2.5)));
  set(attribute("app", "level", APMValue(int64_t{7})));
  struct Case {
    bool includingInternal;
    bool expectInternal;
  };
  // The first run passes false, so "_fot" is hidden. The second passes true, so it is shown. The
  // three public properties appear in both runs.
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    std::optional<Dictionary> read;
    controller()->userPropertiesIncludingInternal(
        c.includingInternal, [&](Dictionary properties) { read = properties; });
    runtime_->runUntilIdle();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("name"), platform::Value("ada"));
    EXPECT_EQ(read->at("score"), platform::Value(2.5));
    EXPECT_EQ(read->at("level"), platform::Value(int64_t{7}));
    EXPECT_EQ(read->count("_fot") > 0, c.expectInternal);
  }
  // The outer optional records that the callback ran. The inner one records whether "level" was
  // found. The ASSERT needs both.
  std::optional<std::optional<APMUserAttribute>> one;
  controller()->userAttributeWithName("level", [&](std::optional<APMUserAttribute> a) { one = a; });
  runtime_->runUntilIdle();
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->value().int64Value(), 7);
  // The first-open time is "_fot"'s set time.
  onWorker(
      [&] { EXPECT_EQ(controller()->firstOpenTimestamp(), property("_fot")->lastSetTimestamp()); });
}

// The sources are tried in order: persisted value, consent settings, plist key, then default
// settings. The result 1 means disable, 0 means allow, and nullopt means no source decides.
// Traced: a persisted true beats consent "denied", giving 0. Consent "denied" beats plist true,
// giving 1. A plist false gives 1, but the text "no" gives 0. A default "GRANTED" in capitals
// gives 0.
TEST_F(UserPropertiesTest, TheAdPersonalisationAnswerTakesTheFirstSourceThatDecides) {
  configure();
  struct Case {
    const char* what;
    std::optional<platform::Value> persisted;
    std::optional<Dictionary> consent;
    std::optional<platform::Value> plist;
    std::optional<Dictionary> defaults;
    std::optional<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, {}, std::nullopt},
      {"persisted allow",
       platform::Value(true),
       Dictionary{{"ad_personalization", platform::Value("denied")}},
       {},
       {},
       0},
      {"consent denied",
       {},
       Dictionary{{"ad_personalization", platform::Value("denied")}},
       platform::Value(true),
       {},
       1},
      {"plist number", {}, {}, platform::Value(false), {}, 1},
      {"plist text", {}, {}, platform::Value("no"), {}, 0},
      {"default granted",
       {},
       {},
       {},
       Dictionary{{"ad_personalization", platform::Value("GRANTED")}},
       0},
      {"default denied",
       {},
       {},
       {},
       Dictionary{{"ad_personalization", platform::Value("denied")}},
       1},
  };
  for (const Case& c : cases) {
    // Every source is set on each pass, nullopt included, so nothing left over from an earlier
    // case can decide.
    APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(c.persisted);
    APMConsentSettingsUtil::setConsentSettings(c.consent);
    APMConsentSettingsUtil::setDefaultSettings(c.defaults);
    Dictionary info;
    if (c.plist) info["DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS"] = *c.plist;
    // The bundle carries only the info dictionary. It stays empty when the case has no plist
    // value.
    platform::BundleInfo::setMain(platform::BundleInfo("/nonexistent-bundle", info));
    EXPECT_EQ(controller()->shouldDisableAdPersonalization(), c.expected) << c.what;
  }
}

// Writing "_npa" follows the decision. A persisted "off" writes 1 and sets consent ad
// personalisation to 0. With no decision, the property is deleted and 23180 is logged.
TEST_F(UserPropertiesTest, TheNonPersonalisedAdsPropertyFollowsTheDecision) {
  configure();
  // A decision of "off" with no consent yet: the consent follows and "_npa" = 1 is written.
  APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(platform::Value(false));
  onWorker([&] { controller()->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  ASSERT_TRUE(property("_npa"));
  EXPECT_EQ(property("_npa")->value().int64Value(), 1);
  EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), 0);

  // No decision anywhere: the property goes.
  APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(std::nullopt);
  // Clearing both sources leaves no decision, because this test sets no plist or defaults.
  APMConsentSettingsUtil::setConsentSettings(std::nullopt);
  onWorker([&] { controller()->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_FALSE(property("_npa"));
  EXPECT_TRUE(monitor_.logged(23180));
}

// While the session is live, the ID returned is the init timestamp. Each failure returns ID 0 with
// an error of code 13 whose description names the cause.
TEST_F(UserPropertiesTest, TheSessionIDAnswersWithTheStoredIDOrSaysWhyNot) {
  // The app is marked active before configure, so the first ask finds a live session.
  APMScreenViewReporter::sharedInstance()->setAppActive(true);
  configure();
  auto ask = [&] {
    std::optional<std::pair<int64_t, std::optional<platform::Error>>> answer;
    controller()->sessionIDWithCompletion(
        [&](int64_t id, std::optional<platform::Error> error) { answer.emplace(id, error); });
    runtime_->runUntilIdle();
    // value() throws if the completion never ran, so a silent callback cannot pass.
    return answer.value();
  };
  auto [id, error] = ask();
  EXPECT_EQ(id, static_cast<int64_t>(controller()->initTimestamp()));
  EXPECT_FALSE(error);

  struct Case {
    std::function<void()> arrange;
    std::string description;
  };
  // The cases run in order and none is undone, so each later case runs with the earlier cases'
  // changes still applied.
  const std::vector<Case> cases = {
      {[&] {
         platform::Error e;
         // Deletes "_sid" on the worker queue; the error is ignored.
         onWorker([&] { database().deleteUserAttributeWithName("_sid", &e); });
       },
       "Session ID not found"},
      {[&] {
         APMScreenViewReporter::sharedInstance()->setAppActive(false);
         runtime_->advance(1801s);
       },
       "Session expired"},
      {[&] {
         ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
         runtime_->runUntilIdle();
       },
       "Analytics disabled"},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto [failedID, failure] = ask();
    EXPECT_EQ(failedID, 0);
    ASSERT_TRUE(failure) << c.description;
    EXPECT_EQ(failure->code(), 13);
    EXPECT_EQ(failure->localizedDescription(), c.description);
  }
}

// An empty ID is refused with 23167 and leaves the data alone. A 32-character ID wipes properties
// and default event parameters, stores the new ID and takes 1800000000 as the init time. It then
// records a first open "_f" whose "_pzmp" names the earlier app ID. Once analytics_storage is
// denied, the empty ID is accepted with 23218.
TEST_F(UserPropertiesTest, AResetWipesEverythingAndStartsAgainWithTheNewInstanceID) {
  configure();
  set(attribute("app", "color", APMValue("red")));
  APMPersistedConfig::sharedInstance()->setDefaultEventParameters(
      Dictionary{{"tier", platform::Value("gold")}});
  runtime_->advance(60s);
  // The reset reads this load timestamp, so initTimestamp must equal it afterwards.
  APMAnalytics::setLoadTimestamp(1800000000);
  // Cleared so that the "_f" found below comes from the reset, not from configure's first open.
  handled_.clear();

  // An empty ID is refused unless analytics storage is denied.
  EXPECT_FALSE(controller()->resetAnalyticsDataWithAppInstanceID(""));
  EXPECT_TRUE(monitor_.logged(23167));
  EXPECT_TRUE(property("color"));

  EXPECT_TRUE(
      controller()->resetAnalyticsDataWithAppInstanceID("0123456789abcdef0123456789abcdef"));
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(23171));
  EXPECT_TRUE(monitor_.logged(23168));
  EXPECT_FALSE(property("color"));
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->defaultEventParameters());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appInstanceID(),
            "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(controller()->initTimestamp(), 1800000000);
  // Collection is on: the run starts over with a first open at the new start time.
  ASSERT_TRUE(property("_fot"));
  // It names the app ID in force before the wipe-out.
  std::shared_ptr<APMEvent> firstOpen;
  for (const auto& event : handled_) {
    // If several "_f" events were handled, the last one is kept.
    if (event->name() == "_f") firstOpen = event;
  }
  ASSERT_NE(firstOpen, nullptr);
  EXPECT_EQ(*firstOpen->parameters().at("_pzmp").stringValue(), "1:1024:ios:cafe");
  EXPECT_EQ(controller()->previousZMPAppID(), "1:1024:ios:cafe");

  APMConsentSettingsUtil::updateSettings({{"analytics_storage", platform::Value("denied")}});
  // Cleared so that 23218 can only come from the call below.
  monitor_.clear();
  EXPECT_TRUE(controller()->resetAnalyticsDataWithAppInstanceID(""));
  EXPECT_TRUE(monitor_.logged(23218));
}

// A write still waiting in the worker's open batch when the reset comes: it commits, and what it
// does after its commit is done, before anything is cleared, as if it had committed when it was
// written. Left open, the reset's closing of the database would commit it after the persisted
// values were cleared, and its after-commit work would land on the wiped state.
TEST_F(UserPropertiesTest, AResetCommitsTheOpenBatchBeforeItClearsAnything) {
  configure();
  // Drains configure's own queued work, so the batch opened below is the only one pending.
  runtime_->runUntilIdle();
  bool opened = false;
  std::optional<bool> committed;
  onWorker([&] {
    // Returns whether the batch accepted the write. Its completion receives the commit result and
    // then writes default event parameters, which shows whether it ran before or after the reset's
    // clearing.
    ASSERT_TRUE(database().performBatchedTransaction(
        [&] {
          platform::Error error;
          return database().updateUserAttribute(attribute("app", "color", APMValue("red")), &error);
        },
        [&committed](bool done) {
          committed = done;
          APMPersistedConfig::sharedInstance()->setDefaultEventParameters(
              Dictionary{{"written", platform::Value("before the reset")}});
        },
        &opened));
  });
  // Its commit would be queued behind it; the reset comes first.
  ASSERT_TRUE(opened);
  // The commit is queued behind the current worker block, so nothing has committed yet.
  ASSERT_FALSE(committed.has_value());

  EXPECT_TRUE(
      controller()->resetAnalyticsDataWithAppInstanceID("0123456789abcdef0123456789abcdef"));
  runtime_->runUntilIdle();
  // The batch committed. The checks below show that its after-commit write and its property were
  // both cleared afterwards.
  ASSERT_EQ(committed, std::optional<bool>(true));
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->defaultEventParameters());
  EXPECT_FALSE(property("color"));
}

TEST_F(UserPropertiesTest, APendingResetRetryWipesTheDataAtStart) {
  {
    platform::Error error;
    auto database = APMDatabase::initWithDatabaseName(APMMeasurement::kDatabaseName,
                                                      APMPersistedConfig::sharedInstance(), &error);
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->updateUserAttribute(attribute("app", "color", APMValue("red")), &error));
  }
  // A stored retry count of 3 makes configure wipe the data, log 23171 and zero the count. It then
  // records a fresh first open.
  APMAnalytics::setResetRetryCount(3);
  configure();
  EXPECT_TRUE(monitor_.logged(23171));
  EXPECT_FALSE(property("color"));
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  // The wiped launch starts over with its first open.
  EXPECT_TRUE(property("_fot"));
}

// The wipe at start: a pending reset is retried up to nine times; after that only a changed app ID
// wipes the data.
struct StartWipeCase {
  // Also used as the test-name suffix, so it must stay a valid identifier.
  const char* label;
  int64_t retries;             // stored reset retry count
  const char* persistedAppID;  // the app ID the data was collected under, if any
  bool wiped;
  // True when the wipe is put down to an app ID change, which 23294 reports.
  bool appIDChanged;  // said why, with 23294
  int64_t retriesAfter;
};

// Each row of the table below runs once with the fixture's own setup.
class StartWipeTest : public UserPropertiesTest,
                      public ::testing::WithParamInterface<StartWipeCase> {};

TEST_P(StartWipeTest, RetriesUpToNineTimesThenOnlyAChangedAppIDWipes) {
  const StartWipeCase& c = GetParam();
  {
    platform::Error error;
    auto database = APMDatabase::initWithDatabaseName(APMMeasurement::kDatabaseName,
                                                      APMPersistedConfig::sharedInstance(), &error);
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->updateUserAttribute(attribute("app", "color", APMValue("red")), &error));
  }
  // A retry count of 0 stores nothing, and a null app ID persists none. Either way the start sees
  // only the configured app ID.
  if (c.retries > 0) APMAnalytics::setResetRetryCount(c.retries);
  if (c.persistedAppID) APMPersistedConfig::sharedInstance()->setAppIDFromZMP(c.persistedAppID);
  configure();
  EXPECT_EQ(property("color").has_value(), !c.wiped);
  EXPECT_EQ(monitor_.logged(23171), c.wiped);
  EXPECT_EQ(monitor_.logged(23294), c.appIDChanged);
  EXPECT_EQ(APMAnalytics::resetRetryCount(), c.retriesAfter);
  // From here on the data belongs to the app ID in force.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appIDFromZMP(), "1:1024:ios:cafe");
}

// Traced: counts 1 through 9 wipe and reset to 0. At 10 the count stays and nothing is wiped,
// unless the persisted ID is "...:old". That ID wipes, logs 23294 and zeroes the count, with or
// without retries. A matching ID, or none, keeps the data.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartWipeTest,
    ::testing::Values(StartWipeCase{"FirstRetry", 1, nullptr, true, false, 0},
                      StartWipeCase{"NinthRetry", 9, nullptr, true, false, 0},
                      StartWipeCase{"TenthRetryGivesUp", 10, nullptr, false, false, 10},
                      StartWipeCase{"TenthRetrySameAppID", 10, "1:1024:ios:cafe", false, false, 10},
                      StartWipeCase{"TenthRetryOtherAppID", 10, "1:1024:ios:old", true, true, 0},
                      StartWipeCase{"NoRetryOtherAppID", 0, "1:1024:ios:old", true, true, 0},
                      StartWipeCase{"NoRetrySameAppID", 0, "1:1024:ios:cafe", false, false, 0}),
    [](const ::testing::TestParamInfo<StartWipeCase>& info) { return info.param.label; });

// Only purchased transactions are kept. One whose identifier is unusable is kept unchecked and
// logs 23139. One seen before is dropped, logging 23141. If its fingerprint cannot be stored, it
// is still kept and 23140 is logged.
TEST_F(UserPropertiesTest, APurchaseIsReportedOnceAndKeptWhenItCannotBeChecked) {
  configure();
  using platform::storekit::SKPayment;
  using platform::storekit::SKPaymentTransaction;
  using State = platform::storekit::SKPaymentTransactionState;
  auto transaction = [](const char* product, State state, std::optional<std::string> id) {
    return std::make_shared<SKPaymentTransaction>(SKPayment{product, 1, ""}, state, std::move(id));
  };
  // Collects product identifiers in the order returned and drains the runtime, because the result
  // comes through a callback.
  auto filter = [&](APMMeasurement::PaymentTransactions transactions) {
    std::vector<std::string> kept;
    controller()->filterPurchaseTransactions(std::move(transactions),
                                             [&](APMMeasurement::PaymentTransactions result) {
                                               for (const auto& t : result)
                                                 kept.push_back(t->payment().productIdentifier);
                                             });
    runtime_->runUntilIdle();
    return kept;
  };
  // Not purchased: dropped. No usable identifier: kept unchecked. Seen before: dropped.
  EXPECT_EQ(filter({transaction("gems", State::kPurchased, "1000001"),
                    transaction("pending", State::kPurchasing, "1000002"),
                    transaction("restored", State::kRestored, "1000003"),
                    transaction("zeros", State::kPurchased, "000-000"),
                    transaction("coins", State::kPurchased, "1000004")}),
            (std::vector<std::string>{"gems", "zeros", "coins"}));
  EXPECT_TRUE(monitor_.logged(23139));
  EXPECT_EQ(filter({transaction("coins", State::kPurchased, "1000004"),
                    transaction("gems", State::kPurchased, "1000001"),
                    transaction("stars", State::kPurchased, "1000005")}),
            std::vector<std::string>{"stars"});
  // Two drops are logged: "coins" and "gems" repeat from the first call, while "stars" is new.
  EXPECT_EQ(monitor_.count(23141), 2u);

  // A fingerprint that cannot be stored does not cost the purchase its report.
  testing_support::RawDatabase raw(database().databasePath(),
                                   testing_support::RawDatabase::Access::kReadWrite);
  // The trigger aborts every insert into purchase_transactions, so storing the fingerprint for
  // "gold" fails.
  ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON purchase_transactions BEGIN "
                     "SELECT RAISE(ABORT, 'full'); END"),
            SQLITE_OK);
  EXPECT_EQ(filter({transaction("gold", State::kPurchased, "1000006")}),
            std::vector<std::string>{"gold"});
  EXPECT_TRUE(monitor_.logged(23140));
}

}  // namespace
}  // namespace core_testing
