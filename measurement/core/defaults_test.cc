// Default event parameters on the controller: which values are kept, the limit, persistence, the
// merge into logged events, and the backfill into events already stored in this run (defaults set
// early, the session identifier when a session starts). Also the first-open consented parameters.
#include <functional>
#include <string>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/foundation/keychain_wrapper.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/raw_event_data.h"
#include "message_runtime/message_accessors.h"
#include "platform/foundation/bundle_info.h"

namespace core_testing {
namespace {

using Dictionary = platform::Value::Dictionary;

// Fixture for the default-parameter tests. It installs a main bundle and an event-handling
// observer, then offers helpers that set defaults and wait for them to settle, read the persisted
// defaults, and write or read the raw event store on the controller's worker queue.
class DefaultsTest : public CoreTest {
 protected:
  // The observer lambda captures this and copies each event it is given into handled_, so tests
  // can inspect events after they have been handled.
  DefaultsTest() {
    platform::BundleInfo::setMain(platform::BundleInfo(
        "/nonexistent-bundle",
        {{platform::kBundleIdentifierKey, platform::Value("com.example.vault")}}));
    APMMeasurement::setEventHandlingObserverForTesting(
        [this](const APMEvent& event) { handled_.push_back(event.copy()); });
  }
  // Clears the main bundle so it does not carry over into later tests.
  ~DefaultsTest() override { platform::BundleInfo::setMain(std::nullopt); }

  std::shared_ptr<APMMeasurement> controller() { return APMMeasurement::sharedInstance(); }
  APMDatabase& database() { return *controller()->database(); }
  // Removes the events the start stored (first open, session, engagement).
  void forgetStoredEvents() {
    // Deleting on the worker queue keeps this from interleaving with the controller's own database
    // work. Tests call it after configure() so that storedEvents() returns only the rows the test
    // writes itself.
    onWorker([&] { database().store()->executeSQL("DELETE FROM raw_events", nullptr); });
  }
  void onWorker(std::function<void()> work) {
    // The dispatch is synchronous, so assertions inside the work have run, and the work's writes
    // are visible, by the time onWorker returns.
    controller()->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test",
                                                               std::move(work));
  }
  void setDefaults(std::optional<APMObjectParameters> parameters) {
    controller()->setDefaultEventParameters(std::move(parameters));
    // Running until idle lets the asynchronous handling of the defaults finish before the test
    // reads stored() or the monitor. That handling covers persisting, backfill and monitor logs.
    runtime_->runUntilIdle();
  }
  Dictionary stored() {
    // An unset value reads as an empty dictionary, so defaults that were cleared and defaults that
    // were never set look the same here.
    return APMPersistedConfig::sharedInstance()->defaultEventParameters().value_or(Dictionary{});
  }
  std::shared_ptr<APMEvent> lastHandled(const std::string& name) const {
    // The search runs newest first, so when a name was handled more than once the latest copy
    // wins. The helper returns nullptr when no event of that name was handled.
    for (auto it = handled_.rbegin(); it != handled_.rend(); ++it) {
      if ((*it)->name() == name) return *it;
    }
    return nullptr;
  }
  int errorEvents(int64_t code) const {
    const std::vector<int64_t> codes = errorEventCodes(handled_);
    // For example, it returns 1 when exactly one handled error event carries the given code.
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }
  // Stores an event as the write of the event road would.
  void store(const std::string& origin, const std::string& name, double timestamp,
             int64_t fingerprint) {
    // The event is built with no parameters, so any parameter later found on its stored row was
    // written by a backfill.
    auto event = APMEvent::initWithOrigin(origin, false, name, timestamp, 0, APMParameters{});
    ASSERT_NE(event, nullptr);
    // The fingerprint ties the row to its metadata. The session test uses this to give some rows
    // session-carrying metadata.
    ASSERT_TRUE(database().insertRawEvent(*event, fingerprint, false, nullptr));
  }
  // Stored events by name: their parameters.
  std::map<std::string, APMParameters> storedEvents() {
    std::map<std::string, APMParameters> events;
    const auto all = database().allRawEventsWithError(nullptr);
    for (const auto& raw : all.value()) {
      // Results are keyed by name, so a later row with the same name overwrites an earlier one.
      // For that reason each test stores every event under a unique name.
      events[raw.rawEvent()->name()] = raw.rawEvent()->parameters();
    }
    return events;
  }

  std::vector<std::shared_ptr<APMEvent>> handled_;
};

// The defaults are a=1 and c="dflt". level_up logs a=2 and b=3, so its merged parameters keep a=2
// and b=3 and gain c. The internal _err event and the forwarded event (ignoreInterceptor true)
// must not gain c.
TEST_F(DefaultsTest, DefaultsMergeUnderTheEventsOwnParametersExceptForErrorsAndForwardedEvents) {
  configure();
  setDefaults(
      APMObjectParameters{{"a", platform::Value(int64_t{1})}, {"c", platform::Value("dflt")}});
  struct Case {
    std::function<void()> log;
    std::string name;
    bool getsDefaults;
  };
  const std::vector<Case> cases = {
      {[] {
         APMAnalytics::logEventWithName(
             "level_up", {{"a", platform::Value(int64_t{2})}, {"b", platform::Value(int64_t{3})}});
       },
       "level_up", true},
      {[] { APMAnalytics::logInternalEventWithOrigin("auto", "_err", {}); }, "_err", false},
      {[] {
         APMAnalytics::logEventWithOrigin("fiam", true, "forwarded",
                                          {{"a", platform::Value(int64_t{2})}}, 1700000000, false,
                                          /*ignoreInterceptor=*/true);
       },
       "forwarded", false},
  };
  for (const Case& c : cases) {
    c.log();
    runtime_->runUntilIdle();
    auto event = lastHandled(c.name);
    ASSERT_NE(event, nullptr) << c.name;
    // The test checks for c rather than a, because level_up and the forwarded event both set a
    // themselves.
    EXPECT_EQ(event->parameters().count("c") > 0, c.getsDefaults) << c.name;
  }
  const APMParameters& levelUp = lastHandled("level_up")->parameters();
  EXPECT_EQ(levelUp.at("a").int64Value(), 2);
  EXPECT_EQ(levelUp.at("b").int64Value(), 3);
  EXPECT_EQ(*levelUp.at("c").stringValue(), "dflt");
}

TEST_F(DefaultsTest, EachValueIsKeptDroppedOrRemovedByItsKind) {
  configure();
  forgetStoredEvents();
  // This first call seeds gone and kept. The next call nulls gone and leaves out kept, so kept
  // surviving shows that a new call merges into the stored defaults instead of replacing them.
  setDefaults(
      APMObjectParameters{{"gone", platform::Value(int64_t{9})}, {"kept", platform::Value("old")}});
  // The monitor is cleared so that the codes counted below come only from the second call.
  monitor_.clear();
  setDefaults(APMObjectParameters{
      {"number", platform::Value(int64_t{1})},
      {"ratio", APMObject(APMValue(2.5))},
      {"text", platform::Value("x")},
      {"gone", platform::Value()},                                              // null removes
      {"list", platform::Value(platform::Value::Array{platform::Value("a")})},  // code 27, 23213
      {"object", platform::Value(Dictionary{{"k", platform::Value("v")}})},     // 23213
      {"_reserved", platform::Value("x")},                                      // 23214
      {"too_long", platform::Value(std::string(501, 'v'))},                     // silently dropped
  });
  // ratio was passed as APMObject(APMValue(2.5)) and is stored as a plain 2.5. list, object,
  // _reserved and too_long are all absent.
  const Dictionary expected = {{"kept", platform::Value("old")},
                               {"number", platform::Value(int64_t{1})},
                               {"ratio", platform::Value(2.5)},
                               {"text", platform::Value("x")}};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(monitor_.count(23213), 2u);
  EXPECT_EQ(monitor_.count(23214), 1u);
  EXPECT_EQ(errorEvents(27), 1);
  EXPECT_TRUE(monitor_.logged(23216));

  // No dictionary clears every default.
  setDefaults(std::nullopt);
  EXPECT_TRUE(stored().empty());
}

// The 120 names run from p000 to p119. The 100 kept are the first by sorted name, p000 through
// p099, and one error event with code 26 is expected.
TEST_F(DefaultsTest, MoreThanTheLimitKeepsTheFirstHundredByName) {
  configure();
  APMObjectParameters many;
  for (int i = 0; i < 120; ++i) {
    char name[8];
    // Zero padding keeps name order equal to number order; without it "p10" would sort before
    // "p2". A buffer of 8 holds "p119" and its terminator.
    std::snprintf(name, sizeof(name), "p%03d", i);
    many.emplace(name, platform::Value(int64_t{i}));
  }
  setDefaults(many);
  const Dictionary kept = stored();
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.begin()->first, "p000");
  EXPECT_EQ(kept.rbegin()->first, "p099");
  EXPECT_EQ(errorEvents(26), 1);
  EXPECT_TRUE(monitor_.logged(23215));
}

TEST_F(DefaultsTest, DefaultsSetBeforeTheAppsFirstEventAreWrittenIntoThisRunsStoredEvents) {
  configure();
  // initTimestamp marks the start of this run. _early, 10 s before it, must not be backfilled,
  // while _auto, 1 s after it, must receive tier.
  const double start = controller()->initTimestamp();
  store("auto", "_early", start - 10, 1);  // stored before this run
  store("auto", "_auto", start + 1, 1);
  setDefaults(APMObjectParameters{{"tier", platform::Value("gold")}});
  EXPECT_TRUE(monitor_.logged(23272));
  auto events = storedEvents();
  EXPECT_EQ(events["_early"].count("tier"), 0u);
  ASSERT_EQ(events["_auto"].count("tier"), 1u);
  EXPECT_EQ(*events["_auto"].at("tier").stringValue(), "gold");

  // Once the app logged an event of this run, new defaults apply to later events only.
  store("app", "app_event", start + 2, 1);
  monitor_.clear();
  setDefaults(APMObjectParameters{{"tier", platform::Value("silver")}});
  EXPECT_FALSE(monitor_.logged(23272));
  EXPECT_TRUE(monitor_.logged(23216));
  EXPECT_EQ(*storedEvents()["_auto"].at("tier").stringValue(), "gold");
  EXPECT_EQ(*stored().at("tier").asString(), "silver");
}

TEST_F(DefaultsTest, SessionBackfillSkipsOlderEventsAndEventsStoredWithASession) {
  configure();
  forgetStoredEvents();  // the start's own first open would set the window
  // Metadata that already carries a session: its events keep their own.
  APMPBMeasurementBundle withSession;
  APMPBUserAttribute sid;
  APMPBMessageSetString(sid, APMPBUserAttribute::kName, "_sid");
  APMPBMessageSetInt64(sid, APMPBUserAttribute::kIntValue, 1);
  APMPBMessageSetArray(withSession, APMPBMeasurementBundle::kUserAttributes,
                       std::vector<APMPBUserAttribute>{sid});
  ASSERT_TRUE(database().insertIfNotExistsRawEventMetadata(withSession, nullptr));
  const int64_t sessionFingerprint = APMDatabase::metadataFingerprint(*withSession.protoBuffer());

  // The session ID is also the reference time. Rows from sessionID-15 onward fall in the window,
  // so _old at -16 is skipped and _window at -15 is included.
  const double sessionID = 1700001000;
  store("auto", "_old", sessionID - 16, 5);     // before the 15 s window
  store("auto", "_window", sessionID - 15, 5);  // at its edge
  store("auto", "_late", sessionID + 3, 5);
  store("auto", "_own", sessionID + 4, sessionFingerprint);
  store("auto", "_own_too", sessionID + 5, sessionFingerprint);  // answered from the cache
  // The backfill writes _sid (the session ID) and _sno (7) onto eligible rows.
  onWorker([&] {
    controller()->backfillSessionID(APMValue(static_cast<int64_t>(sessionID)),
                                    APMValue(int64_t{7}));
  });
  auto events = storedEvents();
  EXPECT_EQ(events["_old"].count("_sid"), 0u);
  EXPECT_EQ(events["_window"].at("_sid").int64Value(), static_cast<int64_t>(sessionID));
  EXPECT_EQ(events["_late"].at("_sno").int64Value(), 7);
  EXPECT_EQ(events["_own"].count("_sno"), 0u);
  EXPECT_EQ(events["_own_too"].count("_sno"), 0u);

  // A stored first open moves the start to its own time.
  store("auto", "_f", sessionID - 100, 5);
  store("auto", "_since_first_open", sessionID - 50, 5);
  onWorker([&] {
    EXPECT_EQ(
        controller()->backfillStartTimestampForSessionID(APMValue(static_cast<int64_t>(sessionID))),
        sessionID - 100);
    controller()->backfillSessionID(APMValue(static_cast<int64_t>(sessionID)),
                                    APMValue(int64_t{7}));
  });
  EXPECT_EQ(storedEvents()["_since_first_open"].at("_sno").int64Value(), 7);
}

TEST_F(DefaultsTest, FirstOpenConsentedParametersComeFromTheKeychainAndTheInstallProperty) {
  configure();
  struct Case {
    std::optional<std::string> keychainCount;
    std::optional<int64_t> firstOpenAfterInstall;
    int64_t pfo;
    int64_t uwa;
  };
  // Each case gives the keychain count string, the _fi user attribute, and the expected _pfo and
  // _uwa. For example, "3" with _fi 1 expects _pfo 2. A missing, zero, negative or non-numeric
  // count expects 0. Only _fi 0 yields _uwa 1.
  const std::vector<Case> cases = {
      {"3", 1, 2, 0},  {std::nullopt, std::nullopt, 0, 0},
      {"1", 0, 0, 1},  {"0", 1, 0, 0},
      {"-4", 1, 0, 0}, {"x", 1, 0, 0},
  };
  for (const Case& c : cases) {
    onWorker([&] {
      controller()->setPreviousFirstOpenCount(c.keychainCount);
      platform::Error error;
      // _fi is deleted first so that a case without firstOpenAfterInstall does not see the
      // previous case's value.
      database().deleteUserAttributeWithName("_fi", &error);
      if (c.firstOpenAfterInstall) {
        ASSERT_TRUE(database().updateUserAttribute(
            *APMUserAttribute::initWithOrigin("auto", "_fi", APMValue(*c.firstOpenAfterInstall), 1),
            &error));
      }
      // The given parameters include _uwa=5, which must override the computed _uwa.
      const APMParameters parameters = controller()->paramsWithAddedFirstOpenConsentedEventParams(
          {{"_fxs", APMValue("psm")}, {"_uwa", APMValue(int64_t{5})}});
      EXPECT_EQ(parameters.at("_pfo").int64Value(), c.pfo) << c.keychainCount.value_or("none");
      // firstOpenConsentedEventParams holds the computed values without the given overrides, so
      // c.uwa checks the derived _uwa itself.
      EXPECT_EQ(controller()->firstOpenConsentedEventParams().at("_uwa").int64Value(), c.uwa);
      // The given parameters win.
      EXPECT_EQ(parameters.at("_uwa").int64Value(), 5);
      EXPECT_EQ(*parameters.at("_fxs").stringValue(), "psm");
    });
  }
}

}  // namespace
}  // namespace core_testing
