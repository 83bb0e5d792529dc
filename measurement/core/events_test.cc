// The event handling on the worker queue: the enabled check, the safelist, background sessions,
// duplicate rollout session starts and their companion, and the event-editing programs run by
// the real interpreter, over a real database.
#include <string>
#include <vector>

#include "measurement/core/pipeline_test_support.h"
#include "measurement/data/session_reporter.h"
#include "measurement/rules/testing/program_text.h"

namespace core_testing {
namespace {

// The editing modules as globals, and the activity "rules" that registers each rule's callback.
constexpr char kPrelude[] = R"(
  (41 "register" "logEvent")
  (3 "register" (require "internal.registerCallback"))
  (3 "logEvent" (require "internal.eventLogger"))
  (50 "rules" (46 "rule")
    (register "x" (15 (16 (15 "rule") "fn")) (15 "rule")))
)";

// Prepends kPrelude so each test's program can use the prelude's globals and its "rules" activity.
// A parse failure fails the test but still returns an empty program, so the test goes on running.
APMPBProgram program(const std::string& text) {
  absl::StatusOr<APMPBProgram> parsed = rules_testing::ParseProgram(std::string(kPrelude) + text);
  EXPECT_TRUE(parsed.ok()) << parsed.status();
  return parsed.ok() ? *parsed : APMPBProgram();
}

class EventHandlingTest : public PipelineTest {
 protected:
  // Returns the stored names after the first `before` ones, in storage order. Tests take `before`
  // from storedNames().size() just before handling events, so the result is exactly what those
  // events added.
  std::vector<std::string> storedSince(size_t before) {
    std::vector<std::string> names = storedNames();
    return std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(before),
                                    names.end());
  }
};

// With collection switched off on the worker queue, a handled event must add nothing to storage,
// and the monitor must record 23049.
TEST_F(EventHandlingTest, NothingRunsWhileAnalyticsIsDisabled) {
  onWorker([&] { controller()->setEnabledOnWorkerQueue(false); });
  const size_t before = storedNames().size();
  handle("app", "purchase", {}, true);
  EXPECT_EQ(storedNames().size(), before);
  EXPECT_TRUE(monitor_.logged(23049));
}

// Each case sets the persisted rollouts and sends an "_ssr" with or without "_ffr". It then checks
// three things: whether the event is stored, that 23191 is logged exactly when it is dropped, and
// what stays persisted. An unchanged value is dropped. An empty or absent "_ffr" clears the stored
// value, and the event is kept only if something was stored. A non-string clears it and is kept.
TEST_F(EventHandlingTest, FeatureRolloutSessionStartsAreDroppedWhenNothingChanged) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<APMValue> rollouts;  // the event's "_ffr"
    bool kept;
    std::optional<std::string> storedAfter;
  };
  const std::vector<Case> cases = {
      {"same as stored", "a,b", APMValue("a,b"), false, "a,b"},
      {"new value", "a,b", APMValue("c"), true, "c"},
      {"empty replaces stored", "a,b", APMValue(""), true, std::nullopt},
      {"absent replaces stored", "a,b", std::nullopt, true, std::nullopt},
      {"nothing stored, none sent", std::nullopt, std::nullopt, false, std::nullopt},
      {"nothing stored, empty sent", std::nullopt, APMValue(""), false, std::nullopt},
      {"nothing stored, one sent", std::nullopt, APMValue("x"), true, "x"},
      {"not a string", "a", APMValue(int64_t{3}), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APMPersistedConfig::sharedInstance()->setZezuvizoFeatureRollouts(c.stored);
    const int64_t before = storedCount("_ssr");
    APMObjectParameters parameters;
    if (c.rollouts) parameters.emplace("_ffr", *c.rollouts);
    // Cleared for each case so logged(23191) reflects only this case's event.
    monitor_.clear();
    handle("auto", "_ssr", parameters);
    EXPECT_EQ(storedCount("_ssr") - before, c.kept ? 1 : 0);
    EXPECT_EQ(monitor_.logged(23191), !c.kept);
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->zezuvizoFeatureRollouts(), c.storedAfter);
  }
  // The monitor was cleared before every case, so this holds for the last case, "not a string",
  // alone.
  EXPECT_TRUE(monitor_.logged(23190));  // the last case
}

// With rollouts persisted, a session start "_s" must have an "_ssr" companion stored just before
// it.
TEST_F(EventHandlingTest, ASessionStartWithStoredRolloutsWritesItsCompanionFirst) {
  APMPersistedConfig::sharedInstance()->setZezuvizoFeatureRollouts("r1");
  const size_t before = storedNames().size();
  handle("auto", "_s", {{"_sid", APMValue(int64_t{1700000000})}, {"_sno", APMValue(int64_t{2})}});
  EXPECT_EQ(storedSince(before), (std::vector<std::string>{"_ssr", "_s"}));
  // An app exception carries the stored rollouts.
  handle("auto", "_ae");
  // Every stored "_ae" and "_ssr" must carry the persisted "r1" as "_ffr".
  for (const auto& raw : rawEvents()) {
    if (raw.rawEvent()->name() == "_ae" || raw.rawEvent()->name() == "_ssr") {
      EXPECT_EQ(*raw.rawEvent()->parameters().at("_ffr").stringValue(), "r1");
    }
  }
}

TEST_F(EventHandlingTest, ASafelistKeepsOnlyItsEventsAndMarksThem) {
  // Restarts the library from scratch so the safelist option given to startWithAppID takes effect.
  core_testing::resetLibraryState();
  APMMeasurement::setExperimentManagerForTesting(
      APMEManager::initWithTaskManager(APMETaskManager::init()));
  ZOZOvuzadudiRegisterLibrary();
  APMStartOptions o;
  o.entries[kAPMStartOptionSafelistedEvents] =
      platform::Value(platform::Value::Array{platform::Value("purchase")});
  APMAnalytics::startWithAppID("1:1:ios:a", "fa", o);
  // Lets startup work finish before any event is handled.
  runtime_->runUntilIdle();
  const size_t before = storedNames().size();
  handle("app", "purchase", {{"value", APMValue(1.5)}, {"currency", APMValue("EUR")}}, true);
  // "screen_view" is not on the safelist, so it must not be stored.
  handle("app", "screen_view", {}, true);
  EXPECT_EQ(storedSince(before), (std::vector<std::string>{"purchase"}));
  EXPECT_TRUE(monitor_.logged(23174));
  for (const auto& raw : rawEvents()) {
    if (raw.rawEvent()->name() == "purchase") {
      // The kept event is marked with "za_safelisted" set to 1.
      EXPECT_EQ(raw.rawEvent()->parameters().at("za_safelisted").int64Value(), 1);
    }
  }
}

TEST_F(EventHandlingTest, ExtendSessionStartsABackgroundSessionOnlyForTheInteger1) {
  // An inactive app plus an hour of time leaves no live session. That is the state in which
  // extend_session can start one.
  APMScreenViewReporter::sharedInstance()->setAppActive(false);
  runtime_->advance(std::chrono::hours(1));  // the session has expired
  const int64_t sessions = storedCount("_s");
  // The integer 2 is not accepted: 23179 is logged and no "_s" is written.
  handle("app", "ping", {{"extend_session", APMValue(int64_t{2})}}, true);
  EXPECT_TRUE(monitor_.logged(23179));
  EXPECT_EQ(storedCount("_s"), sessions);
  handle("app", "ping", {{"extend_session", APMValue(int64_t{1})}}, true);
  EXPECT_EQ(storedCount("_s"), sessions + 1);
  // The new session is alive: a second extension only extends it.
  handle("app", "ping", {{"extend_session", APMValue(int64_t{1})}}, true);
  EXPECT_EQ(storedCount("_s"), sessions + 1);
  // All three pings are stored whether or not they started a session.
  EXPECT_EQ(storedCount("ping"), 3);
}

TEST_F(EventHandlingTest, ProgramsEditAndCreateEventsAndAFailingProgramKeepsTheEvent) {
  // The "edit" rule adds "edited" to each event, but for "crash" it first evaluates an undeclared
  // name, which makes it fail. The "create" rule logs two extra events for "level_up".
  applySettings({}, {program(R"(
      (50 "edit" (46 "e")
        (22 (12 (2 (15 "e") "getEventName" (7)) "crash") (46 (3 "undeclared" 1)))
        (2 (15 "e") "setParamValue" (7 "edited" 1))
        0)
      (50 "create" (46 "e")
        (22 (12 (2 (15 "e") "getEventName" (7)) "level_up")
          (46 (logEvent "made_one" 5 (8))
              (logEvent "made_two" 6 (8 "_o" "fiam")))))
      (@activity "rules" (8 "fn" "edit" "type" "edit") (8 "fn" "create" "type" "create")))")});
  size_t before = storedNames().size();
  handle("app", "level_up", {}, true);
  // The edited event is stored first, then the created events in the order the program logged
  // them.
  EXPECT_EQ(storedSince(before), (std::vector<std::string>{"level_up", "made_one", "made_two"}));
  std::map<std::string, std::shared_ptr<APMEvent>> stored;
  for (const auto& raw : rawEvents()) stored[raw.rawEvent()->name()] = raw.rawEvent();
  EXPECT_EQ(stored["level_up"]->parameters().count("edited"), 1u);
  EXPECT_EQ(stored["made_one"]->origin(), "app");
  // The second created event takes the origin given in its parameter dictionary; the first keeps
  // "app".
  EXPECT_EQ(stored["made_two"]->origin(), "fiam");

  // A failing program: the event is stored as it came, and the upload schedule still follows.
  before = storedNames().size();
  // Cleared so the 23223 check and the scheduling count see only the "crash" event.
  monitor_.clear();
  handle("app", "crash", {}, true);
  EXPECT_EQ(storedSince(before), (std::vector<std::string>{"crash"}));
  EXPECT_TRUE(monitor_.logged(23223));
  size_t scheduling = 0;
  // Six codes, 23023 through 23028 inclusive. Exactly one of them must appear.
  for (int64_t code = 23023; code <= 23028; ++code) scheduling += monitor_.count(code);
  EXPECT_EQ(scheduling, 1u) << "one scheduling decision after the write";
  for (const auto& raw : rawEvents()) {
    if (raw.rawEvent()->name() == "crash") {
      // The failed edit leaves no "edited" parameter on the stored event.
      EXPECT_EQ(raw.rawEvent()->parameters().count("edited"), 0u);
    }
  }
}

}  // namespace
}  // namespace core_testing
