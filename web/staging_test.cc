// The upload staging folder: private, emptied at start, and never a way to remove what lies
// elsewhere.
#include "web/staging.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace web {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file) { std::ofstream(file) << "kept"; }

TEST(StagingTest, ARootThatIsALinkIsRefusedAndItsTargetKept) {
  testing_support::TempDir dir;
  fs::create_directory(dir.path() / "precious");
  write(dir.path() / "precious" / "letter.txt");
  fs::create_directory(dir.path() / "tmp");
  fs::create_directory_symlink(dir.path() / "precious", dir.path() / "tmp" / "Uploads");

  auto area = StagingArea::open(dir.path() / "tmp" / "Uploads");
  EXPECT_TRUE(absl::IsFailedPrecondition(area.status())) << area.status();
  EXPECT_TRUE(fs::exists(dir.path() / "precious" / "letter.txt"));
  EXPECT_EQ(fs::status(dir.path() / "precious").permissions(),
            fs::status(dir.path() / "tmp").permissions())
      << "the target's mode is left alone";
}

TEST(StagingTest, EntriesAreRemovedWithoutFollowingLinks) {
  testing_support::TempDir dir;
  fs::create_directory(dir.path() / "precious");
  write(dir.path() / "precious" / "letter.txt");
  const fs::path root = dir.path() / "Uploads";
  fs::create_directory(root);
  fs::permissions(root, fs::perms(0755), fs::perm_options::replace);
  // What an earlier run left, and links to elsewhere at several depths.
  fs::create_directories(root / "batch-old" / "0");
  write(root / "batch-old" / "0" / "a.txt");
  fs::create_directory_symlink(dir.path() / "precious", root / "batch-old" / "1");
  fs::create_directory_symlink(dir.path() / "precious", root / "stray-link");

  auto area = StagingArea::open(root);
  ASSERT_TRUE(area.ok()) << area.status();
  EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(root)) << "emptied at start";
  EXPECT_TRUE(fs::exists(dir.path() / "precious" / "letter.txt"));

  auto batch = (*area)->newBatch();
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(fs::status(*batch).permissions(), fs::perms::owner_all);
  fs::create_directory(*batch / "0");
  write(*batch / "0" / "b.txt");
  fs::create_directory_symlink(dir.path() / "precious", *batch / "1");
  (*area)->remove(*batch);
  EXPECT_FALSE(fs::exists(fs::symlink_status(*batch)));
  EXPECT_TRUE(fs::exists(dir.path() / "precious" / "letter.txt"));

  // Only batches directly inside the root.
  (*area)->remove(dir.path() / "precious");
  (*area)->remove(root / ".." / "precious");
  EXPECT_TRUE(fs::exists(dir.path() / "precious" / "letter.txt"));
}

}  // namespace
}  // namespace web
