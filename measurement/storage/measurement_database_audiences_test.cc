#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/storage/storage_errors.h"
#include "measurement/storage/storage_test_support.h"

namespace {

using platform::Value;
using storage_test::RawDatabase;

std::string propertyFilterData(bool sessionScoped, bool dynamic, bool sequence) {
  APMPBPropertyFilter filter;
  APMPBMessageSetString(filter, APMPBPropertyFilter::kPropertyName, "p");
  APMPBMessageSetBool(filter, APMPBPropertyFilter::kSessionScoped, sessionScoped);
  APMPBMessageSetBool(filter, APMPBPropertyFilter::kDynamic, dynamic);
  APMPBMessageSetBool(filter, APMPBPropertyFilter::kSequence, sequence);
  return *filter.protoBuffer();
}

class DatabaseAudiencesTest : public storage_test::DatabaseTest {};

TEST_F(DatabaseAudiencesTest, PropertyFiltersTakeTheirFlagsFromTheStoredFilter) {
  std::vector<APMPropertyFilter> filters = {
      // The flags given here are not what is read back: the stored filter decides.
      APMPropertyFilter(1, 2, "p", propertyFilterData(true, false, true), true, true, false),
      APMPropertyFilter(1, 3, "p", std::string("\xff\xff\xff", 3), false, true, true),
      APMPropertyFilter(4, 5, "other", propertyFilterData(false, true, false), false, false, false),
  };
  ASSERT_TRUE(database_->updatePropertyFilters(filters, nullptr));
  auto read = database_->propertyFiltersForPropertyName("p", nullptr);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].filterID(), 2);
  EXPECT_TRUE((*read)[0].isSessionScoped());
  EXPECT_FALSE((*read)[0].isDynamic());
  EXPECT_TRUE((*read)[0].isSequence());
  // Data that no longer decodes: returned, with every flag off.
  EXPECT_EQ((*read)[1].filterID(), 3);
  EXPECT_FALSE((*read)[1].isSessionScoped());
  EXPECT_FALSE((*read)[1].isDynamic());
  EXPECT_FALSE((*read)[1].isSequence());
  EXPECT_EQ((*read)[1].data(), std::string("\xff\xff\xff", 3));

  EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{1, 4}));
  auto scoped = database_->allSessionScopedFilters(nullptr);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(*scoped, (std::map<int32_t, std::vector<int32_t>>{{1, {2}}}));

  ASSERT_TRUE(database_->deletePropertyFilters({filters[0], filters[2]}, nullptr));
  RawDatabase raw(databasePath());
  EXPECT_EQ(raw.query("SELECT audience_id, filter_id FROM property_filters"),
            (std::vector<std::vector<std::string>>{{"1", "3"}}));
  ASSERT_TRUE(database_->deleteAllPropertyFilters(nullptr));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM property_filters"), "0");
}

TEST_F(DatabaseAudiencesTest, PropertyFilterArgumentsAreChecked) {
  struct Case {
    std::vector<APMPropertyFilter> filters;
    int64_t code;
    const char* message;
  } cases[] = {
      {{}, 1, "Received empty property filters to update"},
      {{APMPropertyFilter(1, 1, "", "x", false, false, false)},
       3,
       "Received property filter with empty property name for getting dictionary representation"},
      {{APMPropertyFilter(1, 1, "p", "", false, false, false)},
       3,
       "Received property filter with empty data for getting dictionary representation"},
  };
  for (const Case& c : cases) {
    platform::Error error;
    EXPECT_FALSE(database_->updatePropertyFilters(c.filters, &error));
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
  platform::Error error;
  EXPECT_FALSE(database_->propertyFiltersForPropertyName("", &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received empty property name for getting property filters");
  EXPECT_FALSE(database_->deletePropertyFilters({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty property filters to delete");
}

TEST_F(DatabaseAudiencesTest, ConversionValuesAreCappedAtTenNames) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(database_->updateODMValue("v", "n" + std::to_string(i), 1.0, nullptr));
  }
  platform::Error error;
  EXPECT_FALSE(database_->updateODMValue("v", "eleventh", 1.0, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  ASSERT_TRUE(database_->updateODMValue("w", "n3", 2.0, nullptr));
  auto row = database_->ODMValueWithName("n3", nullptr);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("value"), Value("w"));
  EXPECT_EQ(row->at("set_timestamp"), Value(2.0));
  EXPECT_TRUE(row->count("rowid"));
  ASSERT_TRUE(database_->deleteODMValueWithName("n3", nullptr));
  EXPECT_FALSE(database_->ODMValueWithName("n3", nullptr));

  struct Case {
    std::function<bool()> call;
    const char* message;
  } cases[] = {
      {[&] { return database_->updateODMValue("", "n", 1.0, &error); },
       "Received empty ODM value for update"},
      {[&] { return database_->updateODMValue("v", "", 1.0, &error); },
       "Received ODM value with empty name for update"},
      {[&] { return database_->ODMValueWithName("", &error).has_value(); },
       "Received ODM value with empty name for query"},
      {[&] { return database_->deleteODMValueWithName("", &error); },
       "Received ODM value with empty name for delete"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.call()) << c.message;
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
}

}  // namespace
