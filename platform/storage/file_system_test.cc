/*
 * Tests FileSystem inside temporary containers: where the storage folder lies, its mode and URL,
 * the refusal of links on the way to it, deletion limited to direct entries, and a shared instance
 * that follows whichever container is current. FileSystemTest creates the folder in SetUp, so
 * every TEST_F body starts with the folder present and private. Its write helper puts a small file
 * into the folder. The link and shared tests build their own containers because they need a
 * prepared layout or several containers in turn.
 */
#include "platform/storage/file_system.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/foundation/atomic_file.h"
#include "testing/temp_container.h"
#include "testing/temp_dir.h"

namespace platform::storage {
namespace {
namespace fs = std::filesystem;

// Only the permission bits are kept (07777 drops the file-type bits), so results compare directly
// with 0700 or 0755; if stat fails, the zeroed struct gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// files_ holds no path of its own, so each outputsPath() call resolves against the container that
// is current at that moment.
class FileSystemTest : public testing_support::TempContainerTest {
 protected:
  // ASSERT here stops the test before its body when the folder cannot be made.
  void SetUp() override { ASSERT_TRUE(files_.createDirectoriesIfNeeded().ok()); }

  fs::path write(const std::string& name) {
    fs::path path = files_.outputsPath() / name;
    // EXPECT rather than ASSERT, so the path is still returned and the test goes on to report
    // later checks.
    EXPECT_TRUE(platform::writeFileAtomically(path, "bytes").ok());
    return path;
  }

  FileSystem files_;
};

TEST_F(FileSystemTest, StorageFolderIsPrivateInsideTheContainer) {
  EXPECT_EQ(files_.outputsPath(), containerRoot() / "Library" / "Storage" / "Outputs");
  EXPECT_TRUE(fs::is_directory(files_.outputsPath()));
  EXPECT_EQ(modeOf(files_.outputsPath()), 0700u);
  EXPECT_EQ(modeOf(files_.outputsPath().parent_path()), 0700u);

  // fs::equivalent compares the folder the URL names, not its spelling, because outputsURL() uses
  // a canonical absolute spelling that may differ in form from outputsPath().
  absl::StatusOr<fs::path> url_path = files_.outputsURL().filePath();
  ASSERT_TRUE(url_path.ok());
  EXPECT_TRUE(files_.outputsURL().hasDirectoryPath());
  EXPECT_TRUE(fs::equivalent(*url_path, files_.outputsPath()));

  // Again, over a folder someone loosened: fine, and private again.
  fs::permissions(files_.outputsPath(), fs::perms(0755));
  // A file is put in before the second call to show that making the folder private again leaves
  // its entries in place.
  write("kept.jpg");
  ASSERT_TRUE(files_.createDirectoriesIfNeeded().ok());
  EXPECT_EQ(modeOf(files_.outputsPath()), 0700u);
  EXPECT_TRUE(fs::exists(files_.outputsPath() / "kept.jpg"));
}

// The storage folder is reached from the container without following links: a link at "Storage"
// or "Outputs" is refused, and the folder it points to keeps its files and its mode.
TEST(FileSystemLinkTest, ALinkOnTheWayToTheStorageFolderIsRefusedAndItsTargetKept) {
  // One round with the link at the folder itself and one with the link at its parent, each in a
  // fresh container and a fresh outside folder.
  for (const char* link : {"Library/Storage/Outputs", "Library/Storage"}) {
    testing_support::TempContainer container;
    testing_support::TempDir other;
    const fs::path elsewhere = other.path();
    fs::create_directories(elsewhere / "Outputs");
    ASSERT_TRUE(platform::writeFileAtomically(elsewhere / "Outputs" / "letter.txt", "kept").ok());
    fs::permissions(elsewhere / "Outputs", fs::perms(0755), fs::perm_options::replace);
    fs::create_directories((container.root() / link).parent_path());
    // For "Library/Storage/Outputs" the link points at elsewhere/Outputs. For "Library/Storage" it
    // points at elsewhere, so Storage/Outputs would still resolve to elsewhere/Outputs. Either
    // way, the same outside folder is at risk.
    fs::create_directory_symlink(
        std::string(link).ends_with("Outputs") ? elsewhere / "Outputs" : elsewhere,
        container.root() / link);

    FileSystem files;
    absl::Status status = files.createDirectoriesIfNeeded();
    // Besides the FailedPrecondition status, the outside folder must keep its 0755 mode and its
    // file: nothing was made private or removed through the link.
    EXPECT_TRUE(absl::IsFailedPrecondition(status)) << link << ": " << status;
    EXPECT_EQ(modeOf(elsewhere / "Outputs"), 0755u) << link;
    EXPECT_TRUE(fs::exists(elsewhere / "Outputs" / "letter.txt")) << link;
  }
}

TEST_F(FileSystemTest, DeletesEntriesOfTheFolder) {
  write("photo one.jpg");
  fs::create_directories(files_.outputsPath() / "album" / "inner");
  // The space in the name has to survive the trip from path to URL and back to path inside
  // deleteFile.
  URL file = files_.outputsURL().appendingPathComponent("photo one.jpg");
  // Marked as a directory, this URL ends in '/', which exercises the trailing-slash trimming
  // before the parent check.
  URL folder = files_.outputsURL().appendingPathComponent("album", /*is_directory=*/true);
  ASSERT_TRUE(files_.deleteFile(file).ok());
  ASSERT_TRUE(files_.deleteFile(folder).ok());
  EXPECT_TRUE(fs::is_empty(files_.outputsPath()));
  // Deleting the same URL again passes every check and reaches the removal, so the result is
  // NotFound rather than InvalidArgument.
  EXPECT_EQ(files_.deleteFile(file).code(), absl::StatusCode::kNotFound);
}

// The URL comes from the screen's list, but nothing outside the folder may ever be removed.
TEST_F(FileSystemTest, RefusesAnythingButADirectEntry) {
  write("keep.jpg");
  const fs::path outside = containerRoot() / "Library" / "outside.txt";
  ASSERT_TRUE(platform::writeFileAtomically(outside, "x").ok());
  const std::string base = files_.outputsURL().string();  // ends in '/'
  // For example, base + "../Outputs/keep.jpg" names a real entry, but its parent is spelled
  // ".../Outputs/../Outputs", which differs from the canonical folder, so it is refused.
  const std::string refused[] = {
      base,                            // the folder itself
      base + "..",                     // its parent
      base + "../outside.txt",         // a sibling
      base + "../Outputs/keep.jpg",    // in, but spelled through ".."
      base + "./keep.jpg",             // "." is not a name
      base + "nested/keep.jpg",        // not a direct entry
      "file://" + outside.string(),    // elsewhere
      "https://example.com/keep.jpg",  // not a file URL
  };
  for (const std::string& text : refused) {
    absl::StatusOr<URL> url = URL::parse(text);
    // Each text must parse, so that the InvalidArgument comes from deleteFile and not from URL
    // parsing.
    ASSERT_TRUE(url.ok()) << text;
    EXPECT_EQ(files_.deleteFile(*url).code(), absl::StatusCode::kInvalidArgument) << text;
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(files_.outputsPath() / "keep.jpg"));
}

// symlink_status is used below because fs::exists on the link itself would follow it to the
// target.
TEST_F(FileSystemTest, DeletingALinkLeavesItsTarget) {
  const fs::path target = containerRoot() / "Library" / "target.txt";
  ASSERT_TRUE(platform::writeFileAtomically(target, "x").ok());
  fs::create_symlink(target, files_.outputsPath() / "link");
  ASSERT_TRUE(files_.deleteFile(files_.outputsURL().appendingPathComponent("link")).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(files_.outputsPath() / "link")));
  EXPECT_TRUE(fs::exists(target));
}

// Both containers are alive at once; the test expects the newer one to be current, and the same
// shared instance to resolve to it.
TEST(FileSystemSharedTest, FollowsTheCurrentContainer) {
  testing_support::TempContainer first;
  fs::path a = FileSystem::shared()->outputsPath();
  testing_support::TempContainer second;
  EXPECT_NE(FileSystem::shared()->outputsPath(), a);
  EXPECT_EQ(FileSystem::shared()->outputsPath(), second.root() / "Library" / "Storage" / "Outputs");
}

}  // namespace
}  // namespace platform::storage
