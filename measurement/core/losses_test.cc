// What the library accepts and cannot store: every event, user property, conditional user property
// and on-device value (each kind of APMAcceptedItem) ends either stored, or counted as lost (the
// finish's report, which the program's stop line prints) and named in an error line as it
// happens, whatever the database does: another program's write or read lock, a connection that
// may not write, a full disk, a reset that left no database open, a start that failed. And what
// was stored is never counted: a first attempt that failed and was retried to success is no loss.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/core/core_test_support.h"
#include "measurement/data/conditional_user_property_controller.h"
#include "measurement/foundation/file_paths.h"
#include "measurement/storage/losses_test_support.h"
#include "testing/raw_database.h"

namespace core_testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_support::RawDatabase;

class LossesTest : public CoreTest {
 protected:
  static fs::path databasePath() {
    return APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName);
  }
  static sqlite3* handle() {
    return APMMeasurement::sharedInstance()->database()->store()->sqliteHandle();
  }
  static std::string count(const std::string& sql) {
    RawDatabase raw(databasePath(), RawDatabase::Access::kReadOnly);
    return raw.scalar(sql);
  }
  // The error lines of `code` (any code: 0) that name `name`; up to `level` 2, the silent ones
  // too (recorded by the monitor, not printed).
  size_t linesNaming(int64_t code, const std::string& name, int64_t level = 1) {
    size_t lines = 0;
    for (const APMScopedMonitor::Record& record : monitor_.records()) {
      if ((code != 0 && record.messageCode != code) || record.level > level) continue;
      const std::string text =
          APMMonitor::stringWithLogMessage(record.message, record.level, record.contexts, false);
      if (text.find(name) != std::string::npos) ++lines;
    }
    return lines;
  }
  static APMAnalytics::FinishReport finish() {
    return APMAnalytics::finishQueuedWork(absl::Seconds(10));
  }

  platform::dispatch::QueuePtr otherProgram_ = platform::dispatch::makeSerialQueue("other");
};

// One way an item of a kind reaches the library, how to tell it is stored, and what names it in
// an error line when it is not. `prepare` (may be null) makes what the item changes, before
// anything is in the way. `alsoHands`: the items of other kinds the same hand-over brings, lost
// with it (an on-device value that comes with a user property and an event).
struct Item {
  const char* label;
  std::function<void(const std::string& name)> log;
  std::function<bool(const std::string& name)> stored;
  std::function<void(const std::string& name)> prepare = nullptr;
  APMLostItems alsoHands = {};
  // The texts an error line must hold for each item lost; by default the item's name.
  std::function<std::vector<std::string>(const std::string& name)> named = nullptr;
  // The highest level of that line: 1, printed; 2 for a failure the library records silently.
  int64_t lineLevel = 1;
};

std::string scalar(const std::string& sql) {
  RawDatabase raw(APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName),
                  RawDatabase::Access::kReadOnly);
  return raw.scalar(sql);
}

// A conditional user property waiting for an event no test logs.
void setConditional(const std::string& name) {
  APMConditionalUserProperty property;
  property.setOrigin("app");
  property.setValue(APMValue(std::string("gold")));
  property.setTriggerEventName("never_logged");
  property.setTriggerTimeout(600);
  property.setTimeToLive(3000);
  APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(&property,
                                                                                     name);
}

void clearConditional(const std::string& name) {
  APMConditionalUserPropertyController::sharedInstance()
      ->clearConditionalUserPropertyWithClearEvent(nullptr, name);
}

bool conditionalStored(const std::string& name) {
  return scalar("SELECT count(*) FROM conditional_properties WHERE name = '" + name + "'") == "1";
}

// An answer of on-device measurement, handed to the controller's worker queue as it arrives.
void onWorker(std::function<void(APMMeasurement&)> work) {
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  controller->scheduler().scheduleOnWorkerQueueBlockID(
      "APMMeasurement:test", [controller, work = std::move(work)] { work(*controller); });
}

bool onDeviceValueStored(const std::string& key, const std::string& value) {
  return scalar("SELECT count(*) FROM odm_values WHERE name = '" + key + "' AND value = '" + value +
                "'") == "1";
}

// The ways an item of `kind` reaches the library; nullopt for a value that names no kind. No
// default: a kind added without its ways does not compile.
std::optional<std::vector<Item>> itemsOf(APMAcceptedItem kind) {
  switch (kind) {
    case APMAcceptedItem::kNone:
      return std::vector<Item>{};
    case APMAcceptedItem::kEvent:
      return std::vector<Item>{
          {"an event",
           [](const std::string& name) {
             APMAnalytics::logEventWithName(name, {{"p", APMValue(std::string("x"))}});
           },
           [](const std::string& name) {
             return scalar("SELECT count(*) FROM raw_events WHERE name = '" + name + "'") == "1";
           }},
      };
    case APMAcceptedItem::kUserProperty:
      return std::vector<Item>{
          {"a user property set",
           [](const std::string& name) {
             APMAnalytics::setUserPropertyString(platform::Value("blue"), name);
           },
           [](const std::string& name) {
             return scalar("SELECT count(*) FROM user_attributes WHERE name = '" + name + "'") ==
                    "1";
           }},
          {"a user property removed",
           [](const std::string& name) { APMAnalytics::removeUserAttributeForName(name); },
           [](const std::string& name) {
             return scalar("SELECT count(*) FROM user_attributes WHERE name = '" + name + "'") ==
                    "0";
           },
           [](const std::string& name) {
             APMAnalytics::setUserPropertyString(platform::Value("blue"), name);
           }},
      };
    case APMAcceptedItem::kConditionalUserProperty:
      return std::vector<Item>{
          {"a conditional user property set", setConditional, conditionalStored},
          {"a conditional user property cleared", clearConditional,
           [](const std::string& name) { return !conditionalStored(name); }, setConditional},
      };
    case APMAcceptedItem::kOnDeviceValue:
      return std::vector<Item>{
          // The membership server's answer to the app's user data: the value alone is written
          // first, and what announces it only once it is stored.
          {"an on-device value a membership answer brings",
           [](const std::string& name) {
             onWorker([name](APMMeasurement& controller) {
               controller.handlePSMValueOnWorkerQueue(name, /*isSessionValue=*/false);
             });
           },
           [](const std::string& name) { return onDeviceValueStored("odm1_value", name); },
           nullptr,
           {},
           [](const std::string&) { return std::vector<std::string>{"ODM value"}; }},
          {"an on-device value a session start's membership answer brings",
           [](const std::string& name) {
             onWorker([name](APMMeasurement& controller) {
               controller.handlePSMValueOnWorkerQueue(name, /*isSessionValue=*/true);
             });
           },
           [](const std::string& name) { return onDeviceValueStored("odm1_session_value", name); },
           nullptr,
           {},
           [](const std::string&) { return std::vector<std::string>{"ODM session value"}; }},
          {"an on-device value the group client answers",
           [](const std::string& name) {
             onWorker([name](APMMeasurement& controller) {
               controller.handleODMGroupIDOnWorkerQueue(name);
             });
           },
           [](const std::string& name) { return onDeviceValueStored("odm1_group_id", name); },
           nullptr,
           {},
           [](const std::string&) { return std::vector<std::string>{"ODM group ID"}; },
           // The group ID's failed write is a silent error: recorded, not printed.
           2},
          // The conversion service's answer: the value, "_psmvalue_zads" set to it and a "_fx"
          // event, each written and lost by itself.
          {"an on-device value the conversion service answers",
           [](const std::string& name) {
             onWorker([name](APMMeasurement& controller) {
               controller.handleAdsOnDeviceConversionValue(name, std::nullopt);
             });
           },
           [](const std::string& name) {
             return onDeviceValueStored("odm2_value", name) &&
                    scalar(
                        "SELECT count(*) FROM user_attributes WHERE name = '_psmvalue_zads' AND "
                        "value = '" +
                        name + "'") == "1";
           },
           nullptr,
           {.events = 1, .userPropertyChanges = 1},
           [](const std::string&) {
             return std::vector<std::string>{"ODM2 value", "_psmvalue_zads", "_fx"};
           }},
      };
  }
  return std::nullopt;
}

// Every kind the library accepts, from the first after kNone on, as the enumeration holds them.
std::vector<APMAcceptedItem> acceptedKinds() {
  std::vector<APMAcceptedItem> kinds;
  for (int value = static_cast<int>(APMAcceptedItem::kNone) + 1;
       value <= std::numeric_limits<std::underlying_type_t<APMAcceptedItem>>::max(); ++value) {
    const auto kind = static_cast<APMAcceptedItem>(value);
    if (!itemsOf(kind).has_value()) break;
    kinds.push_back(kind);
  }
  return kinds;
}

// Whether a conditional user property is stored as the item is handed over: with one, every
// event's write has a conditional-property step before it.
const struct {
  const char* label;
  bool stored;
} kConditionalColumn[] = {{"no conditional property", false},
                          {"a conditional property stored", true}};

// Each way every kind of item reaches the library, under each condition the database can meet,
// one at a time on a started library: it is stored, or the finish counts it, kind by kind (and
// nothing else), and an error line names it. The kinds are walked as the enumeration holds them,
// so a kind added without its ways fails here.
TEST_F(LossesTest, EveryItemIsStoredOrCountedAndNamedWhateverTheDatabaseDoes) {
  configure();
  runtime_->runUntilIdle();
  const std::vector<APMAcceptedItem> kinds = acceptedKinds();
  ASSERT_FALSE(kinds.empty());
  // The walk reaches the last kind known here, and stops at no gap before it.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), APMAcceptedItem::kOnDeviceValue), kinds.end());
  // Each lock held until the finish returned: every statement meanwhile waits for it and gives up.
  const std::vector<storage_test::WriteCondition> conditions = storage_test::writeConditions(
      databasePath(), "raw_events", handle,
      [](std::shared_ptr<RawDatabase> other) -> std::function<void()> {
        return [other] { EXPECT_EQ(other->exec("COMMIT"), SQLITE_OK); };
      });
  int logged = 0;
  for (const APMAcceptedItem kind : kinds) {
    const std::vector<Item> items = *itemsOf(kind);
    EXPECT_FALSE(items.empty()) << "no way drives kind " << static_cast<int>(kind);
    // What one item of the kind lost is counted as.
    APMLostItems one;
    one.add(kind);
    for (const auto& column : kConditionalColumn) {
      for (const Item& item : items) {
        for (const storage_test::WriteCondition& condition : conditions) {
          SCOPED_TRACE(::testing::Message()
                       << item.label << "; " << condition.label << "; " << column.label);
          const std::string name = absl::StrCat("item", logged++);
          if (column.stored) setConditional("kept");
          if (!column.stored) clearConditional("kept");
          if (item.prepare) item.prepare(name);
          ASSERT_TRUE(finish().allSaved());
          ASSERT_EQ(conditionalStored("kept"), column.stored);
          monitor_.clear();
          const std::function<void()> undo = condition.apply();
          item.log(name);
          const APMAnalytics::FinishReport report = finish();
          undo();
          runtime_->runUntilIdle();
          const bool stored = item.stored(name);
          EXPECT_EQ(stored, condition.stores);
          EXPECT_TRUE(report.ranInTime);
          // Stored, or counted once and named: never both, never neither; kind by kind.
          const APMLostItems lost = report.lostInWrites + report.lostToFailedStart;
          EXPECT_EQ(lost, stored ? APMLostItems{} : one + item.alsoHands)
              << "lost " << lost.describe();
          EXPECT_EQ(report.allSaved(), stored);
          const std::vector<std::string> texts =
              item.named ? item.named(name) : std::vector<std::string>{name};
          for (const std::string& text : texts) {
            EXPECT_EQ(linesNaming(0, text, item.lineLevel) > 0, !stored) << text;
          }
        }
      }
    }
  }
}

// A reset whose delete fails (a folder stands where the rollback journal goes) and whose reopen
// fails with it leaves no database open. Every event and user property after it is counted and
// named; once the folder is gone, the next reset deletes and opens the file as a start would, and
// what comes after is stored.
TEST_F(LossesTest, AfterAResetThatLeftNoDatabaseOpenEveryItemIsCountedAndTheNextResetOpensIt) {
  configure();
  runtime_->runUntilIdle();
  const fs::path journal = databasePath().string() + "-journal";
  ASSERT_TRUE(fs::create_directory(journal));
  APMAnalytics::resetAnalyticsData();
  runtime_->runUntilIdle();
  ASSERT_TRUE(monitor_.logged(23209));
  ASSERT_EQ(APMMeasurement::sharedInstance()->database()->store()->sqliteHandle(), nullptr);

  monitor_.clear();
  for (int i = 0; i < 3; ++i) APMAnalytics::logEventWithName(absl::StrCat("tap", i), {});
  APMAnalytics::setUserPropertyString(platform::Value("blue"), "colour");
  const APMAnalytics::FinishReport lost = finish();
  EXPECT_FALSE(lost.allSaved());
  EXPECT_EQ(lost.lostInWrites, (APMLostItems{.events = 3, .userPropertyChanges = 1}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(linesNaming(23071, absl::StrCat("tap", i)), 1u);
  EXPECT_EQ(linesNaming(23085, "colour"), 1u);

  fs::remove(journal);
  monitor_.clear();
  APMAnalytics::resetAnalyticsData();
  runtime_->runUntilIdle();
  EXPECT_FALSE(monitor_.logged(23209));
  ASSERT_NE(APMMeasurement::sharedInstance()->database()->store()->sqliteHandle(), nullptr);
  APMAnalytics::logEventWithName("tap", {});
  APMAnalytics::setUserPropertyString(platform::Value("blue"), "colour");
  const APMAnalytics::FinishReport saved = finish();
  EXPECT_TRUE(saved.allSaved()) << saved.lostInWrites.describe();
  EXPECT_EQ(count("SELECT count(*) FROM raw_events WHERE name = 'tap'"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM user_attributes WHERE name = 'colour'"), "1");
}

// Another program holds the file as the library starts, and the app logs while the start waits
// for it (the items reach the worker queue behind the start). A writer past both opens makes the
// start fail: the events, the user properties set and removed and the conditional user properties
// set and cleared, handled before the failed start turns collection off and after, are each
// counted and named; no write is counted as failed. A
// reader holding the file 1.5 s fails the first open's schema transaction and lets the second
// through: every item is stored, and nothing is counted, neither by the finish nor at all
// meanwhile.
TEST_F(LossesTest, ItemsLoggedWhileTheStartWaitsForTheFile) {
  const struct {
    const char* label;
    bool writer;
    milliseconds heldFor;
    bool started;
  } holds[] = {
      {"a writer past both opens", true, milliseconds(6000), false},
      {"a reader past the first open", false, milliseconds(1500), true},
  };
  constexpr int kTaps = 5;
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.label);
    resetLibraryState();
    APMMeasurement::setExperimentManagerForTesting(
        APMEManager::initWithTaskManager(APMETaskManager::init()));
    ZOZOvuzadudiRegisterLibrary();
    monitor_.clear();
    const fs::path path = databasePath();
    fs::create_directories(path.parent_path());
    std::shared_ptr<RawDatabase> other = std::make_shared<RawDatabase>(path);
    ASSERT_EQ(other->exec("CREATE TABLE IF NOT EXISTS other_program (v INTEGER)"), SQLITE_OK);
    ASSERT_EQ(other->exec("DELETE FROM other_program"), SQLITE_OK);
    if (hold.writer) {
      ASSERT_EQ(other->exec("BEGIN EXCLUSIVE"), SQLITE_OK);
      ASSERT_EQ(other->exec("INSERT INTO other_program VALUES (1)"), SQLITE_OK);
    } else {
      ASSERT_EQ(other->exec("BEGIN"), SQLITE_OK);
      ASSERT_EQ(other->scalar("SELECT count(*) FROM other_program"), "0");
    }
    otherProgram_->asyncAfter(hold.heldFor, [other] { other->exec("COMMIT"); });

    // The app logs as the start reaches the database.
    bool logged = false;
    APMMeasurement::setInitializationStepObserverForTesting([&](std::string_view step) {
      if (step != "database" || logged) return;
      logged = true;
      for (int i = 0; i < kTaps; ++i) APMAnalytics::logEventWithName("tap", {});
      APMAnalytics::setUserPropertyString(platform::Value("blue"), "colour");
      APMAnalytics::removeUserAttributeForName("shade");
      setConditional("tier");
      clearConditional("badge");
    });
    const APMLostItems lostBefore = APMDatabase::lostItems();
    configure();
    const APMAnalytics::FinishReport report = finish();
    const uint64_t lostMeanwhile = (APMDatabase::lostItems() - lostBefore).total();
    APMMeasurement::setInitializationStepObserverForTesting(nullptr);
    runtime_->advance(hold.heldFor);
    runtime_->runUntilIdle();

    ASSERT_TRUE(logged);
    EXPECT_TRUE(report.ranInTime);
    EXPECT_EQ(report.lostInWrites.total(), 0u);
    EXPECT_EQ(lostMeanwhile, 0u);
    EXPECT_EQ(APMMeasurement::sharedInstance()->didInitializeComponents(), hold.started);
    if (hold.started) {
      EXPECT_TRUE(report.allSaved());
      EXPECT_EQ(count("SELECT count(*) FROM raw_events WHERE name = 'tap'"), std::to_string(kTaps));
      EXPECT_EQ(count("SELECT count(*) FROM user_attributes WHERE name = 'colour'"), "1");
      EXPECT_TRUE(conditionalStored("tier"));
      EXPECT_EQ(linesNaming(0, "tap"), 0u);
    } else {
      EXPECT_FALSE(report.allSaved());
      EXPECT_GE(report.lostToFailedStart.events, static_cast<uint64_t>(kTaps));
      EXPECT_EQ(linesNaming(23071, "tap"), static_cast<size_t>(kTaps));
      EXPECT_EQ(report.lostToFailedStart.userPropertyChanges, 2u);
      EXPECT_EQ(linesNaming(23085, "colour"), 1u);
      EXPECT_EQ(linesNaming(23077, "shade"), 1u);
      // A conditional user property set or cleared is counted and named as a plain one is.
      EXPECT_EQ(report.lostToFailedStart.conditionalUserPropertyChanges, 2u);
      EXPECT_EQ(linesNaming(11014, "tier"), 1u);
      EXPECT_EQ(linesNaming(11019, "badge"), 1u);
      // Once the failed start turned collection off, as an event is.
      ASSERT_FALSE(APMMeasurement::sharedInstance()->isEnabled());
      APMAnalytics::logEventWithName("later", {});
      APMAnalytics::setUserPropertyString(platform::Value("large"), "size");
      APMAnalytics::removeUserAttributeForName("tone");
      setConditional("rank");
      const APMAnalytics::FinishReport later = finish();
      EXPECT_EQ(later.lostInWrites.total(), 0u);
      EXPECT_EQ(later.lostToFailedStart.events, report.lostToFailedStart.events + 1);
      EXPECT_EQ(later.lostToFailedStart.userPropertyChanges, 4u);
      EXPECT_EQ(later.lostToFailedStart.conditionalUserPropertyChanges, 3u);
      EXPECT_EQ(linesNaming(11014, "rank"), 1u);
      EXPECT_EQ(linesNaming(23071, "later"), 1u);
      EXPECT_EQ(linesNaming(23085, "size"), 1u);
      EXPECT_EQ(linesNaming(23077, "tone"), 1u);
    }
  }
}

// A bundling pass that fails (another program's lock, a connection that may not write, a full
// disk) loses nothing: its raw events stay, and the next pass bundles them. Nothing is counted, so
// the stop's line stays silent.
TEST_F(LossesTest, ABundlingPassThatFailsAndIsRedoneCountsNothing) {
  configure();
  runtime_->runUntilIdle();
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  const std::vector<storage_test::WriteCondition> conditions = storage_test::writeConditions(
      databasePath(), "raw_events", handle,
      [](std::shared_ptr<RawDatabase> other) -> std::function<void()> {
        return [other] { EXPECT_EQ(other->exec("COMMIT"), SQLITE_OK); };
      });
  auto bundle = [&] {
    bool made = false;
    controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [&] {
      made = controller->bundleRawEvents(platform::Duration::max());
    });
    return made;
  };
  int logged = 0;
  for (const storage_test::WriteCondition& condition : conditions) {
    if (condition.stores) continue;
    SCOPED_TRACE(condition.label);
    // Raw events to bundle, the library's own bundled first.
    while (bundle()) {
    }
    const std::string name = absl::StrCat("tap", logged++);
    APMAnalytics::logEventWithName(name, {});
    ASSERT_TRUE(finish().allSaved());
    const APMLostItems lostBefore = APMDatabase::lostItems();
    const std::function<void()> undo = condition.apply();
    EXPECT_FALSE(bundle());
    undo();
    runtime_->runUntilIdle();
    EXPECT_EQ(count("SELECT count(*) FROM raw_events WHERE name = '" + name + "'"), "1");
    EXPECT_TRUE(bundle());
    EXPECT_EQ(count("SELECT count(*) FROM raw_events WHERE name = '" + name + "'"), "0");
    const APMAnalytics::FinishReport report = finish();
    EXPECT_TRUE(report.allSaved()) << report.lostInWrites.describe();
    EXPECT_EQ(APMDatabase::lostItems() - lostBefore, APMLostItems{});
  }
}

// A pass's own writes carry no item while it lasts (APMDatabase::Pass), even those that carry one
// elsewhere: the "_npa" property the pass brings up to date is written in a savepoint that carries
// a user property, handed to the pass's transaction when it is released. A full disk at the pass's
// commit (its statements all through) fails the pass; the next pass does it all again, so nothing
// is counted and the stop's line stays silent.
TEST_F(LossesTest, APassWhoseCommitFailsCountsNothingOfWhatItCarried) {
  configure();
  runtime_->runUntilIdle();
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  auto bundle = [&] {
    bool made = false;
    controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [&] {
      made = controller->bundleRawEvents(platform::Duration::max());
    });
    return made;
  };
  APMAnalytics::setConsent({{"ad_personalization", platform::Value("denied")}});
  ASSERT_TRUE(finish().allSaved());
  // The library's own raw events bundled first: the pass below has the one event to bundle.
  while (bundle()) {
  }
  APMAnalytics::logEventWithName("tap", {});
  ASSERT_TRUE(finish().allSaved());
  // "_npa" is due: the pass writes it.
  {
    RawDatabase raw(databasePath(), RawDatabase::Access::kReadWrite);
    ASSERT_EQ(raw.exec("DELETE FROM user_attributes WHERE name = '_npa'"), SQLITE_OK);
  }
  controller->setShouldUpdateNPAUserProperty(true);
  const APMLostItems lostBefore = APMDatabase::lostItems();
  monitor_.clear();
  // The disk fills as the pass commits.
  struct AtCommit {
    APMDatabase* database;
    std::function<void()> undo;
  } atCommit{controller->database().get(), nullptr};
  bool made = true;
  controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [&] {
    sqlite3_commit_hook(
        handle(),
        [](void* context) {
          auto* at = static_cast<AtCommit*>(context);
          if (at->database->isInPass() && !at->undo) at->undo = storage_test::fillDisk();
          return 0;
        },
        &atCommit);
    made = controller->bundleRawEvents(platform::Duration::max());
    sqlite3_commit_hook(handle(), nullptr, nullptr);
  });
  ASSERT_TRUE(atCommit.undo) << "no pass reached its commit";
  atCommit.undo();
  runtime_->runUntilIdle();
  EXPECT_FALSE(made);
  EXPECT_EQ(count("SELECT count(*) FROM raw_events WHERE name = 'tap'"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM user_attributes WHERE name = '_npa'"), "0");
  EXPECT_EQ(APMDatabase::lostItems() - lostBefore, APMLostItems{});
  // Redone: the event is bundled and "_npa" stored, and nothing was lost.
  EXPECT_TRUE(bundle());
  EXPECT_EQ(count("SELECT count(*) FROM raw_events WHERE name = 'tap'"), "0");
  EXPECT_EQ(count("SELECT value FROM user_attributes WHERE name = '_npa'"), "1");
  const APMAnalytics::FinishReport report = finish();
  EXPECT_TRUE(report.allSaved()) << report.lostInWrites.describe();
  EXPECT_EQ(APMDatabase::lostItems() - lostBefore, APMLostItems{});
}

// A trigger event whose conditional-property step cannot begin (another program's read lock) is
// stored with what it triggers, or not at all and counted. Let go just past the step's busy
// timeout, before the event's own write gives up, the lock lets the event's write through: the
// property is activated in that write, its triggered event follows, and nothing is lost. Held past
// both, the event is counted and named, and the property still waits for its trigger. A trigger
// the configuration blocklists is not stored, but its property is activated all the same, in a
// write of its own, or that write is counted as a lost property change. An event's write that
// fails after it began (the disk full at the event's insert) takes the property's activation with
// it: no triggered event follows an activation rolled back.
TEST_F(LossesTest, ATriggerEventIsStoredWithWhatItTriggersOrCounted) {
  const milliseconds between = storage_test::kPastBusyTimeout;
  const milliseconds pastBoth = 2 * storage_test::kPastBusyTimeout + milliseconds(500);
  const struct {
    const char* label;
    milliseconds heldFor;
    bool blocklisted;
    bool fullDiskAtInsert;
    bool stored;     // the trigger event
    bool activated;  // the property, with its triggered event
    APMLostItems lost;
  } holds[] = {
      {"let go between the two busy timeouts", between, false, false, true, true, {}},
      {"held past both", pastBoth, false, false, false, false, {.events = 1}},
      {"blocklisted, let go between the two busy timeouts", between, true, false, false, true, {}},
      {"blocklisted, held past both",
       pastBoth,
       true,
       false,
       false,
       false,
       {.conditionalUserPropertyChanges = 1}},
      {"the disk full at the event's insert", between, false, true, false, false, {.events = 1}},
  };
  configure();
  runtime_->runUntilIdle();
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  std::vector<APMPBEventConfig> blocklist;
  for (size_t i = 0; i < std::size(holds); ++i) {
    if (!holds[i].blocklisted) continue;
    APMPBEventConfig blocked;
    APMPBMessageSetString(blocked, APMPBEventConfig::kName, absl::StrCat("level_up", i));
    APMPBMessageSetBool(blocked, APMPBEventConfig::kBlocklisted, true);
    blocklist.push_back(blocked);
  }
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, "1:1024:ios:cafe");
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kEventConfig, blocklist);
  controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [&] {
    ASSERT_TRUE(controller->remoteConfigInstance()->updateMeasurementConfig(config));
  });
  int round = 0;
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.label);
    const std::string property = absl::StrCat("tier", round);
    const std::string trigger = absl::StrCat("level_up", round++);
    APMConditionalUserProperty conditional;
    conditional.setOrigin("app");
    conditional.setValue(APMValue(std::string("gold")));
    conditional.setTriggerEventName(trigger);
    conditional.setTriggerTimeout(600);
    conditional.setTimeToLive(3000);
    conditional.setTriggeredEvent(APMEvent::initWithOrigin("app", false, "cup_triggered", 1, 0,
                                                           APMParameters{{"k", APMValue(1)}}));
    APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(&conditional,
                                                                                       property);
    ASSERT_TRUE(finish().allSaved());
    const std::string active =
        "SELECT active FROM conditional_properties WHERE name = '" + property + "'";
    ASSERT_EQ(count(active), "0");
    const std::string triggeredBefore =
        count("SELECT count(*) FROM raw_events WHERE name = 'cup_triggered'");
    const APMLostItems lostBefore = APMDatabase::lostItems();
    monitor_.clear();
    // The disk fills as the trigger's row goes in, and has room again once its write has said
    // it failed: what the event's write leaves behind is written as it would be.
    std::function<void()> undoFull;
    APMMonitor::Listener previous;
    if (hold.fullDiskAtInsert) {
      controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [&] {
        ASSERT_EQ(sqlite3_create_function(
                      handle(), "fill_disk", 0, SQLITE_UTF8, &undoFull,
                      [](sqlite3_context* context, int, sqlite3_value**) {
                        auto* undo =
                            static_cast<std::function<void()>*>(sqlite3_user_data(context));
                        if (!*undo) *undo = storage_test::fillDisk();
                      },
                      nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(handle(),
                               ("CREATE TEMP TRIGGER full_at_insert BEFORE INSERT ON raw_events "
                                "WHEN NEW.name = '" +
                                trigger + "' BEGIN SELECT fill_disk(); END")
                                   .c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
      });
      previous = APMMonitor::shared()->setListener(
          [&undoFull, &previous](int64_t level, int64_t code, std::string_view message,
                                 const std::vector<APMLogContext>& contexts) {
            if (code == 23071 && undoFull) {
              undoFull();
              undoFull = [] {};
            }
            if (previous) previous(level, code, message, contexts);
          });
    }
    auto reader = std::make_shared<RawDatabase>(databasePath(), RawDatabase::Access::kReadOnly);
    ASSERT_EQ(reader->exec("BEGIN"), SQLITE_OK);
    ASSERT_FALSE(reader->scalar("SELECT count(*) FROM raw_events").empty());
    otherProgram_->asyncAfter(hold.heldFor, [reader] { reader->exec("COMMIT"); });
    APMAnalytics::logEventWithName(trigger, {});
    const APMAnalytics::FinishReport report = finish();
    // Looked at before the clock moves on: an upload due then would take the stored events.
    const std::string storedTrigger =
        count("SELECT count(*) FROM raw_events WHERE name = '" + trigger + "'");
    const std::string triggeredAfter =
        count("SELECT count(*) FROM raw_events WHERE name = 'cup_triggered'");
    runtime_->advance(hold.heldFor);
    runtime_->runUntilIdle();
    if (hold.fullDiskAtInsert) {
      APMMonitor::shared()->setListener(previous);
      EXPECT_TRUE(undoFull) << "the trigger's row never went in";
      controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [&] {
        sqlite3_exec(handle(), "DROP TRIGGER full_at_insert", nullptr, nullptr, nullptr);
        sqlite3_create_function(handle(), "fill_disk", 0, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                nullptr);
      });
    }
    // The step failed on its own in every row.
    EXPECT_TRUE(monitor_.logged(23050));
    EXPECT_EQ(storedTrigger, hold.stored ? "1" : "0");
    EXPECT_EQ(count(active), hold.activated ? "1" : "0");
    EXPECT_EQ(count("SELECT count(*) FROM user_attributes WHERE name = '" + property + "'"),
              hold.activated ? "1" : "0");
    EXPECT_EQ(std::stoi(triggeredAfter), std::stoi(triggeredBefore) + (hold.activated ? 1 : 0));
    EXPECT_EQ(report.lostInWrites, hold.lost) << report.lostInWrites.describe();
    EXPECT_EQ(APMDatabase::lostItems() - lostBefore, hold.lost);
    if (hold.lost.events != 0 && hold.fullDiskAtInsert) {
      EXPECT_TRUE(monitor_.logged(23071));
    }
    if (hold.lost.events != 0 && !hold.fullDiskAtInsert) {
      EXPECT_EQ(linesNaming(23071, trigger), 1u);
    }
  }
}

// The reads that decide a change at start ("_npa" from the consent; whether first open was
// reported, which decides "_fi") run in the change's write. Another program's write lock fails
// that write: the change is counted once and named, and the launch's session starts all the same
// (the lock let go just after the read gave up).
TEST_F(LossesTest, AReadThatDecidesAChangeFailsItsWriteCountedAndTheSessionStillStarts) {
  configure();
  runtime_->runUntilIdle();
  ASSERT_TRUE(finish().allSaved());
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  const struct {
    const char* label;
    const char* named;
    std::function<void()> run;
    bool startsSession;
  } reads[] = {
      {"the stored \"_npa\"", "_npa",
       [&] { controller->setPersonalizedAdsUserPropertyOnWorkerQueue(); }, false},
      {"whether first open was reported", "_fi",
       [&] { controller->reportFirstOpenOnWorkerQueue(); }, true},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.label);
    // The session's last activity was an hour ago: a launch starts a new one.
    APMPersistedConfig::sharedInstance()->setLastSessionActivityClockTime(
        platform::dispatch::runtimeClock()->nowSeconds() - 3600);
    const int64_t sessionBefore = APMPersistedConfig::sharedInstance()->sessionNumber();
    const APMLostItems lostBefore = APMDatabase::lostItems();
    monitor_.clear();
    auto other = std::make_shared<RawDatabase>(databasePath());
    ASSERT_EQ(other->exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    otherProgram_->asyncAfter(storage_test::kPastBusyTimeout, [other] { other->exec("COMMIT"); });
    controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", read.run);
    const APMAnalytics::FinishReport report = finish();
    runtime_->advance(storage_test::kPastBusyTimeout);
    runtime_->runUntilIdle();
    EXPECT_TRUE(report.allSaved()) << report.lostInWrites.describe();
    EXPECT_EQ(APMDatabase::lostItems() - lostBefore, (APMLostItems{.userPropertyChanges = 1}));
    EXPECT_EQ(linesNaming(23085, read.named), 1u);
    const int64_t sessionAfter = APMPersistedConfig::sharedInstance()->sessionNumber();
    EXPECT_EQ(sessionAfter, sessionBefore + (read.startsSession ? 1 : 0));
    if (read.startsSession) {
      EXPECT_EQ(count("SELECT count(*) FROM user_attributes WHERE name = '_sno'"), "1");
      platform::Error error;
      std::optional<APMUserAttribute> stored =
          controller->database()->userAttributeWithName("_sno", &error);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->value().int64Value(), sessionAfter);
    }
  }
}

}  // namespace
}  // namespace core_testing
