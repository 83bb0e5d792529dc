/*
 * Exercises the user property part of the measurement database through a fixture that provides
 * database_ and the database file path. The tests cover how each value kind is stored and read
 * back, the refusal of empty names and origins, and the row limit of a full table. They also cover
 * the filters that separate internal, lifetime value and public properties. RawDatabase opens the
 * same file directly, so tests can inspect column types or write rows the library itself would not
 * write.
 */
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/storage/storage_errors.h"
#include "measurement/storage/storage_test_support.h"

namespace {

using platform::Value;
using storage_test::RawDatabase;

// Origin defaults to "app" and timestamp to 1.0; a failed construction is reported as a test
// failure naming the property.
APMUserAttribute attribute(const std::string& name, APMValue value, double timestamp = 1.0,
                           const std::string& origin = "app") {
  std::optional<APMUserAttribute> made =
      APMUserAttribute::initWithOrigin(origin, name, std::move(value), timestamp);
  EXPECT_TRUE(made) << name;
  return *made;
}

std::vector<std::string> names(const std::vector<APMUserAttribute>& attributes) {
  std::vector<std::string> result;
  for (const auto& a : attributes) result.push_back(a.name());
  return result;
}

class DatabaseAttributesTest : public storage_test::DatabaseTest {};

TEST_F(DatabaseAttributesTest, ValuesKeepTheirKind) {
  ASSERT_TRUE(database_->updateUserAttribute(attribute("s", APMValue("text")), nullptr));
  ASSERT_TRUE(database_->updateUserAttribute(attribute("i", APMValue(int64_t{5})), nullptr));
  ASSERT_TRUE(database_->updateUserAttribute(attribute("d", APMValue(5.0), 2.5, "auto"), nullptr));
  // Integer zero is stored and not mistaken for an empty value.
  ASSERT_TRUE(database_->updateUserAttribute(attribute("zero", APMValue(int64_t{0})), nullptr));

  auto i = database_->userAttributeWithName("i", nullptr);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->value(), APMValue(int64_t{5}));
  auto d = database_->userAttributeWithName("d", nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value(), APMValue(5.0));
  EXPECT_EQ(d->origin(), "auto");
  EXPECT_EQ(d->lastSetTimestamp(), 2.5);
  EXPECT_EQ(database_->userAttributeWithName("s", nullptr)->value(), APMValue("text"));
  EXPECT_FALSE(database_->userAttributeWithName("missing", nullptr));

  RawDatabase raw(databasePath());
  // typeof shows the SQLite storage class each kind was written with: text, integer and real.
  EXPECT_EQ(raw.query("SELECT name, typeof(value) FROM user_attributes ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{
                {"s", "text"}, {"i", "integer"}, {"d", "real"}, {"zero", "integer"}}));
  EXPECT_EQ(database_->containsUserAttributeWithName("i", nullptr), true);
  // The count is three: "s", "i" and "zero" have origin "app", while "d" has origin "auto".
  EXPECT_EQ(database_->userAttributeCountForOrigin("app", nullptr), 3);
  ASSERT_TRUE(database_->deleteUserAttributeWithName("i", nullptr));
  EXPECT_EQ(database_->containsUserAttributeWithName("i", nullptr), false);
}

TEST_F(DatabaseAttributesTest, EmptyNamesAndOriginsAreRefused) {
  platform::Error error;
  // The refusal returns nullopt rather than false, which EXPECT_FALSE also accepts.
  EXPECT_FALSE(database_->containsUserAttributeWithName("", &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty user property name for exists query");
  EXPECT_FALSE(database_->userAttributeCountForOrigin("", &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty user property origin for count query");
}

TEST_F(DatabaseAttributesTest, AFullTableRefusesNewNamesButAcceptsUpdates) {
  // One transaction holds the 1000 inserts, which is the number of rows the table holds here.
  ASSERT_TRUE(database_->performTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      if (!database_->updateUserAttribute(attribute(absl::StrCat("p", i), APMValue(int64_t{i})),
                                          nullptr)) {
        return false;
      }
    }
    return true;
  }));
  platform::Error error;
  // A thousand-and-first new name is refused with the store's full-table error.
  EXPECT_FALSE(database_->updateUserAttribute(attribute("p1000", APMValue(int64_t{1})), &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  // An existing name can still be upserted in a full table, even with a value of another kind.
  EXPECT_TRUE(database_->updateUserAttribute(attribute("p7", APMValue("seven")), nullptr));
  EXPECT_EQ(database_->userAttributeWithName("p7", nullptr)->value(), APMValue("seven"));
}

TEST_F(DatabaseAttributesTest, InternalAndLifetimeValueProperties) {
  ASSERT_TRUE(database_->updateUserAttribute(attribute("color", APMValue("red"), 1), nullptr));
  ASSERT_TRUE(database_->updateUserAttribute(attribute("_ltv_USD", APMValue(9.5), 2), nullptr));
  ASSERT_TRUE(database_->updateUserAttribute(attribute("_ltv_EUR", APMValue(1.5), 3), nullptr));
  ASSERT_TRUE(database_->updateUserAttribute(attribute("_fot", APMValue(int64_t{1}), 4), nullptr));
  ASSERT_TRUE(database_->updateUserAttribute(attribute("za_custom", APMValue("x"), 5), nullptr));
  ASSERT_TRUE(database_->updateUserAttribute(attribute("user_id", APMValue("u"), 6), nullptr));

  // Ordered by set_timestamp descending, so "_ltv_EUR" (timestamp 3) comes before "_ltv_USD"
  // (timestamp 2).
  EXPECT_EQ(names(*database_->allLifetimeValueUserAttributes(nullptr)),
            (std::vector<std::string>{"_ltv_EUR", "_ltv_USD"}));
  // Underscore names, "za_custom" and "user_id" are all filtered out, leaving only "color".
  EXPECT_EQ(names(*database_->userAttributesIncludingInternal(false, nullptr)),
            (std::vector<std::string>{"color"}));
  EXPECT_EQ(database_->userAttributesIncludingInternal(true, nullptr)->size(), 6u);
  // Names not starting with "_".
  EXPECT_EQ(database_->publicUserAttributeCount(nullptr), 3);

  // One lifetime value that no longer converts spoils the list.
  RawDatabase raw(databasePath());
  // A blob value has no user property kind, so this row no longer converts.
  ASSERT_EQ(raw.exec("UPDATE user_attributes SET value = x'00' WHERE name = '_ltv_EUR'"),
            SQLITE_OK);
  EXPECT_FALSE(database_->allLifetimeValueUserAttributes(nullptr));
  // This single lookup must see the raw write rather than answer from a read kept earlier in this
  // test.
  EXPECT_FALSE(database_->userAttributeWithName("_ltv_EUR", nullptr));
}

}  // namespace
