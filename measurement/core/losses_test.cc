// What the library accepts and cannot store: every event and user property ends either stored,
// or counted as lost (the finish's report, which the program's stop line prints) and named in an
// error line as it happens, whatever the database does: another program's write or read lock, a
// connection that may not write, a full disk, a reset that left no database open, a start that
// failed. And what was stored is never counted: a first attempt that failed and was retried to
// success is no loss.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/core/core_test_support.h"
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
  // The error lines of `code` (any code: 0) that name `name`.
  size_t linesNaming(int64_t code, const std::string& name) {
    size_t lines = 0;
    for (const APMScopedMonitor::Record& record : monitor_.records()) {
      if ((code != 0 && record.messageCode != code) || record.level > 1) continue;
      const std::string text =
          APMMonitor::stringWithLogMessage(record.message, record.level, record.contexts, false);
      if (text.find(name) != std::string::npos) ++lines;
    }
    return lines;
  }
  static APMAnalytics::FinishReport finish() {
    return APMAnalytics::finishQueuedWork(absl::Seconds(10));
  }
  // Every item lost to a failed start or a failed write, as the stop's line counts them.
  static uint64_t countedLost(const APMAnalytics::FinishReport& report) {
    return report.lostInWrites.total() + report.lostToFailedStart.total();
  }

  platform::dispatch::QueuePtr otherProgram_ = platform::dispatch::makeSerialQueue("other");
};

// One item the app hands over, how to tell it is stored, and the line that names it when it is not.
struct Item {
  const char* label;
  std::function<void(const std::string& name)> log;
  std::function<bool(const std::string& name)> stored;
};

std::vector<Item> items() {
  return {
      {"an event",
       [](const std::string& name) {
         APMAnalytics::logEventWithName(name, {{"p", APMValue(std::string("x"))}});
       },
       [](const std::string& name) {
         RawDatabase raw(APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName),
                         RawDatabase::Access::kReadOnly);
         return raw.scalar("SELECT count(*) FROM raw_events WHERE name = '" + name + "'") == "1";
       }},
      {"a user property set",
       [](const std::string& name) {
         APMAnalytics::setUserPropertyString(platform::Value("blue"), name);
       },
       [](const std::string& name) {
         RawDatabase raw(APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName),
                         RawDatabase::Access::kReadOnly);
         return raw.scalar("SELECT count(*) FROM user_attributes WHERE name = '" + name + "'") ==
                "1";
       }},
  };
}

// Each item under each condition the database can meet, one at a time on a started library: it is
// stored, or the finish counts it (and nothing else) and an error line names it.
TEST_F(LossesTest, EveryItemIsStoredOrCountedAndNamedWhateverTheDatabaseDoes) {
  configure();
  runtime_->runUntilIdle();
  // Each lock held until the finish returned: every statement meanwhile waits for it and gives up.
  const std::vector<storage_test::WriteCondition> conditions = storage_test::writeConditions(
      databasePath(), "raw_events", handle,
      [](std::shared_ptr<RawDatabase> other) -> std::function<void()> {
        return [other] { EXPECT_EQ(other->exec("COMMIT"), SQLITE_OK); };
      });
  int logged = 0;
  for (const Item& item : items()) {
    for (const storage_test::WriteCondition& condition : conditions) {
      SCOPED_TRACE(::testing::Message() << item.label << "; " << condition.label);
      const std::string name = absl::StrCat("item", logged++);
      monitor_.clear();
      const std::function<void()> undo = condition.apply();
      item.log(name);
      const APMAnalytics::FinishReport report = finish();
      undo();
      runtime_->runUntilIdle();
      const bool stored = item.stored(name);
      EXPECT_EQ(stored, condition.stores);
      EXPECT_TRUE(report.ranInTime);
      // Stored, or counted once and named: never both, never neither.
      EXPECT_EQ((stored ? 1u : 0u) + countedLost(report), 1u)
          << "lost " << report.lostInWrites.describe();
      EXPECT_EQ(report.allSaved(), stored);
      EXPECT_EQ(linesNaming(0, name) > 0, !stored);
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
// start fail: the events and the user properties set and removed, handled before the failed start
// turns collection off and after, are each counted and named; no write is counted as failed. A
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
      EXPECT_EQ(linesNaming(0, "tap"), 0u);
    } else {
      EXPECT_FALSE(report.allSaved());
      EXPECT_GE(report.lostToFailedStart.events, static_cast<uint64_t>(kTaps));
      EXPECT_EQ(linesNaming(23071, "tap"), static_cast<size_t>(kTaps));
      EXPECT_EQ(report.lostToFailedStart.userPropertyChanges, 2u);
      EXPECT_EQ(linesNaming(23085, "colour"), 1u);
      EXPECT_EQ(linesNaming(23077, "shade"), 1u);
      // Once the failed start turned collection off, as an event is.
      ASSERT_FALSE(APMMeasurement::sharedInstance()->isEnabled());
      APMAnalytics::logEventWithName("later", {});
      APMAnalytics::setUserPropertyString(platform::Value("large"), "size");
      APMAnalytics::removeUserAttributeForName("tone");
      const APMAnalytics::FinishReport later = finish();
      EXPECT_EQ(later.lostInWrites.total(), 0u);
      EXPECT_EQ(later.lostToFailedStart.events, report.lostToFailedStart.events + 1);
      EXPECT_EQ(later.lostToFailedStart.userPropertyChanges, 4u);
      EXPECT_EQ(linesNaming(23071, "later"), 1u);
      EXPECT_EQ(linesNaming(23085, "size"), 1u);
      EXPECT_EQ(linesNaming(23077, "tone"), 1u);
    }
  }
}

}  // namespace
}  // namespace core_testing
