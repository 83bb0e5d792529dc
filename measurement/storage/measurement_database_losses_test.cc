// What the database does with a write it cannot make: every way of writing an accepted item (an
// event's batch member, a user property set with the reads that decide it, an on-device value, a
// conditional user property set or cleared, a removal made by a statement on its own) ends either
// stored or its item counted once as lost, whatever failed: another program's write lock (which
// fails reads too), its read lock, a connection that may not write (a read-only file), a file that
// cannot grow (a full disk), or a store that is not open; with or without a conditional user
// property stored. Nothing stored is counted, and a write that carries no item (a setting the next
// fetch brings again) counts nothing when it fails.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/storage/losses_test_support.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_test_support.h"

namespace {

namespace fs = std::filesystem;
using storage_test::kPastBusyTimeout;
using storage_test::RawDatabase;

class DatabaseLossesTest : public storage_test::DatabaseTest {
 protected:
  sqlite3* handle() { return database_->store()->sqliteHandle(); }

  platform::dispatch::QueuePtr otherProgram_ = platform::dispatch::makeSerialQueue("other");
};

// One way of writing an accepted item, which the write carries (kNone: it carries none): makes
// the write of `name`, and tells from the file whether it took effect. `prepare` (may be null)
// sets up what the write needs before anything is in the way.
struct WritePath {
  const char* label;
  APMAcceptedItem item;
  std::function<void(RawDatabase&, const std::string& name)> prepare;
  std::function<bool(APMDatabase&, const std::string& name)> write;
  std::function<bool(RawDatabase&, const std::string& name)> stored;
};

std::optional<APMUserAttribute> property(const std::string& name) {
  return APMUserAttribute::initWithOrigin("app", name, APMValue(std::string("v")), 2);
}

// A time of its own for each write of a setting ("n12" writes 1012).
double secondsOf(const std::string& name) { return 1000 + std::stoi(name.substr(1)); }

std::string quoted(const std::string& text) { return absl::StrCat("'", text, "'"); }

bool hasProperty(RawDatabase& raw, const std::string& name) {
  return raw.scalar("SELECT count(*) FROM user_attributes WHERE name = " + quoted(name)) == "1";
}

bool hasConditionalProperty(RawDatabase& raw, const std::string& name) {
  return raw.scalar("SELECT count(*) FROM conditional_properties WHERE name = " + quoted(name)) ==
         "1";
}

// A conditional user property row waiting for a "purchase", as the file holds it.
std::string insertConditionalProperty(const std::string& name) {
  return "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
         "trigger_timeout, triggered_timestamp, time_to_live, trigger_event_name) VALUES (" +
         quoted(name) + ", 'app', 'v', 1, 0, 100, 0, 100, 'purchase')";
}

APMConditionalUserProperty conditionalProperty(const std::string& name) {
  APMConditionalUserProperty property;
  property.setName(name);
  property.setOrigin("app");
  property.setValue(APMValue(std::string("v")));
  property.setCreationTimestamp(1);
  property.setTriggerTimeout(100);
  property.setTimeToLive(100);
  property.setTriggerEventName("purchase");
  return property;
}

std::vector<WritePath> writePaths() {
  return {
      {"an event's batch member, committed", APMAcceptedItem::kEvent, nullptr,
       [](APMDatabase& database, const std::string& name) {
         bool opened = false;
         const bool member = database.performBatchedTransaction(
             [&] {
               std::optional<APMUserAttribute> attribute = property(name);
               return database.userAttributeCountForOrigin("app", nullptr).has_value() &&
                      attribute && database.updateUserAttribute(*attribute, nullptr);
             },
             nullptr, &opened);
         return database.commitBatch() && member;
       },
       hasProperty},
      {"a user property set with the reads that decide it", APMAcceptedItem::kUserProperty, nullptr,
       [](APMDatabase& database, const std::string& name) {
         std::optional<APMUserAttribute> attribute = property(name);
         return attribute && database.updateUserAttribute(*attribute, nullptr);
       },
       hasProperty},
      {"a user property set in a transaction of its own or a savepoint",
       APMAcceptedItem::kUserProperty, nullptr,
       [](APMDatabase& database, const std::string& name) {
         return database.performTransactionOrSavepoint([&] {
           std::optional<APMUserAttribute> attribute = property(name);
           return database.containsUserAttributeWithName(name, nullptr).has_value() && attribute &&
                  database.updateUserAttribute(*attribute, nullptr);
         });
       },
       hasProperty},
      {"an on-device value", APMAcceptedItem::kOnDeviceValue, nullptr,
       [](APMDatabase& database, const std::string& name) {
         return database.updateODMValue("v", name, 1.0, nullptr);
       },
       [](RawDatabase& raw, const std::string& name) {
         return raw.scalar("SELECT count(*) FROM odm_values WHERE name = " + quoted(name)) == "1";
       }},
      {"a setting, an update with the read that decides it (the next fetch brings it again)",
       APMAcceptedItem::kNone, nullptr,
       [](APMDatabase& database, const std::string& name) {
         return database.updateRemoteConfigSuccessfulTimestamp(secondsOf(name), nullptr);
       },
       [](RawDatabase& raw, const std::string& name) {
         return raw.scalar("SELECT remote_config_timestamp FROM app_metadata") ==
                absl::StrCat(secondsOf(name), ".0");
       }},
      {"a user property removed, a statement on its own", APMAcceptedItem::kUserProperty,
       [](RawDatabase& raw, const std::string& name) {
         ASSERT_EQ(raw.exec("INSERT INTO user_attributes (name, set_timestamp, value, origin) "
                            "VALUES (" +
                            quoted(name) + ", 1, 'v', 'app')"),
                   SQLITE_OK);
       },
       [](APMDatabase& database, const std::string& name) {
         return database.deleteUserAttributeWithName(name, nullptr);
       },
       [](RawDatabase& raw, const std::string& name) { return !hasProperty(raw, name); }},
      {"a conditional user property set, in a transaction with the read that decides it",
       APMAcceptedItem::kConditionalUserProperty, nullptr,
       [](APMDatabase& database, const std::string& name) {
         return database.performTransaction([&] {
           return database.conditionalUserPropertyWithName(name, nullptr) == std::nullopt &&
                  database.updateConditionalUserProperty(conditionalProperty(name), nullptr);
         });
       },
       hasConditionalProperty},
      {"a conditional user property cleared, a statement on its own",
       APMAcceptedItem::kConditionalUserProperty,
       [](RawDatabase& raw, const std::string& name) {
         ASSERT_EQ(raw.exec(insertConditionalProperty(name)), SQLITE_OK);
       },
       [](APMDatabase& database, const std::string& name) {
         return database.deleteConditionalUserPropertyWithName(name, nullptr);
       },
       [](RawDatabase& raw, const std::string& name) {
         return !hasConditionalProperty(raw, name);
       }},
  };
}

// Whether a conditional user property is stored as the write is made (another one than it writes).
const struct {
  const char* label;
  bool stored;
} kConditionalColumn[] = {{"no conditional property", false},
                          {"a conditional property stored", true}};

void storeConditionalProperty(const fs::path& path, bool stored) {
  RawDatabase raw(path, RawDatabase::Access::kReadWrite);
  ASSERT_EQ(raw.exec("DELETE FROM conditional_properties"), SQLITE_OK);
  if (!stored) return;
  ASSERT_EQ(raw.exec(insertConditionalProperty("kept")), SQLITE_OK);
}

// The items a failed write of `write` counts: its own, once, or none.
APMLostItems lostBy(const WritePath& write, bool stored) {
  APMLostItems lost;
  if (!stored) lost.add(write.item);
  return lost;
}

TEST_F(DatabaseLossesTest, EveryWriteEndsStoredOrCountedOnce) {
  const fs::path path = databasePath();
  // Each lock held past the busy timeout of the write that waits for it, then let go.
  const std::vector<storage_test::WriteCondition> conditions = storage_test::writeConditions(
      path, "user_attributes", [this] { return handle(); },
      [this](std::shared_ptr<RawDatabase> other) -> std::function<void()> {
        otherProgram_->asyncAfter(kPastBusyTimeout, [other] { other->exec("COMMIT"); });
        return [this] { runtime_->advance(kPastBusyTimeout); };
      });
  int written = 0;
  for (const auto& column : kConditionalColumn) {
    for (const WritePath& write : writePaths()) {
      for (const storage_test::WriteCondition& condition : conditions) {
        SCOPED_TRACE(::testing::Message()
                     << write.label << "; " << condition.label << "; " << column.label);
        const std::string name = absl::StrCat("n", written++);
        ASSERT_NO_FATAL_FAILURE(storeConditionalProperty(path, column.stored));
        if (write.prepare) {
          RawDatabase raw(path, RawDatabase::Access::kReadWrite);
          write.prepare(raw, name);
        }
        const std::function<void()> undo = condition.apply();
        const APMLostItems lostBefore = APMDatabase::lostItems();
        bool answered = false;
        {
          const APMDatabase::Carrying carrying(*database_, write.item);
          answered = write.write(*database_, name);
        }
        const APMLostItems counted = APMDatabase::lostItems() - lostBefore;
        undo();
        RawDatabase raw(path, RawDatabase::Access::kReadWrite);
        const bool stored = write.stored(raw, name);
        EXPECT_EQ(stored, condition.stores);
        EXPECT_EQ(answered, stored);
        // Stored, or its item counted once: never both, never neither.
        EXPECT_EQ(counted, lostBy(write, stored))
            << "stored " << stored << ", counted " << counted.describe();
        ASSERT_EQ(raw.exec("DELETE FROM user_attributes; DELETE FROM odm_values; DELETE FROM "
                           "conditional_properties"),
                  SQLITE_OK);
      }
    }
  }
}

// A reset whose delete fails (a folder stands where the rollback journal goes) and whose reopen
// fails with it leaves a store that is not open: every write is refused and counted. A reset once
// the folder is gone deletes the file and opens it afresh, as a database that never opened would,
// and the writes are stored again.
TEST_F(DatabaseLossesTest, AStoreThatIsNotOpenCountsEveryWriteAndTheNextResetOpensIt) {
  const fs::path journal = databasePath().string() + "-journal";
  ASSERT_TRUE(fs::create_directory(journal));
  platform::Error error;
  bool deleted = true;
  EXPECT_FALSE(database_->reset(&error, &deleted));
  EXPECT_FALSE(deleted);
  ASSERT_EQ(handle(), nullptr);
  int written = 0;
  for (const WritePath& write : writePaths()) {
    SCOPED_TRACE(write.label);
    const APMLostItems lostBefore = APMDatabase::lostItems();
    {
      const APMDatabase::Carrying carrying(*database_, write.item);
      EXPECT_FALSE(write.write(*database_, absl::StrCat("n", written++)));
    }
    EXPECT_EQ(APMDatabase::lostItems() - lostBefore, lostBy(write, false));
  }
  // The cause is still there: the reset fails again, and keeps failing the writes.
  EXPECT_FALSE(database_->reset(&error, &deleted));
  ASSERT_EQ(handle(), nullptr);

  fs::remove(journal);
  error = platform::Error();
  EXPECT_TRUE(database_->reset(&error, &deleted)) << error.description();
  EXPECT_TRUE(deleted);
  ASSERT_NE(handle(), nullptr);
  for (const WritePath& write : writePaths()) {
    SCOPED_TRACE(write.label);
    const std::string name = absl::StrCat("n", written++);
    if (write.prepare) {
      RawDatabase raw(databasePath(), RawDatabase::Access::kReadWrite);
      write.prepare(raw, name);
    }
    const APMLostItems lostBefore = APMDatabase::lostItems();
    {
      const APMDatabase::Carrying carrying(*database_, write.item);
      EXPECT_TRUE(write.write(*database_, name));
    }
    EXPECT_EQ((APMDatabase::lostItems() - lostBefore).total(), 0u);
    RawDatabase raw(databasePath(), RawDatabase::Access::kReadOnly);
    EXPECT_TRUE(write.stored(raw, name));
  }
}

// A batch holds the writes of several writers (events, user properties) until one commit. When
// that commit fails (the disk is full by then), each member is lost, and each item a member
// carried is counted: a member that carried none (an event's conditional-property step, done again
// at the next event) counts nothing.
TEST_F(DatabaseLossesTest, EachItemOfABatchWhoseCommitFailsIsCounted) {
  constexpr int kMembers = 3;
  int committed = 0;
  int lost = 0;
  for (int i = 0; i < kMembers; ++i) {
    bool opened = false;
    const APMDatabase::Carrying carrying(
        *database_, i == 1 ? APMAcceptedItem::kNone : APMAcceptedItem::kOnDeviceValue);
    ASSERT_TRUE(database_->performBatchedTransaction(
        [&] { return database_->updateODMValue("v", absl::StrCat("n", i), 1.0, nullptr); },
        [&](bool done) { ++(done ? committed : lost); }, &opened));
    EXPECT_EQ(opened, i == 0);
  }
  const std::function<void()> lift = storage_test::fillDisk();
  const APMLostItems lostBefore = APMDatabase::lostItems();
  const bool ended = database_->commitBatch();
  const APMLostItems counted = APMDatabase::lostItems() - lostBefore;
  lift();
  EXPECT_FALSE(ended);
  EXPECT_EQ(committed, 0);
  EXPECT_EQ(lost, kMembers);
  EXPECT_EQ(counted, (APMLostItems{.onDeviceValues = kMembers - 1}));
  RawDatabase raw(databasePath(), RawDatabase::Access::kReadOnly);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM odm_values"), "0");
}

}  // namespace
