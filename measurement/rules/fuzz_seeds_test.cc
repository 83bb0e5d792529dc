// The fuzzer's seed programs run in the ordinary suite too: each loads, and three events go
// through it without an error other than the run budgets.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "measurement/rules/rules_event_editing.h"

namespace {

TEST(FuzzSeedsTest, SeedProgramsLoadAndHandleEvents) {
  size_t seeds = 0;
  size_t edited = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(VELLUM_RULES_SOURCE_DIR) / "fuzz" / "corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::optional<APMPBProgram> program =
        APMPBProgram::initWithBuffer(bytes.str(), measurement_messages::kDecodeLimitsForOwnBytes);
    ASSERT_TRUE(program.has_value()) << entry.path();
    ++seeds;
    // The budgets alone: the fuse on processor time would make what stops a seed depend on the
    // build and the machine.
    APMPRuntimeLimits limits;
    limits.cpu = platform::Duration::zero();
    APMPRulesEventEditing editing(limits);
    editing.setModuleCreator(
        [] {
          return std::make_shared<APMPKeyValueStore>(
              "internal.remoteConfig",
              [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
        },
        "internal.remoteConfig");
    struct Quiet : APMPLoggerDelegate {
      void logWithLevel(int64_t, std::string_view, const std::vector<std::string>&, bool,
                        bool) override {}
    };
    editing.setModuleCreator(
        [] { return std::make_shared<APMPMessageLogger>(std::make_shared<Quiet>()); },
        "internal.logger");
    platform::Error error;
    if (!editing.loadProgram(*program, &error)) {
      // Only the budgets may stop a seed (the endless ones are there on purpose).
      EXPECT_TRUE(error.code() == kAPMPErrorInstructionLimit ||
                  error.code() == kAPMPErrorResourceLimit)
          << entry.path() << " " << error.description();
      continue;
    }
    for (int i = 0; i < 3; ++i) {
      APMPEvent event("purchase", 1000 + i,
                      {{"count", platform::Value(int64_t{3})}, {"value", platform::Value(2.5)}});
      if (editing.handleEvent(event, &error)) ++edited;
      EXPECT_FALSE(error.code() != 0 && error.code() != kAPMPErrorInstructionLimit &&
                   error.code() != kAPMPErrorResourceLimit)
          << entry.path() << " " << error.description();
    }
  }
  EXPECT_GE(seeds, 5u);
  EXPECT_GE(edited, 3u);  // the first seed edits and creates
}

}  // namespace
