#include "tools/layering/layering.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace layering {
namespace {

using ::testing::UnorderedElementsAre;

std::vector<std::string> describe(const std::vector<Violation>& violations) {
  std::vector<std::string> out;
  for (const Violation& v : violations) {
    out.push_back(v.file + ":" + std::to_string(v.line) + ": " + v.message);
  }
  return out;
}

TEST(LayeringTest, WholeTreeFollowsTheLayerTable) {
  size_t files = 0;
  std::vector<Violation> violations = checkIncludes(VELLUM_SOURCE_DIR, layerTable(), &files);
  EXPECT_GT(files, 300u);
  EXPECT_THAT(describe(violations), ::testing::IsEmpty());
}

// A small tree with a table of its own: "high" sits on "low", and "testing" on "low"; of
// "elsewhere" only a sub-folder that the tree does not have is in the table.
// Every floor reaches only down: no folder may include one that may include it in turn, however
// far round (the message runtime sits below both the measurement messages and the membership
// messages, so neither reaches the other's floor through it).
TEST(LayeringTest, TheTableHasNoWayRound) {
  EXPECT_THAT(cycleOf(layerTable()), ::testing::IsEmpty());
}

TEST(LayeringTest, AWayRoundIsFoundThroughEveryKindOfEntry) {
  struct Case {
    const char* name;
    std::vector<FolderRule> table;
    std::vector<std::string> cycle;
  };
  const std::vector<Case> cases = {
      {"no way round: a ladder", {{"a", {}}, {"b", {"a"}}, {"c", {"a", "b"}}}, {}},
      {"two rows that reach each other", {{"a", {"b"}}, {"b", {"a"}}}, {"a", "b", "a"}},
      {"round three rows", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}, {"a", "b", "c", "a"}},
      // An entry reaches the rows under its folder: a sub-folder that reaches back up to a row that
      // includes its parent.
      {"through a parent's entry",
       {{"low", {"high"}}, {"high", {}}, {"high/fuzz", {"low"}}},
       {"low", "high/fuzz", "low"}},
      // A row's own sub-folder is not a way round unless the sub-folder's row reaches back.
      {"a parent over its sub-folder", {{"high", {"high/fuzz"}}, {"high/fuzz", {}}}, {}},
      {"a way round away from the first row",
       {{"top", {"mid"}}, {"mid", {"low"}}, {"low", {"mid"}}},
       {"mid", "low", "mid"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cycleOf(c.table), c.cycle) << c.name;
  }
}

TEST(LayeringTest, FixtureTreeReportsEveryIncludeAgainstTheLayers) {
  const std::vector<FolderRule> table = {
      {"low", {}}, {"high", {"low"}}, {"testing", {"low"}}, {"elsewhere/known", {}}};
  size_t files = 0;
  std::vector<Violation> violations = checkIncludes(VELLUM_LAYERING_FIXTURE_DIR, table, &files);
  EXPECT_EQ(files, 9u);
  EXPECT_THAT(describe(violations),
              UnorderedElementsAre(
                  // The deliberate upward include.
                  "low/reaches_up.cc:2: low may not include high (high/user.h)",
                  // Test support is for tests only.
                  "low/uses_testing.cc:2: low may not include testing (testing/helper.h)",
                  // Folders outside the table: a source in one, and a header included from one.
                  "elsewhere/orphan.cc:0: its folder is not in the layer table",
                  "high/user.cc:3: elsewhere/orphan.h: its folder is not in the layer table"));
}

TEST(LayeringTest, FolderIsTheLongestRowOnWholePathComponents) {
  const std::vector<FolderRule> table = {{"measurement", {}}, {"measurement/core", {}}};
  EXPECT_EQ(folderOf(table, "measurement/core/controller.h"), "measurement/core");
  EXPECT_EQ(folderOf(table, "measurement/core/testing/helper.h"), "measurement/core");
  EXPECT_EQ(folderOf(table, "measurement/corelib/a.h"), "measurement");
  EXPECT_EQ(folderOf(table, "measurementx/a.h"), "");
}

TEST(LayeringTest, TableRowsAreUniqueAndAllowOnlyKnownFolders) {
  const auto& table = layerTable();
  for (size_t i = 0; i < table.size(); ++i) {
    for (size_t j = i + 1; j < table.size(); ++j) {
      EXPECT_NE(table[i].folder, table[j].folder);
    }
    for (const std::string& below : table[i].mayInclude) {
      bool known = false;
      for (const FolderRule& rule : table) {
        known |= rule.folder == below || rule.folder.starts_with(below + "/");
      }
      EXPECT_TRUE(known) << table[i].folder << " allows " << below << ", which no row names";
      EXPECT_NE(below, table[i].folder);
    }
  }
}

}  // namespace
}  // namespace layering
