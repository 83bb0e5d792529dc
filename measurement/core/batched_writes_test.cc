// Batched event writes against writing one event at a time: one generated sequence of what an app
// and its server do (events with and without an advertising ID, user IDs and properties,
// conditional properties set and triggered, bundling and uploads with good and failing replies,
// wipe-outs, consent changes, commits that a real trigger makes fail) runs twice on the manual
// runtime, each time in a fresh container with the same clock and the same identifier draws, once
// with the worker's batching and once with every write committed on its own. The database rows
// and the uploaded bodies must be the same bytes. Start-up's own writes are compared too: each run
// starts on a new database in its way of writing, and starts again on the same files along the way.
// A comparison only guards what the runs did: each run must reach every effect listed in kEffects.
// The same sequences also run with and without the answers the event road keeps from one event to
// the next (kept_answers.h): keeping them may only change how fast the road runs.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/data/conditional_user_property_controller.h"
#include "measurement/data/testing/scripted_identity_support.h"
#include "measurement/foundation/kept_answers.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/sqlite_store.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/user_defaults.h"
#include "testing/loopback_server.h"
#include "testing/proto_reader.h"
#include "testing/raw_database.h"
#include "testing/temp_container.h"

namespace core_testing {
namespace {
// Named, so that its names cannot meet those of the folder's other tests in one unity batch.
namespace batched_writes {

using testing_support::LoopbackServer;
using testing_support::ProtoMessage;
using testing_support::RawDatabase;
using testing_support::Reply;

constexpr char kAppID[] = "1:1024:ios:cafe";
constexpr uint32_t kBatchBundlesTag = 1;
constexpr uint32_t kBundleEventsTag = 2;

// One step of the generated sequence.
struct Step {
  enum Kind {
    kEvents,            // `count` public events; with or without an advertising ID
    kUserID,            // sets the user ID
    kNewAdvertisingID,  // the advertising ID is reset (a new one from now on)
    kConditional,       // a conditional property triggered by "level_up"
    kUserProperty,      // a plain user property
    kUpload,            // bundling and an upload pass; the server answers `good` or fails
    kWipeOut,           // the app resets the analytics data
    kConsent,           // analytics or ad storage granted or denied
    kFailingCommits,    // events (and a property) while every commit that stores an event fails;
                        // with `trigger` a conditional property waits and its trigger event is
                        // among them
    kAdvance,           // time passes
    // The worker's own work meeting events already queued on it:
    kFirstOpenWipeOut,  // a first open without an advertising ID, then a wipe-out
    kUploadAmidEvents,  // an upload whose reply is handled after `count` events; with `flag`
                        // every commit that stores an event fails meanwhile
    kRelaunch,          // a new launch over the same files; with `flag` after the session ended
  };
  Kind kind;
  int count = 0;
  bool flag = false;   // with an advertising ID / a good reply / granted / ad storage
  bool settle = true;  // the queues run dry before the next step
  bool trigger = false;
};

std::string describe(const Step& step) {
  static constexpr const char* kNames[] = {"events",
                                           "user-id",
                                           "new-ad-id",
                                           "conditional",
                                           "property",
                                           "upload",
                                           "wipe-out",
                                           "consent",
                                           "failing-commits",
                                           "advance",
                                           "first-open-wipe-out",
                                           "upload-amid-events",
                                           "relaunch"};
  std::ostringstream out;
  out << kNames[step.kind] << "(" << step.count << "," << step.flag << ","
      << (step.settle ? "settle" : "open") << (step.trigger ? ",trigger" : "") << ")";
  return out.str();
}

std::vector<Step> generateSteps(uint32_t seed, size_t length) {
  std::mt19937 random(seed);
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  std::vector<Step> steps;
  for (size_t i = 0; i < length; ++i) {
    Step step{static_cast<Step::Kind>(0)};
    const int roll = below(100);
    if (roll < 36) {
      step.kind = Step::kEvents;
      step.count = 1 + below(6);
      step.flag = below(3) != 0;
    } else if (roll < 45) {
      step.kind = Step::kUserID;
      step.count = below(3);
    } else if (roll < 50) {
      step.kind = Step::kNewAdvertisingID;
    } else if (roll < 57) {
      step.kind = Step::kConditional;
      step.count = below(4);
    } else if (roll < 63) {
      step.kind = Step::kUserProperty;
      step.count = below(5);
    } else if (roll < 75) {
      step.kind = Step::kUpload;
      step.flag = below(3) != 0;
    } else if (roll < 80) {
      step.kind = Step::kWipeOut;
    } else if (roll < 86) {
      step.kind = Step::kConsent;
      step.flag = below(2) != 0;
      step.count = below(2);
    } else if (roll < 89) {
      step.kind = Step::kFailingCommits;
      step.count = 1 + below(4);
      step.flag = below(2) != 0;
      step.trigger = below(2) != 0;
    } else if (roll < 92) {
      step.kind = Step::kFirstOpenWipeOut;
    } else if (roll < 96) {
      step.kind = Step::kUploadAmidEvents;
      step.count = 1 + below(4);
      step.flag = below(2) != 0;
    } else {
      step.kind = Step::kAdvance;
      step.count = 1 + below(20);
    }
    // Most steps leave their work queued for the next one, so that writes meet each other (and
    // the other work) with a batch open.
    step.settle = below(3) == 0;
    steps.push_back(step);
  }
  // A user with an advertising ID that is then reset: the first events after the reset set the
  // "_lair" property once stored, and the events after them carry it. The clock moves past the
  // identity's advertising-ID cache time before each set of events, so that they read the ID in
  // force, the last ones the new one. Storage is granted first, so that the ID is read and stored.
  const std::vector<Step> reset = {
      Step{Step::kConsent, 0, true}, Step{Step::kConsent, 1, true},
      Step{Step::kAdvance, 2},       Step{Step::kEvents, 1, true, true},
      Step{Step::kUserID, 1},        Step{Step::kNewAdvertisingID},
      Step{Step::kAdvance, 2},       Step{Step::kEvents, 4, true, true}};
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), reset.begin(),
               reset.end());
  // Start-up again on the files of the launches before: at once, and once the session has ended.
  // (Not a month later, with stale rows: the experiment fetch of such a start-up is answered on the
  // loopback server's thread, and the monitor message sampled into the bundles then depends on
  // when; the start-up test covers that start-up.)
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 3),
               Step{Step::kRelaunch, 0, false});
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(2 * steps.size() / 3),
               Step{Step::kRelaunch, 0, true});
  // Start-up stored its first open without an advertising ID; once the identity reads the ID
  // again, the first events that carry one match it ("_fx"), and the events written after them
  // see the match done. Among them "level_up" triggers a conditional property.
  const std::vector<Step> match = {Step{Step::kConditional, 0}, Step{Step::kAdvance, 2},
                                   Step{Step::kEvents, 3, true, true}};
  steps.insert(steps.begin(), match.begin(), match.end());
  // A trigger event lost with its commit, at least once.
  if (std::none_of(steps.begin(), steps.end(), [](const Step& step) { return step.trigger; })) {
    Step lost{Step::kFailingCommits, 2, true, false};
    lost.trigger = true;
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 4), lost);
  }
  // The last events carry an advertising ID: a first open stored without one is matched by them.
  steps.push_back(Step{Step::kEvents, 3, true, true});
  return steps;
}

std::string advertisingID(int n) {
  return "A0000000-0000-4000-8000-00000000000" + std::to_string(n % 10);
}

// What one run stored and sent.
struct Outcome {
  // Table name, then each row's columns as SQL literals (blobs in hex), in row order.
  std::vector<std::string> rows;
  // The bodies of the upload requests, as sent.
  std::vector<std::string> uploads;
  std::vector<std::string> uploadedEventNames;
  // The effects the comparison guards that the run reached (see kEffects).
  std::set<std::string> reached;
  // Events whose write took the last event's metadata, its inputs being the same.
  int64_t keptMetadata = 0;
};

// What each sequence must reach for the comparison to guard it: the "_lair" property set after an
// advertising-ID reset (the events after it carry it), a first open without an advertising ID
// matched later ("_fx"), a conditional property triggered, and a trigger event lost with its
// commit while its property waited.
const std::set<std::string> kEffects = {"_lair", "_fx", "conditional triggered",
                                        "trigger lost with its commit"};

// Counts the step that made a difference: the first row or upload at which the outcomes part.
std::string firstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b,
                            const char* aName = "batched", const char* bName = "one by one") {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string left = i < a.size() ? a[i] : "(none)";
    const std::string right = i < b.size() ? b[i] : "(none)";
    if (left != right) {
      return "at " + std::to_string(i) + ":\n  " + aName + ": " + left.substr(0, 400) + "\n  " +
             bName + ": " + right.substr(0, 400);
    }
  }
  return "";
}

class BatchedWritesTest : public ::testing::Test {
 protected:
  // Runs `steps` in a fresh container on a fresh manual runtime, batched or one at a time, with or
  // without the answers the event road keeps between events.
  Outcome run(const std::vector<Step>& steps, bool batched, bool keptAnswers = true) {
    Outcome outcome;
    APMSetKeptAnswersEnabledForTesting(keptAnswers);
    auto runtime = std::make_shared<platform::dispatch::ManualRuntime>();
    platform::dispatch::ScopedRuntime scope(runtime);
    testing_support::TempContainer container;
    // The messages sampled into the bundles are drawn from the same sequence in both runs.
    APMMonitor::Environment monitoring;
    auto samples = std::make_shared<std::mt19937_64>(61);
    monitoring.random = [samples](uint64_t bound) { return (*samples)() % bound; };
    APMScopedMonitor monitor(std::move(monitoring));
    auto server = LoopbackServer::start().value();
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(server->baseUrl()));
    resetLibraryState();
    APMMeasurement::setExperimentManagerForTesting(
        APMEManager::initWithTaskManager(APMETaskManager::init()));
    ZOZOvuzadudiRegisterLibrary();
    // The same identifiers in both runs: drawn from one seeded sequence, and the same
    // installation.
    auto draws = std::make_shared<std::mt19937_64>(20261214);
    APMSetIdentifierRandomSourceForTesting([draws](void* out, size_t count) {
      auto* bytes = static_cast<uint8_t*>(out);
      for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((*draws)() >> 24);
    });
    platform::UserDefaults installations("com.zezuvizo.installations");
    installations.setObject(platform::Value("dRVv0gLp0000000000TEST"), "installation_id");
    installations.synchronize();
    auto identity = std::make_shared<ScriptedIdentitySupport>();
    identity->deviceID = std::nullopt;  // the first open is stored without an advertising ID
    APMDefaultIdentitySupport::setPlatformIdentitySupport(identity);
    server->setReply("/a", Reply(204));
    // From the first write of start-up on.
    APMDatabase::setBatchingEnabledForNewDatabasesForTesting(batched);

    VUROptions options;
    options.duruziAppID = kAppID;
    EXPECT_TRUE(VURApp::configureWithOptions(options));
    // With the queues dry, what the stored rows show of the effects the comparison guards.
    auto probe = [&] {
      auto current = APMMeasurement::sharedInstance();
      if (current == nullptr || current->database() == nullptr) return;
      RawDatabase raw(current->database()->databasePath(), RawDatabase::Access::kReadOnly);
      if (!raw.isOpen()) return;
      if (raw.scalar("SELECT count(*) FROM user_attributes WHERE name = '_lair'") != "0") {
        outcome.reached.insert("_lair");
      }
      if (raw.scalar("SELECT count(*) FROM raw_events WHERE name = '_fx'") != "0") {
        outcome.reached.insert("_fx");
      }
      if (raw.scalar("SELECT count(*) FROM raw_events WHERE name = 'cup_triggered'") != "0") {
        outcome.reached.insert("conditional triggered");
      }
    };
    auto settle = [&] {
      for (int round = 0; round < 100; ++round) {
        runtime->runUntilIdle();
        auto controller = APMMeasurement::sharedInstance();
        if (controller == nullptr || !controller->isNetworkRequestPending()) {
          if (runtime->pendingCount() == 0) {
            probe();
            return;
          }
          continue;
        }
        runtime->runUntilOtherThreads([&] { return !controller->isNetworkRequestPending(); });
      }
      ADD_FAILURE() << "the queues never ran dry";
    };
    settle();
    auto controller = APMMeasurement::sharedInstance();
    EXPECT_NE(controller, nullptr);
    if (controller == nullptr) return outcome;
    auto onWorker = [&](std::function<void()> work) {
      controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test",
                                                               std::move(work));
    };
    // A configuration fresh from the server, so that uploads bundle what is stored.
    auto configure = [&] {
      onWorker([&] {
        APMPBMeasurementConfig config;
        APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, kAppID);
        EXPECT_TRUE(controller->remoteConfigInstance()->updateMeasurementConfig(config));
        platform::Error error;
        EXPECT_TRUE(controller->database()->updateRemoteConfigSuccessfulTimestamp(
            runtime->manualClock()->nowSeconds(), &error));
      });
    };
    configure();
    // While on, every commit that stores an event fails: a deferred foreign key that each stored
    // event breaks (the statements all succeed; the commit is refused).
    auto failCommits = [&](bool on) {
      onWorker([&] {
        platform::Error error;
        APMSqliteStore& store = *controller->database()->store();
        static constexpr const char* kOn[] = {
            "PRAGMA foreign_keys=ON", "CREATE TABLE test_parent (id INTEGER PRIMARY KEY)",
            "CREATE TABLE test_child (parent INTEGER REFERENCES test_parent(id) DEFERRABLE "
            "INITIALLY DEFERRED)",
            "CREATE TRIGGER test_fail AFTER INSERT ON raw_events BEGIN INSERT INTO test_child "
            "VALUES (-1); END"};
        static constexpr const char* kOff[] = {
            "DROP TRIGGER IF EXISTS test_fail", "DROP TABLE IF EXISTS test_child",
            "DROP TABLE IF EXISTS test_parent", "PRAGMA foreign_keys=OFF"};
        for (const char* sql : on ? kOn : kOff) {
          EXPECT_TRUE(store.executeSQL(sql, &error)) << sql << error.description();
        }
      });
    };

    // A conditional property triggered by "level_up".
    auto setConditional = [](int n, const std::string& name = "tier") {
      APMConditionalUserProperty property;
      property.setOrigin("app");
      property.setValue(APMValue("gold-" + std::to_string(n)));
      property.setTriggerEventName("level_up");
      property.setTriggerTimeout(600);
      property.setTimeToLive(3000);
      property.setTriggeredEvent(APMEvent::initWithOrigin("app", false, "cup_triggered", 1, 0,
                                                          APMParameters{{"k", APMValue(1)}}));
      APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(&property,
                                                                                         name);
    };

    int adIDs = 0;
    int events = 0;
    int lostTriggers = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(describe(step));
      switch (step.kind) {
        case Step::kEvents:
          identity->deviceID =
              step.flag ? std::optional<std::string>(advertisingID(adIDs)) : std::nullopt;
          for (int i = 0; i < step.count; ++i) {
            static constexpr const char* kNames[] = {"tap", "level_up", "share", "tap"};
            APMAnalytics::logEventWithName(kNames[(events + i) % 4],
                                           {{"n", platform::Value(int64_t{events + i})}});
          }
          events += step.count;
          break;
        case Step::kUserID:
          APMAnalytics::setUserID(platform::Value("user-" + std::to_string(step.count)));
          break;
        case Step::kNewAdvertisingID:
          ++adIDs;
          break;
        case Step::kConditional:
          setConditional(step.count);
          break;
        case Step::kUserProperty:
          APMAnalytics::setUserPropertyString(platform::Value("v" + std::to_string(step.count)),
                                              "favourite");
          break;
        case Step::kUpload:
          settle();
          server->setReply("/a", step.flag ? Reply(204) : Reply(500));
          onWorker([&] { controller->uploadData(); });
          break;
        case Step::kWipeOut:
          APMAnalytics::resetAnalyticsData();
          break;
        case Step::kConsent:
          APMAnalytics::setConsent({{step.count ? "ad_storage" : "analytics_storage",
                                     platform::Value(step.flag ? "granted" : "denied")}});
          break;
        case Step::kFailingCommits: {
          // A property of its own, so that it waits for this trigger whatever came before.
          const std::string waiting = "waiting_" + std::to_string(++lostTriggers);
          if (step.trigger) setConditional(step.count, waiting);
          settle();
          // Read from what is stored, before and after: the property waiting for its trigger,
          // then active, with no trigger event stored (it was lost with its commit).
          auto triggerState = [&] {
            RawDatabase raw(controller->database()->databasePath(), RawDatabase::Access::kReadOnly);
            return std::make_pair(
                raw.scalar("SELECT active FROM conditional_properties WHERE name = '" + waiting +
                           "'"),
                raw.scalar("SELECT count(*) FROM raw_events WHERE name = 'level_up'"));
          };
          const std::pair<std::string, std::string> before = triggerState();
          failCommits(true);
          for (int i = 0; i < step.count; ++i) {
            APMAnalytics::logEventWithName("lost", {{"n", platform::Value(int64_t{i})}});
          }
          if (step.trigger) {
            APMAnalytics::logEventWithName("level_up", {{"n", platform::Value(int64_t{-1})}});
          }
          if (step.flag) APMAnalytics::setUserPropertyString(platform::Value("kept"), "window");
          settle();
          failCommits(false);
          const std::pair<std::string, std::string> after = triggerState();
          if (step.trigger && before.first == "0" && after.first == "1" &&
              after.second == before.second) {
            outcome.reached.insert("trigger lost with its commit");
          }
          break;
        }
        case Step::kFirstOpenWipeOut: {
          // Queued on the worker ahead of the wipe-out, as the library's own first open is.
          // Tracking is allowed between the first open and the wipe-out, so the first open
          // that follows the wipe-out has an advertising ID.
          identity->deviceID = std::nullopt;
          auto firstOpen =
              APMEvent::initWithOrigin("auto", false, "_f", runtime->manualClock()->nowSeconds(), 0,
                                       APMParameters{{"_c", APMValue(int64_t{1})}});
          controller->scheduler().workerQueue()->async(
              [controller, firstOpen] { controller->writeEventOnWorkerQueue(firstOpen); });
          const std::string allowed = advertisingID(adIDs);
          controller->scheduler().workerQueue()->async(
              [identity, allowed] { identity->deviceID = allowed; });
          APMAnalytics::resetAnalyticsData();
          break;
        }
        case Step::kUploadAmidEvents: {
          settle();
          if (step.flag) failCommits(true);
          server->setReply("/a", Reply(204));
          onWorker([&] { controller->uploadData(); });
          // The request runs on the runtime (its transfer is one item, its reply queued to the
          // worker when that item has run): the events queued now are written before the reply
          // is handled, and their commit is queued behind it.
          if (controller->isNetworkRequestPending()) {
            for (int i = 0; i < step.count; ++i) {
              auto event = APMEvent::initWithOrigin("app", true, "amid",
                                                    runtime->manualClock()->nowSeconds(), 0,
                                                    APMParameters{{"n", APMValue(int64_t{i})}});
              controller->scheduler().workerQueue()->async(
                  [controller, event] { controller->handleEventOnWorkerQueue(event); });
            }
          }
          settle();
          if (step.flag) failCommits(false);
          break;
        }
        case Step::kRelaunch:
          // The process ends with its work done and its settings written; the next one starts
          // with the same app, device and identifier draws.
          settle();
          APMPersistedConfig::sharedInstance()->synchronizeToDisk();
          settle();
          outcome.keptMetadata += controller->keptMetadataCount();
          controller.reset();
          resetLibraryState();
          // With `flag`, two hours later: the session has timed out, and start-up begins one.
          if (step.flag) runtime->advance(std::chrono::hours(2));
          APMMeasurement::setExperimentManagerForTesting(
              APMEManager::initWithTaskManager(APMETaskManager::init()));
          ZOZOvuzadudiRegisterLibrary();
          EXPECT_TRUE(VURApp::configureWithOptions(options));
          settle();
          controller = APMMeasurement::sharedInstance();
          EXPECT_NE(controller, nullptr);
          if (controller == nullptr) return outcome;
          configure();
          break;
        case Step::kAdvance:
          settle();
          for (int i = 0; i < step.count; ++i) {
            runtime->advance(std::chrono::seconds(1));
            settle();
          }
          break;
      }
      if (step.settle) settle();
      if (step.kind == Step::kWipeOut || step.kind == Step::kFirstOpenWipeOut) {
        settle();
        configure();
      }
    }
    settle();
    outcome.keptMetadata += controller->keptMetadataCount();

    // What is stored, read through a connection of the test's own.
    const std::string path = controller->database()->store()->databasePath();
    {
      RawDatabase raw(path, RawDatabase::Access::kReadOnly);
      for (const auto& table :
           raw.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
        const std::string& name = table[0];
        std::string columns;
        for (const auto& column : raw.query("SELECT name FROM pragma_table_info('" + name + "')")) {
          if (!columns.empty()) columns += ",";
          columns += "quote(\"" + column[0] + "\")";
        }
        const bool withoutRowID =
            raw.scalar("SELECT sql LIKE '%WITHOUT ROWID%' FROM sqlite_master WHERE name='" + name +
                       "'") == "1";
        const std::string order = withoutRowID ? " ORDER BY 1" : " ORDER BY rowid";
        for (const auto& row : raw.query("SELECT " + columns + " FROM \"" + name + "\"" + order)) {
          std::string line = name + ":";
          for (const auto& value : row) line += " " + value;
          outcome.rows.push_back(line);
        }
      }
    }
    for (const auto& request : server->requests()) {
      if (request.path != "/a") continue;
      outcome.uploads.push_back(request.body);
      auto batch = ProtoMessage::Parse(request.body);
      EXPECT_TRUE(batch.ok()) << batch.status();
      if (!batch.ok()) continue;
      for (const auto& bundle :
           batch->messages(kBatchBundlesTag).value_or(std::vector<ProtoMessage>{})) {
        for (const auto& event :
             bundle.messages(kBundleEventsTag).value_or(std::vector<ProtoMessage>{})) {
          outcome.uploadedEventNames.push_back(event.string(2).value_or("?"));
        }
      }
    }

    resetLibraryState();
    APMDatabase::setBatchingEnabledForNewDatabasesForTesting(true);
    APMSetKeptAnswersEnabledForTesting(true);
    APMDefaultIdentitySupport::setPlatformIdentitySupport(nullptr);
    APMSetIdentifierRandomSourceForTesting(nullptr);
    APMServiceEndpoints::setCurrent(std::nullopt);
    runtime->runUntilIdle();
    return outcome;
  }

  testing_support::ScopedMainBundle mainBundle_{platform::BundleInfo(
      "/nonexistent-bundle",
      {{platform::kBundleIdentifierKey, platform::Value("com.example.vault")}})};
};

TEST_F(BatchedWritesTest, BatchingChangesNeitherTheRowsNorTheUploads) {
  for (uint32_t seed : {61u, 62u, 63u, 64u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Step> steps = generateSteps(seed, 60);
    const Outcome batched = run(steps, true);
    const Outcome alone = run(steps, false);
    // The sequence did what it is for: events were stored and some were uploaded, and both runs
    // reached every effect the comparison guards.
    EXPECT_FALSE(alone.uploads.empty());
    EXPECT_EQ(batched.reached, kEffects);
    EXPECT_EQ(alone.reached, kEffects);
    EXPECT_TRUE(batched.rows == alone.rows) << firstDifference(batched.rows, alone.rows);
    EXPECT_TRUE(batched.uploadedEventNames == alone.uploadedEventNames)
        << firstDifference(batched.uploadedEventNames, alone.uploadedEventNames);
    EXPECT_TRUE(batched.uploads == alone.uploads)
        << firstDifference(batched.uploads, alone.uploads);
  }
}

// One sequence (about 5 s in a debug build, as each run of the batching row): the answers kept
// between events change neither a stored byte nor an uploaded one. Every kept answer is also
// checked where it is given (measurement/foundation/kept_answers.h): the run with kept answers
// compared some at each place that keeps them, and none differed (a difference fails the row).
TEST_F(BatchedWritesTest, KeptAnswersChangeNeitherTheRowsNorTheUploads) {
  for (uint32_t seed : {63u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Step> steps = generateSteps(seed, 60);
    ASSERT_TRUE(APMKeptAnswersChecked());
    const auto comparedBefore = APMKeptAnswerComparisonsForTesting();
    const Outcome kept = run(steps, true, true);
    const auto comparedAfterKept = APMKeptAnswerComparisonsForTesting();
    const Outcome afresh = run(steps, true, false);
    // Comparisons made by the run with kept answers, at each place, and by the one without.
    auto comparedBetween = [](const std::map<std::string, int64_t, std::less<>>& from,
                              const std::map<std::string, int64_t, std::less<>>& to) {
      std::map<std::string, int64_t, std::less<>> made;
      for (const auto& [where, count] : to) {
        auto earlier = from.find(where);
        const int64_t before = earlier == from.end() ? 0 : earlier->second;
        if (count > before) made[where] = count - before;
      }
      return made;
    };
    std::map<std::string, int64_t, std::less<>> madeKept =
        comparedBetween(comparedBefore, comparedAfterKept);
    EXPECT_EQ(comparedBetween(comparedAfterKept, APMKeptAnswerComparisonsForTesting()).size(), 0u);
    EXPECT_GT(madeKept["a bundle's consent"], 0);
    EXPECT_GT(madeKept["the raw-event metadata"], 0);
    EXPECT_GT(madeKept["the raw-event metadata's advertising ID"], 0);
    // The rest are the settings, by name.
    EXPECT_GT(madeKept.size(), 3u);
    EXPECT_FALSE(afresh.uploads.empty());
    // The kept metadata was taken (and only where answers are kept).
    EXPECT_GT(kept.keptMetadata, 0);
    EXPECT_EQ(afresh.keptMetadata, 0);
    EXPECT_EQ(kept.reached, kEffects);
    EXPECT_EQ(afresh.reached, kEffects);
    EXPECT_TRUE(kept.rows == afresh.rows)
        << firstDifference(kept.rows, afresh.rows, "kept", "afresh");
    EXPECT_TRUE(kept.uploadedEventNames == afresh.uploadedEventNames)
        << firstDifference(kept.uploadedEventNames, afresh.uploadedEventNames, "kept", "afresh");
    EXPECT_TRUE(kept.uploads == afresh.uploads)
        << firstDifference(kept.uploads, afresh.uploads, "kept", "afresh");
  }
}

}  // namespace batched_writes
}  // namespace
}  // namespace core_testing
