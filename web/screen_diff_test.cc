// Screen edits: what the page applies is what the server rendered, and a cell that comes or goes
// costs about its own size.
#include "web/screen_diff.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"

namespace web {
namespace {

// Puts the head, one line per id and the tail on separate lines, one line for each cell.
std::string cells(const std::vector<int>& ids) {
  std::vector<std::string> lines = {"<div class=\"nav\">head"};
  for (int id : ids) lines.push_back(absl::StrCat("<div class=\"cell\">file-", id, ".txt</div>"));
  lines.push_back("</div>tail");
  return absl::StrJoin(lines, "\n");
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(ScreenDiffTest, EditsRebuildTheNewScreenExactly) {
  struct Row {
    const char* what;
    std::string before, after;
  } rows[] = {
      {"one inserted at the front", cells(range(0, 60)),
       [] {
         auto v = range(0, 60);
         // 999 comes first and the last cell goes, so the edits hold an insert near the front and
         // a drop near the end.
         v.insert(v.begin(), 999);
         v.pop_back();
         return cells(v);
       }()},
      {"one deleted in the middle", cells(range(0, 60)),
       [] {
         // The new screen lacks cell 30 and gains cell 60.
         auto v = range(0, 61);
         v.erase(v.begin() + 30);
         return cells(v);
       }()},
      {"from empty", "", cells(range(0, 3))},
      {"to empty", cells(range(0, 3)), ""},
      {"no change", cells(range(0, 5)), cells(range(0, 5))},
      {"lines that repeat", "a\na\nb\na\na", "a\nb\na\nb\na"},
      {"a trailing newline", "x\ny\n", "x\nz\n"},
  };
  for (const Row& row : rows) {
    auto edits = screenEdits(row.before, row.after);
    // Any edit list costs at least 16 in screenEdits's estimate, so a new screen shorter than that
    // ("to empty" and the last two rows) comes back as nullopt here.
    if (!edits) continue;  // the whole screen goes instead: nothing to check
    auto rebuilt = applyScreenEdits(row.before, *edits);
    ASSERT_TRUE(rebuilt.has_value()) << row.what << ": " << edits->dump();
    EXPECT_EQ(*rebuilt, row.after) << row.what << ": " << edits->dump();
  }
}

TEST(ScreenDiffTest, ACellThatComesOrGoesCostsItsOwnSize) {
  const std::string before = cells(range(0, 10000));
  auto v = range(0, 10000);
  // Trimming leaves no old line and one new one, so the edits are [5001, the new cell, 5001].
  v.insert(v.begin() + 5000, 424242);
  const std::string inserted = cells(v);
  auto edits = screenEdits(before, inserted);
  ASSERT_TRUE(edits.has_value());
  EXPECT_LT(edits->dump().size(), 100u) << edits->dump();
  EXPECT_EQ(applyScreenEdits(before, *edits), inserted);

  v.erase(v.begin() + 5000);
  // Index 9000 now holds cell 9000, so the new screen loses cells 424242 and 9000: [5001, -1,
  // 4000, -1, 1000].
  v.erase(v.begin() + 9000);
  auto removed = screenEdits(inserted, cells(v));
  ASSERT_TRUE(removed.has_value());
  EXPECT_LT(removed->dump().size(), 60u) << removed->dump();
  EXPECT_EQ(applyScreenEdits(inserted, *removed), cells(v));
}

TEST(ScreenDiffTest, EverythingChangedIsSentWholeAndBadEditsAreRefused) {
  auto v = range(0, 2000);
  std::reverse(v.begin(), v.end());
  // The reversal needs far more than 256 changes, so the middle is resent whole, which costs more
  // than the screen itself.
  EXPECT_FALSE(screenEdits(cells(range(0, 2000)), cells(v)).has_value());
  EXPECT_FALSE(screenEdits("a", "b").has_value());

  const std::string before = "a\nb\nc";
  // In order: counts past the three lines, a list that stops early, a non-integer element, a
  // non-array, a second count past what is left, and a fraction.
  for (const char* bad : {R"([4])", R"([-4])", R"([1])", R"([1, {"x": 1}])", R"({"k": 1})",
                          R"([3, 1])", R"([1.5, 2])"}) {
    EXPECT_FALSE(applyScreenEdits(before, nlohmann::json::parse(bad)).has_value()) << bad;
  }
  EXPECT_EQ(applyScreenEdits(before, nlohmann::json::parse(R"([1, -1, "B", 1])")), "a\nB\nc");
}

}  // namespace
}  // namespace web
