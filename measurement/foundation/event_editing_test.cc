/*
 * Tests the level mapping and log output of APMPixieLogger, the placeholder runtime that init()
 * returns by default, and replacing it through setFactory. The fixture resets the process-wide
 * not-available flag before each test and clears any installed factory after it, so tests do not
 * see each other's state. monitor_ captures logged lines so tests can look them up by code.
 */
#include "measurement/foundation/event_editing.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/foundation/event_editing_placeholder.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace {

using platform::dispatch::ManualRuntime;
using platform::dispatch::ScopedRuntime;
using ::testing::ElementsAre;

class EventEditingTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Without this reset, the once-per-process flag set by an earlier test would hide the log line
  // that the placeholder test counts.
  void SetUp() override { APMPPlaceholderEventEditing::resetLoggedNotAvailableForTesting(); }
  // Removes any factory a test installed, so later init() calls return the placeholder again.
  void TearDown() override { APMPEventEditing::setFactory(nullptr); }

  APMScopedMonitor monitor_;
};

TEST(PixieLoggerTest, MapsProgramLevelsToMonitorLevels) {
  struct Case {
    int64_t programLevel;
    bool silent;
    bool monitored;
    int64_t expected;
  };
  // Covers every branch of each mapped level, plus unmapped levels, including negative and large
  // ones, which all fall to 6.
  const Case cases[] = {
      {2, false, false, 8}, {3, true, true, 7},    {5, true, false, 5}, {5, false, true, 4},
      {5, false, false, 3}, {6, true, true, 2},    {6, false, true, 1}, {6, false, false, 0},
      {4, true, true, 6},   {0, false, false, 6},  {7, false, true, 6}, {-1, false, false, 6},
      {1, true, false, 6},  {100, false, true, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APMPixieLogger::monitorLevel(c.programLevel, c.silent, c.monitored), c.expected)
        << "level " << c.programLevel << " silent " << c.silent << " monitored " << c.monitored;
  }
}

TEST_F(EventEditingTest, PixieLoggerWritesTheLineWithItsContextsUnderCode24005) {
  APMPixieLogger logger;
  // Level 6, not silent and monitored, maps to monitor level 1, which the record must carry.
  logger.logWithLevel(6, "program said", {"a", "b"}, /*silent=*/false, /*monitored=*/true);
  auto record = monitor_.find(24005);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->level, 1);
  EXPECT_EQ(record->message, "program said");
  ASSERT_EQ(record->contexts.size(), 2u);
  EXPECT_EQ(record->contexts[0].text(), "a");
  EXPECT_EQ(record->contexts[1].text(), "b");
}

TEST_F(EventEditingTest, PlaceholderLoadsEveryProgramEditsNothingAndSaysSoOnce) {
  std::shared_ptr<APMPEventEditing> first = APMPEventEditing::init();
  // The dynamic_cast checks that, with no factory installed, init() fell back to the placeholder.
  ASSERT_NE(dynamic_cast<APMPPlaceholderEventEditing*>(first.get()), nullptr);
  platform::Error error;
  EXPECT_TRUE(first->loadProgram(APMPBProgram(), &error));
  EXPECT_TRUE(error.domain().empty());
  // The second runtime's load must not log again, so the count below stays at 1.
  EXPECT_TRUE(APMPEventEditing::init()->loadProgram(APMPBProgram(), &error));
  EXPECT_EQ(monitor_.count(24005), 1u);
  EXPECT_EQ(monitor_.find(24005)->level, 3);
  EXPECT_EQ(monitor_.find(24005)->message, APMPPlaceholderEventEditing::kNotAvailableMessage);

  APMPEvent event("purchase", 1700000000.5, {{"value", platform::Value(int64_t{3})}});
  // The placeholder reports no change, yet its context still holds the event as its output, equal
  // to the input.
  EXPECT_FALSE(first->handleEvent(event, &error));
  EXPECT_FALSE(first->hasEdits());
  EXPECT_FALSE(first->hasCreatedEvents());
  EXPECT_EQ(first->eventContext().outputEvent().name(), "purchase");
  EXPECT_EQ(first->eventContext().outputEvent().parameters(), event.parameters());
  EXPECT_TRUE(first->eventContext().eventsToLog().empty());
}

TEST_F(EventEditingTest, PlaceholderKeepsTheHostModules) {
  APMPPlaceholderEventEditing editing;
  editing.setModuleCreator(
      [] {
        return std::make_shared<APMPKeyValueStore>(
            "internal.remoteConfig", [](std::string_view key) -> std::optional<std::string> {
              if (key == "known") return "42";
              return std::nullopt;
            });
      },
      "internal.remoteConfig");
  editing.setModuleCreator(
      [] {
        return std::make_shared<APMPObjectProvider>("internal.appMetadata", [] {
          return platform::Value(platform::Value::Dictionary{{"platform", platform::Value("ios")}});
        });
      },
      "internal.appMetadata");
  editing.setModuleCreator(
      [] { return std::make_shared<APMPMessageLogger>(std::make_shared<APMPixieLogger>()); },
      "internal.logger");
  // moduleNames reads a std::map, so the names come back sorted, not in registration order.
  EXPECT_THAT(editing.moduleNames(),
              ElementsAre("internal.appMetadata", "internal.logger", "internal.remoteConfig"));

  auto store =
      std::dynamic_pointer_cast<APMPKeyValueStore>(editing.makeModule("internal.remoteConfig"));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->functionName(), "internal.remoteConfig");
  EXPECT_EQ(store->getValue("known"), "42");
  EXPECT_EQ(store->getValue("unknown"), std::nullopt);
  auto provider =
      std::dynamic_pointer_cast<APMPObjectProvider>(editing.makeModule("internal.appMetadata"));
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->object().asDictionary()->at("platform"), platform::Value("ios"));
  auto logger = std::dynamic_pointer_cast<APMPMessageLogger>(editing.makeModule("internal.logger"));
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->functionName(), "internal.logger");
  // An unregistered name gives null rather than a module.
  EXPECT_EQ(editing.makeModule("internal.platform"), nullptr);
}

// Fails every load with code 12, so a test can tell that init() used the installed factory instead
// of the placeholder.
class RecordingEditing : public APMPPlaceholderEventEditing {
 public:
  bool loadProgram(const APMPBProgram&, platform::Error* error) override {
    if (error) *error = platform::Error("rules", 12);
    return false;
  }
};

TEST_F(EventEditingTest, AnInstalledFactoryReplacesThePlaceholderUntilRemoved) {
  APMPEventEditing::setFactory([] { return std::make_shared<RecordingEditing>(); });
  platform::Error error;
  EXPECT_FALSE(APMPEventEditing::init()->loadProgram(APMPBProgram(), &error));
  EXPECT_EQ(error.code(), 12);
  // After removal, init() returns the placeholder again, and its load succeeds even with a null
  // error pointer.
  APMPEventEditing::setFactory(nullptr);
  EXPECT_TRUE(APMPEventEditing::init()->loadProgram(APMPBProgram(), nullptr));
}

}  // namespace
