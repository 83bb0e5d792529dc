/*
 * Tests APMUserDefaults over a temporary container. Invalid keys and values log console warnings
 * and store nothing, typed reads never convert one kind into another, and synchronize excludes a
 * suite's file from backup only once that file exists. The shared wrapper covers the app's own
 * preferences. Each test captures console lines so it can assert on exact warning codes, since
 * these warnings bypass the monitor.
 */
#include "measurement/foundation/user_defaults.h"

#include "gtest/gtest.h"
#include "measurement/foundation/file_paths.h"
#include "platform/utilities/logging.h"
#include "testing/temp_container.h"

namespace {

using platform::Value;

class APMUserDefaultsTest : public testing_support::TempContainerTest {
 protected:
  // The shared wrapper is cached from its first use over the current container, so it is dropped
  // here; otherwise a later test would reuse one bound to an earlier temporary container.
  void TearDown() override { APMUserDefaults::resetSharedUserDefaults(); }
  DOZScopedLogCapture console_;
};

TEST_F(APMUserDefaultsTest, InvalidKeysAndValuesChangeNothing) {
  APMUserDefaults defaults("APMAnalyticsSuiteName");
  // An empty key makes setObject log 41002 and store nothing.
  defaults.setObject(Value(1), "");
  // Reading an empty key logs 41001, which becomes the second captured line, and returns null.
  EXPECT_TRUE(defaults.objectForKey("").isNull());
  // A value without a property-list form (a null inside an array).
  defaults.setObject(Value(Value::Array{Value(1), Value()}), "bad");
  // This read uses a valid key, so it logs nothing, and the failed set left no value behind.
  EXPECT_TRUE(defaults.objectForKey("bad").isNull());
  std::vector<DOZLogLine> lines = console_.lines();
  // The lines come in call order: 41002 from the empty-key set, 41001 from the empty-key read,
  // then 41003 from the set of the array holding a null.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].messageCode, "I-MSR041002");
  EXPECT_EQ(lines[0].message, "Cannot set object for invalid user default key.");
  EXPECT_EQ(lines[0].level, DOZLoggerLevel::kWarning);
  EXPECT_EQ(lines[0].category, "<RudAvidereruzi>");
  EXPECT_EQ(lines[1].messageCode, "I-MSR041001");
  EXPECT_EQ(lines[2].messageCode, "I-MSR041003");
  // Only the prefix is compared, because the message continues with the refused value's text.
  EXPECT_EQ(lines[2].message.rfind("Cannot set invalid object to user defaults. Must be a string "
                                   "or number or an array. Value ",
                                   0),
            0u);
}

TEST_F(APMUserDefaultsTest, TypedReadsDoNotConvertBetweenKinds) {
  APMUserDefaults defaults("APMExperimentSuiteName");
  defaults.setObject(Value("12"), "text");
  defaults.setInteger(7, "int");
  defaults.setDouble(2.5, "double");
  defaults.setBool(true, "flag");
  defaults.setObject(Value(Value::Array{Value("a")}), "list");
  defaults.setObject(Value(Value::Dictionary{{"k", Value(1)}}), "map");
  // The string "12" is not parsed, so an integer read of it gives 0.
  EXPECT_EQ(defaults.integerForKey("text"), 0);
  EXPECT_EQ(defaults.stringForKey("int"), std::nullopt);
  EXPECT_EQ(defaults.stringForKey("text"), "12");
  EXPECT_EQ(defaults.integerForKey("int"), 7);
  EXPECT_EQ(defaults.doubleForKey("double"), 2.5);
  EXPECT_EQ(defaults.floatForKey("double"), 2.5f);
  EXPECT_TRUE(defaults.boolForKey("flag"));
  // A stored bool reads as a number, so integerForKey gives 1.
  EXPECT_EQ(defaults.integerForKey("flag"), 1);
  EXPECT_EQ(defaults.numberForKey("double"), Value(2.5));
  EXPECT_EQ(defaults.numberForKey("text"), std::nullopt);
  EXPECT_EQ(defaults.arrayForKey("list")->size(), 1u);
  // A dictionary is not an array, so arrayForKey gives nullopt rather than an empty array.
  EXPECT_EQ(defaults.arrayForKey("map"), std::nullopt);
  EXPECT_EQ(defaults.dictionaryForKey("map")->size(), 1u);
  EXPECT_FALSE(defaults.boolForKey("missing"));

  // Another wrapper over the same suite sees the values; removal and clearing work.
  APMUserDefaults again("APMExperimentSuiteName");
  // A second wrapper with the same suite name reads what the first wrote, so removals and clearing
  // through one are seen by the other.
  EXPECT_EQ(again.integerForKey("int"), 7);
  again.removeObjectForKey("int");
  EXPECT_TRUE(defaults.objectForKey("int").isNull());
  defaults.clearAllData();
  for (const char* key : {"text", "double", "flag", "list", "map"}) {
    EXPECT_TRUE(again.objectForKey(key).isNull()) << key;
  }
}

TEST_F(APMUserDefaultsTest, SynchronizeExcludesTheSuiteFileOnceItExists) {
  APMUserDefaults defaults("com.duruzi.measurement.monitor");
  // Nothing has been written yet, so there is no file to exclude; the flag stays false, no 41000
  // is logged, and the next call tries again.
  defaults.synchronize();
  EXPECT_FALSE(defaults.isPreferenceFileExcluded());  // no file yet: try again next time
  defaults.setInteger(1, "/duruzi/measurement/monitor_migration_state");
  defaults.synchronize();
  EXPECT_TRUE(defaults.isPreferenceFileExcluded());
  // The exclusion is checked on the file itself, at the preferences path for this suite name.
  EXPECT_TRUE(
      APMIsFileExcludedFromBackup(APMPreferencesPlistPath("com.duruzi.measurement.monitor")));
  // Neither call logged a 41004 or 41000 line.
  EXPECT_TRUE(console_.lines().empty());
}

TEST_F(APMUserDefaultsTest, SharedWrapperIsTheAppsOwnPreferences) {
  std::shared_ptr<APMUserDefaults> shared = APMUserDefaults::sharedUserDefaults();
  EXPECT_EQ(shared, APMUserDefaults::sharedUserDefaults());
  // The app's own preferences report excluded from the start, without any synchronize.
  EXPECT_TRUE(shared->isPreferenceFileExcluded());
  EXPECT_FALSE(shared->suiteName().has_value());
  shared->setBool(true, "/duruzi/measurement/debug_mode");
  // A fresh wrapper with no suite sees what the shared one wrote, since both read the same store.
  EXPECT_TRUE(APMUserDefaults().boolForKey("/duruzi/measurement/debug_mode"));
}

}  // namespace
