// The conversion store: its file, its checks of what it reads, when it writes, and that a write cut
// short never loses what was stored.
#include "ads/conversion_tracking/app_conversion/odm/conversion_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/container.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/property_list.h"
#include "platform/utilities/logging.h"
#include "testing/temp_container.h"

namespace {

using std::chrono::microseconds;
namespace fs = std::filesystem;

// A whole number of seconds (the microsecond count ends in six zeros), so adding half a second
// stays in the same second and adding one second crosses into the next.
const platform::Date kLaunch(microseconds(1'700'000'000'000'000));

class ConversionStoreTest : public testing_support::TempContainerTest {
 protected:
  // The same path function the store uses, so the test inspects exactly the file init opens.
  fs::path path() const { return ZIRConversionStorePath(); }
  // Missing, unreadable and non-dictionary files all come back as an empty dictionary, so empty()
  // covers each of them.
  platform::Value::Dictionary onDisk() const {
    auto value = platform::readPropertyListFile(path());
    return value.ok() && value->isDictionary() ? *value->asDictionary()
                                               : platform::Value::Dictionary{};
  }
  // The ASSERTs stop only this helper on failure, not the calling test.
  void writeOnDisk(platform::Value::Dictionary content) {
    ASSERT_TRUE(platform::createDirectories(path().parent_path()).ok());
    ASSERT_TRUE(platform::writePropertyListFile(path(), platform::Value(std::move(content)),
                                                platform::PropertyListFormat::kXml)
                    .ok());
  }
};

TEST_F(ConversionStoreTest, OpensEmptyWithoutWritingAndKeepsValuesAcrossLaunches) {
  auto store = ZIRConversionStore::init();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->fileURL(), path());
  // init must not create the file when there is nothing to write.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(store->firstLaunchTimestamp(), std::nullopt);
  EXPECT_EQ(store->odm2RetryCount(), std::nullopt);

  store->setFirstLaunchTimestamp(kLaunch);
  store->setMatchFoundTimestamp(kLaunch + std::chrono::seconds(60));
  // A count of zero is stored and read back as 0, not treated as absent.
  store->setOdm2RetryCount(0);
  store->setAggregateConversionInfo("aaps");
  store->setMeasurementInfo("za4f");
  // Backup exclusion is set by the writes above, because init itself wrote nothing.
  EXPECT_TRUE(platform::FileManager::isExcludedFromBackup(path()));

  auto reopened = ZIRConversionStore::init();
  EXPECT_EQ(reopened->firstLaunchTimestamp(), kLaunch);
  EXPECT_EQ(reopened->matchFoundTimestamp(), kLaunch + std::chrono::seconds(60));
  EXPECT_EQ(reopened->odm2RetryCount(), 0);
  EXPECT_EQ(reopened->aggregateConversionInfo(), "aaps");
  EXPECT_EQ(reopened->measurementInfo(), "za4f");
  const auto disk = onDisk();
  EXPECT_TRUE(disk.at("FirstLaunchTimestamp").isDate());
  EXPECT_EQ(disk.at("ODM2RetryCount"), platform::Value(0));
  EXPECT_EQ(disk.at("AggregateConversionInfo"), platform::Value("aaps"));
  EXPECT_EQ(disk.at("MeasurementInfo"), platform::Value("za4f"));

  reopened->setMeasurementInfo(std::nullopt);
  EXPECT_EQ(onDisk().count("MeasurementInfo"), 0u);
}

TEST_F(ConversionStoreTest, WrongTypedValuesAreLoggedRemovedAndReadAsAbsent) {
  // Each key holds a value of the wrong kind: a string or a number where a date belongs, a string
  // where a number belongs, and a number or a date where a string belongs.
  writeOnDisk({{"FirstLaunchTimestamp", "yesterday"},
               {"MatchFoundTimestamp", 12},
               {"ODM2RetryCount", "2"},
               {"AggregateConversionInfo", 5},
               {"MeasurementInfo", platform::Value(kLaunch)}});
  auto store = ZIRConversionStore::init();
  // Capture starts after init, so only the getters' warnings are recorded.
  DOZScopedLogCapture capture;
  DOZSetLoggerLevel(DOZLoggerLevel::kDebug);
  EXPECT_EQ(store->firstLaunchTimestamp(), std::nullopt);
  EXPECT_EQ(store->matchFoundTimestamp(), std::nullopt);
  EXPECT_EQ(store->odm2RetryCount(), std::nullopt);
  EXPECT_EQ(store->aggregateConversionInfo(), std::nullopt);
  EXPECT_EQ(store->measurementInfo(), std::nullopt);
  std::vector<std::pair<std::string, std::string>> logged;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, DOZLoggerLevel::kWarning);
    logged.emplace_back(line.messageCode, line.message);
  }
  // The order follows the getter calls; both string keys share the code ending 003003.
  EXPECT_THAT(
      logged,
      testing::ElementsAre(
          testing::Pair("I-ZIR003001", "Invalid first launch timestamp in the conversion store."),
          testing::Pair("I-ZIR003002", "Invalid match found timestamp in the conversion store."),
          testing::Pair("I-ZIR003006", "Invalid odm2 retry count in the conversion store."),
          testing::Pair("I-ZIR003003",
                        "Invalid aggregate conversion info in the conversion store."),
          testing::Pair("I-ZIR003003", "Invalid measurement info in the conversion store.")));
  // Every bad value was removed and the file rewritten, leaving an empty dictionary.
  EXPECT_TRUE(onDisk().empty());
  // The next run then stores a fresh count.
  store->setOdm2RetryCount(0);
  EXPECT_EQ(onDisk().at("ODM2RetryCount"), platform::Value(0));
}

// The values stored here are what the "same" rows compare against.
TEST_F(ConversionStoreTest, SettersWriteOnlyOnAChange) {
  auto store = ZIRConversionStore::init();
  store->setFirstLaunchTimestamp(kLaunch);
  store->setOdm2RetryCount(3);
  store->setMeasurementInfo("m");
  // Each row removes the file, makes one call and says whether the file was written again.
  struct Row {
    const char* name;
    std::function<void()> call;
    bool writes;
  } rows[] = {
      {"date half a second later, same second",
       [&] { store->setFirstLaunchTimestamp(kLaunch + microseconds(500'000)); }, false},
      {"date one second later",
       [&] { store->setFirstLaunchTimestamp(kLaunch + std::chrono::seconds(1)); }, true},
      {"absent date set to nil", [&] { store->setMatchFoundTimestamp(std::nullopt); }, false},
      {"same retry count", [&] { store->setOdm2RetryCount(3); }, false},
      {"other retry count", [&] { store->setOdm2RetryCount(4); }, true},
      {"same string", [&] { store->setMeasurementInfo("m"); }, false},
      {"other string", [&] { store->setMeasurementInfo("n"); }, true},
      {"absent string set to nil", [&] { store->setAggregateConversionInfo(std::nullopt); }, true},
      {"retry count set to nil", [&] { store->setOdm2RetryCount(std::nullopt); }, true},
      {"absent retry count set to nil", [&] { store->setOdm2RetryCount(std::nullopt); }, true},
  };
  // Deleting the file before each call makes its reappearance the sign of a write; the in-memory
  // content is untouched. Rows depend on their order: the one-second row changes the stored date,
  // the count becomes 4 and then is removed, so the last row clears a count that is already
  // absent.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(path());
    row.call();
    EXPECT_EQ(fs::exists(path()), row.writes);
  }
}

// A regular file at the folder's path makes createDirectories fail, which init reports once and
// answers with nullptr.
TEST_F(ConversionStoreTest, NoStoreWhenItsFolderCannotBeMade) {
  // A file where the store's folder would go.
  ASSERT_TRUE(platform::createDirectories(path().parent_path().parent_path()).ok());
  { std::ofstream(path().parent_path()) << "in the way"; }
  DOZScopedLogCapture capture;
  EXPECT_EQ(ZIRConversionStore::init(), nullptr);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].messageCode, "I-ZIR003000");
  EXPECT_EQ(capture.lines()[0].message, "Cannot create subdirectories for config plist files.");
}

TEST_F(ConversionStoreTest, AFailedWriteKeepsTheValuesInMemory) {
  auto store = ZIRConversionStore::init();
  // The write fails against this folder while the dictionary keeps the new value.
  fs::create_directories(path());  // a folder where the file goes: the rename cannot replace it
  DOZScopedLogCapture capture;
  store->setMeasurementInfo("kept");
  EXPECT_EQ(store->measurementInfo(), "kept");
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines()[0].messageCode, "I-ZIR003004");
  EXPECT_EQ(capture.lines()[0].message, "Failed to persist data.");
}

TEST_F(ConversionStoreTest, UnreadableFileStartsEmpty) {
  ASSERT_TRUE(platform::createDirectories(path().parent_path()).ok());
  { std::ofstream(path()) << "<?xml version=\"1.0\"?><plist><dict><key>Fir"; }
  auto store = ZIRConversionStore::init();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->firstLaunchTimestamp(), std::nullopt);
}

// A process killed while it rewrites the store, again and again: every reopening still finds the
// first launch time and a whole file.
TEST_F(ConversionStoreTest, AWriteCutShortNeverLosesTheFirstLaunch) {
  // The first launch time is written once before any child runs; every later round checks that it
  // survives.
  ZIRConversionStore::init()->setFirstLaunchTimestamp(kLaunch);
  for (int round = 0; round < 5; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never leaves the loop; SIGKILL is its only way out, so it cannot reach the test's
    // remaining code.
    if (child == 0) {
      auto store = ZIRConversionStore::init();
      // The letter changes with each i and the length cycles through 65536 to 65542 bytes, so
      // every call is a change and rewrites the file.
      for (int i = 0;; ++i) store->setMeasurementInfo(std::string(64 * 1024 + i % 7, 'a' + i % 26));
    }
    // The delays are 20, 27, 34, 41 and 48 ms, so each round kills the child at a different point
    // in its writes.
    usleep(20'000 + round * 7'000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto reopened = ZIRConversionStore::init();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->firstLaunchTimestamp(), kLaunch) << "round " << round;
    // A file that still parses shows that no kill left a half-written store behind.
    EXPECT_TRUE(platform::readPropertyListFile(path()).ok()) << "round " << round;
  }
}

}  // namespace
