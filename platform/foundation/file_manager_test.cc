/*
 * Tests FileManager against a real temporary folder. A fixture builds a "vault" working folder and
 * an "outside" folder holding one file that links from the vault point at; expectOutsideUntouched
 * checks that this file was never read through, changed or removed. The tests cover listing with
 * each option, error codes and messages, attributes and dates, folder creation, copying and moving
 * without overwriting, moving across file systems, removal that never follows links, the
 * validation of names from outside, and the backup attribute.
 */
#include "platform/foundation/file_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Builds a WallTime from whole seconds since the epoch plus nanoseconds, e.g. at(1'600'000'000,
// 123'456'789).
WallTime at(int64_t seconds, int64_t nanos = 0) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds) +
                                                                 std::chrono::nanoseconds(nanos)));
}

// A temp folder holding a "vault" folder to work in and an "outside" folder with a file that
// links from the vault point at; the outside file must never be read through, changed or removed.
class FileManagerTest : public ::testing::Test {
 protected:
  // Every test starts with vault and outside under a fresh temporary folder, outside holding only
  // secret.txt.
  void SetUp() override {
    root_ = dir_.path();
    vault_ = root_ / "vault";
    outside_ = root_ / "outside";
    fs::create_directories(vault_);
    fs::create_directories(outside_);
    writeAll(outside_ / "secret.txt", "outside data");
  }
  void expectOutsideUntouched() {
    EXPECT_EQ(readAll(outside_ / "secret.txt"), "outside data");
    // Exactly one entry: no copy, move or link ever added anything to outside.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  }

  testing_support::TempDir dir_{"file_manager_test"};
  fs::path root_, vault_, outside_;
};

TEST_F(FileManagerTest, ListsWithOptionsAndNeverFollowsLinksOutOfTheFolder) {
  writeAll(vault_ / "b.txt", "b");
  writeAll(vault_ / "a.txt", "a");
  writeAll(vault_ / ".hidden", "h");
  fs::create_directory(vault_ / "sub");
  writeAll(vault_ / "sub" / "inner.txt", "i");
  writeAll(vault_ / "sub" / ".h2", "h");
  fs::create_directory(vault_ / ".cache");
  writeAll(vault_ / ".cache" / "c", "c");
  fs::create_directory_symlink(outside_, vault_ / "out");
  fs::create_symlink(outside_ / "secret.txt", vault_ / "outfile");

  // The plain listing includes hidden entries and both links, sorted by bytes, where '.' comes
  // before letters.
  const fs::path v = vault_;
  EXPECT_THAT(FileManager::contentsOfDirectory(v).value(),
              ElementsAre(v / ".cache", v / ".hidden", v / "a.txt", v / "b.txt", v / "out",
                          v / "outfile", v / "sub"));
  ListOptions skip_hidden;
  skip_hidden.skip_hidden_files = true;
  EXPECT_THAT(FileManager::contentsOfDirectory(v, skip_hidden).value(),
              ElementsAre(v / "a.txt", v / "b.txt", v / "out", v / "outfile", v / "sub"));
  // Recursive with hidden names skipped: sub is entered, .cache is not, and the link out is listed
  // but not entered, so nothing of outside appears.
  ListOptions recursive = skip_hidden;
  recursive.recursive = true;
  EXPECT_THAT(FileManager::contentsOfDirectory(v, recursive).value(),
              ElementsAre(v / "a.txt", v / "b.txt", v / "out", v / "outfile", v / "sub",
                          v / "sub" / "inner.txt"));
  recursive.skip_hidden_files = false;
  // Each folder comes right before its contents, e.g. .cache then .cache/c, before .hidden.
  EXPECT_THAT(
      FileManager::contentsOfDirectory(v, recursive).value(),
      ElementsAre(v / ".cache", v / ".cache" / "c", v / ".hidden", v / "a.txt", v / "b.txt",
                  v / "out", v / "outfile", v / "sub", v / "sub" / ".h2", v / "sub" / "inner.txt"));

  // The links are described as links, not as what they point at.
  const FileAttributes out = FileManager::attributesOfItem(v / "out").value();
  EXPECT_EQ(out.type, FileType::kSymbolicLink);
  EXPECT_FALSE(out.isDirectory());
  EXPECT_FALSE(FileManager::isDirectory(v / "out"));
  const FileAttributes outfile = FileManager::attributesOfItem(v / "outfile").value();
  EXPECT_EQ(outfile.type, FileType::kSymbolicLink);
  // A link's size is the length of its target text, here the path of secret.txt, not the 12 bytes
  // of the file.
  EXPECT_EQ(outfile.size, (outside_ / "secret.txt").string().size());
  expectOutsideUntouched();
}

TEST_F(FileManagerTest, ReportsListingErrors) {
  absl::StatusOr<std::vector<fs::path>> missing =
      FileManager::contentsOfDirectory(vault_ / "missing");
  // ENOENT becomes NotFound, and the message names the path.
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(missing.status().message(), HasSubstr((vault_ / "missing").string()));
  writeAll(vault_ / "file", "x");
  // Listing a regular file fails instead of returning it.
  EXPECT_FALSE(FileManager::contentsOfDirectory(vault_ / "file").ok());
  // The failed listings changed nothing: the vault holds only the file written above.
  EXPECT_TRUE(FileManager::contentsOfDirectory(vault_).value().size() == 1);
}

TEST_F(FileManagerTest, ReadsAndSetsAttributes) {
  writeAll(vault_ / "ten", "0123456789");
  ::chmod((vault_ / "ten").c_str(), 0640);
  ASSERT_TRUE(
      FileManager::setModificationDate(vault_ / "ten", at(1'600'000'000, 123'456'789)).ok());
  const FileAttributes file = FileManager::attributesOfItem(vault_ / "ten").value();
  EXPECT_EQ(file.type, FileType::kRegular);
  EXPECT_EQ(file.size, 10u);
  // The test expects the nanoseconds to read back unchanged.
  EXPECT_EQ(file.modification_date, at(1'600'000'000, 123'456'789));
  EXPECT_EQ(file.permissions, static_cast<fs::perms>(0640));
  // Only checked where the file system records a birth time.
  if (file.creation_date) {
    EXPECT_GT(*file.creation_date, at(1'600'000'000));  // the file was made just now
  }

  EXPECT_TRUE(FileManager::attributesOfItem(vault_).value().isDirectory());
  absl::StatusOr<FileAttributes> missing = FileManager::attributesOfItem(vault_ / "none");
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(missing.status().message(), HasSubstr("cannot read the attributes of"));
  EXPECT_EQ(FileManager::setModificationDate(vault_ / "none", at(1)).code(),
            absl::StatusCode::kNotFound);

  // A link gets its own date; its target keeps its own.
  fs::create_symlink(outside_ / "secret.txt", vault_ / "link");
  // The target's date is read before the link is stamped so the two can be compared afterwards.
  const WallTime before = FileManager::attributesOfItem(outside_ / "secret.txt")->modification_date;
  ASSERT_TRUE(FileManager::setModificationDate(vault_ / "link", at(1'000'000'000)).ok());
  EXPECT_EQ(FileManager::attributesOfItem(vault_ / "link")->modification_date, at(1'000'000'000));
  EXPECT_EQ(FileManager::attributesOfItem(outside_ / "secret.txt")->modification_date, before);
}

TEST_F(FileManagerTest, CreatesFolders) {
  // Without intermediates a missing parent gives NotFound.
  EXPECT_EQ(FileManager::createDirectory(vault_ / "a" / "b", false).code(),
            absl::StatusCode::kNotFound);
  ASSERT_TRUE(FileManager::createDirectory(vault_ / "a" / "b", true).ok());
  EXPECT_TRUE(FileManager::isDirectory(vault_ / "a" / "b"));
  // Creating an existing folder again with intermediates succeeds.
  EXPECT_TRUE(FileManager::createDirectory(vault_ / "a" / "b", true).ok());
  EXPECT_EQ(FileManager::createDirectory(vault_ / "a", false).code(),
            absl::StatusCode::kAlreadyExists);
  ASSERT_TRUE(FileManager::createDirectory(vault_ / "c", false, fs::perms::owner_all).ok());
  // owner_all reads back unchanged because createDirectory sets the mode again after mkdir applied
  // the umask.
  EXPECT_EQ(FileManager::attributesOfItem(vault_ / "c")->permissions, fs::perms::owner_all);
}

TEST_F(FileManagerTest, CopiesFilesWithoutEverOverwriting) {
  const fs::path picked = outside_ / "photo.jpg";
  writeAll(picked, "jpeg bytes");
  ::chmod(picked.c_str(), 0640);
  ASSERT_TRUE(FileManager::setModificationDate(picked, at(1'500'000'000)).ok());

  ASSERT_TRUE(FileManager::copyItem(picked, vault_ / "photo.jpg").ok());
  EXPECT_EQ(readAll(vault_ / "photo.jpg"), "jpeg bytes");
  EXPECT_EQ(readAll(picked), "jpeg bytes");
  const FileAttributes copy = FileManager::attributesOfItem(vault_ / "photo.jpg").value();
  EXPECT_EQ(copy.modification_date, at(1'500'000'000));
  EXPECT_EQ(copy.permissions, static_cast<fs::perms>(0640));

  // An existing destination is left exactly as it was.
  writeAll(picked, "new bytes");
  // The source changed, but the copy is refused and the destination keeps its old bytes.
  absl::Status again = FileManager::copyItem(picked, vault_ / "photo.jpg");
  EXPECT_EQ(again.code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(readAll(vault_ / "photo.jpg"), "jpeg bytes");

  // So is a link at the destination: nothing is written through it.
  fs::create_symlink(outside_ / "secret.txt", vault_ / "trap.txt");
  // The destination is a link to secret.txt; the copy must not write through it, which
  // expectOutsideUntouched confirms at the end.
  EXPECT_EQ(FileManager::copyItem(picked, vault_ / "trap.txt").code(),
            absl::StatusCode::kAlreadyExists);
  fs::create_symlink(outside_ / "not-there", vault_ / "dangling");
  EXPECT_EQ(FileManager::copyItem(picked, vault_ / "dangling").code(),
            absl::StatusCode::kAlreadyExists);
  // A dangling link as destination is refused too, and its target is not created.
  EXPECT_FALSE(FileManager::itemExists(outside_ / "not-there"));

  EXPECT_EQ(FileManager::copyItem(outside_ / "missing", vault_ / "m").code(),
            absl::StatusCode::kNotFound);
  // A missing source leaves no destination behind.
  EXPECT_FALSE(FileManager::itemExists(vault_ / "m"));
  // photo.jpg is removed so outside again holds only secret.txt for the final check.
  ASSERT_TRUE(fs::remove(picked));
  expectOutsideUntouched();
}

TEST_F(FileManagerTest, CopiesWhatALinkGivenAsSourceNames) {
  fs::create_symlink(outside_ / "secret.txt", root_ / "picked-link");
  // The top-level source is followed, so the copy is a regular file with the target's bytes.
  ASSERT_TRUE(FileManager::copyItem(root_ / "picked-link", vault_ / "copy.txt").ok());
  EXPECT_EQ(FileManager::attributesOfItem(vault_ / "copy.txt")->type, FileType::kRegular);
  EXPECT_EQ(readAll(vault_ / "copy.txt"), "outside data");
}

TEST_F(FileManagerTest, CopiesFoldersKeepingInnerLinksAsLinks) {
  const fs::path source = root_ / "album";
  fs::create_directories(source / "nested");
  writeAll(source / "one.jpg", "1");
  writeAll(source / "nested" / "two.jpg", "22");
  fs::create_symlink(outside_ / "secret.txt", source / "link");
  fs::create_directory_symlink(outside_, source / "dirlink");

  ASSERT_TRUE(FileManager::copyItem(source, vault_ / "album").ok());
  EXPECT_EQ(readAll(vault_ / "album" / "one.jpg"), "1");
  EXPECT_EQ(readAll(vault_ / "album" / "nested" / "two.jpg"), "22");
  // Inner links are recreated pointing at the same target, not copied as files.
  EXPECT_EQ(fs::read_symlink(vault_ / "album" / "link"), outside_ / "secret.txt");
  EXPECT_EQ(FileManager::attributesOfItem(vault_ / "album" / "dirlink")->type,
            FileType::kSymbolicLink);
  expectOutsideUntouched();

  // A failure midway (a FIFO cannot be copied) leaves nothing behind.
  ASSERT_EQ(::mkfifo((source / "nested" / "pipe").c_str(), 0600), 0);
  absl::Status failed = FileManager::copyItem(source, vault_ / "album2");
  EXPECT_EQ(failed.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(failed.message(), HasSubstr("not a file, folder or link"));
  // The cleanup removed the whole partial album2.
  EXPECT_FALSE(FileManager::itemExists(vault_ / "album2"));
}

TEST_F(FileManagerTest, MovesWithoutOverwriting) {
  writeAll(vault_ / "a", "A");
  writeAll(vault_ / "b", "B");
  // An existing destination is refused and both files keep their bytes.
  EXPECT_EQ(FileManager::moveItem(vault_ / "a", vault_ / "b").code(),
            absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(readAll(vault_ / "a"), "A");
  EXPECT_EQ(readAll(vault_ / "b"), "B");

  ASSERT_TRUE(FileManager::moveItem(vault_ / "a", vault_ / "c").ok());
  EXPECT_FALSE(FileManager::itemExists(vault_ / "a"));
  EXPECT_EQ(readAll(vault_ / "c"), "A");

  fs::create_symlink(outside_ / "secret.txt", vault_ / "link");
  // A link is renamed as a link, keeping its target.
  ASSERT_TRUE(FileManager::moveItem(vault_ / "link", vault_ / "link2").ok());
  EXPECT_EQ(fs::read_symlink(vault_ / "link2"), outside_ / "secret.txt");
  // A missing source gives NotFound from the rename's ENOENT.
  EXPECT_EQ(FileManager::moveItem(vault_ / "none", vault_ / "x").code(),
            absl::StatusCode::kNotFound);
  expectOutsideUntouched();
}

TEST_F(FileManagerTest, MovesAcrossFileSystems) {
  // Another file system than the temp folder's: /dev/shm, or (when the temp folder is on a memory
  // file system itself, as the test command puts it) the folder the test runs in, or /var/tmp.
  struct stat here {};
  ASSERT_EQ(::stat(root_.c_str(), &here), 0);
  std::optional<fs::path> elsewhere;
  // The first writable candidate on another device (a different st_dev) is used; without one the
  // test is skipped rather than failed.
  for (const fs::path& candidate :
       {fs::path("/dev/shm"), fs::current_path(), fs::path("/var/tmp")}) {
    struct stat there {};
    if (::stat(candidate.c_str(), &there) == 0 && there.st_dev != here.st_dev &&
        ::access(candidate.c_str(), W_OK) == 0) {
      elsewhere = candidate;
      break;
    }
  }
  if (!elsewhere) GTEST_SKIP() << "needs a writable folder on another file system";
  // mkdtemp replaces the XXXXXX in place with a unique suffix, giving a fresh folder on the other
  // file system.
  std::string pattern = (*elsewhere / "file_manager_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path other = pattern;
  fs::create_directories(vault_ / "folder" / "sub");
  writeAll(vault_ / "folder" / "sub" / "f", "data");
  ASSERT_TRUE(
      FileManager::setModificationDate(vault_ / "folder" / "sub" / "f", at(1'400'000'000)).ok());

  // The rename fails with EXDEV here, so moveItem copies the tree and then removes the source.
  absl::Status moved = FileManager::moveItem(vault_ / "folder", other / "folder");
  EXPECT_TRUE(moved.ok()) << moved;
  EXPECT_FALSE(FileManager::itemExists(vault_ / "folder"));
  EXPECT_EQ(readAll(other / "folder" / "sub" / "f"), "data");
  // The date of a file deep in the tree survives the copy-based move.
  EXPECT_EQ(FileManager::attributesOfItem(other / "folder" / "sub" / "f")->modification_date,
            at(1'400'000'000));
  std::error_code ec;
  // This folder lies outside the fixture's temporary folder, so it is removed here.
  fs::remove_all(other, ec);
}

TEST_F(FileManagerTest, RemovesItemsButNeverWhatLinksPointAt) {
  fs::create_directories(vault_ / "folder" / "sub");
  writeAll(vault_ / "folder" / "sub" / "f", "x");
  fs::create_directory_symlink(outside_, vault_ / "folder" / "out");
  fs::create_symlink(outside_ / "secret.txt", vault_ / "link");

  // Removing a link removes only the link.
  ASSERT_TRUE(FileManager::removeItem(vault_ / "link").ok());
  EXPECT_FALSE(FileManager::itemExists(vault_ / "link"));
  // folder holds a link to outside; removal deletes the link, not what is in outside.
  ASSERT_TRUE(FileManager::removeItem(vault_ / "folder").ok());
  EXPECT_FALSE(FileManager::itemExists(vault_ / "folder"));
  expectOutsideUntouched();

  // A second removal finds nothing and reports NotFound.
  absl::Status missing = FileManager::removeItem(vault_ / "folder");
  EXPECT_EQ(missing.code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(missing.message(), HasSubstr("cannot remove"));
}

TEST(FileNameTest, JoinsOnlySingleNamesThatStayInTheFolder) {
  const fs::path folder = "/vault/Documents";
  std::string han;  // 85 characters of 3 bytes: 255 bytes, the longest name
  for (int i = 0; i < 85; ++i) han += "\xE6\x97\xA5";
  // Names that look risky but stay one entry: "...", "a..b", "-rf", a leading dot, non-ASCII
  // bytes, and 255 bytes in one- or three-byte characters.
  for (const std::string& name :
       std::vector<std::string>{"a.txt", "my file.pdf", ".hidden", "\xC3\xBCn\xC3\xAF.txt", "...",
                                "a..b", "-rf", std::string(255, 'a'), han}) {
    SCOPED_TRACE(name);
    absl::StatusOr<fs::path> path = FileManager::childPath(folder, name);
    ASSERT_TRUE(path.ok()) << path.status();
    EXPECT_EQ(*path, folder / name);
    // The parent check proves the name added exactly one component to folder.
    EXPECT_EQ(path->parent_path(), folder);
  }
  struct Bad {
    std::string name;
    std::string reason;
  };
  // Each expected reason shows which check caught the name; "/etc/passwd" and "a/" are caught by
  // the '/' check.
  for (const Bad& bad : std::vector<Bad>{{"", "empty"},
                                         {".", "names a folder"},
                                         {"..", "names a folder"},
                                         {"../x", "'/'"},
                                         {"a/b", "'/'"},
                                         {"/etc/passwd", "'/'"},
                                         {"a/", "'/'"},
                                         {std::string("a\0b", 3), "NUL"},
                                         {std::string(256, 'a'), "255 bytes"},
                                         {han + "a", "it is longer than 255 bytes"}}) {
    SCOPED_TRACE(bad.name);
    absl::StatusOr<fs::path> path = FileManager::childPath(folder, bad.name);
    EXPECT_EQ(path.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(path.status().message(), HasSubstr(bad.reason));
  }
}

TEST(FileManagerBackupTest, ExcludedFromBackupIsAnAttributeOfTheItem) {
  testing_support::TempDir dir("file_manager_backup");
  const fs::path file = dir / "store.plist";
  { std::ofstream(file) << "x"; }
  // A new file carries no attribute and reads as included.
  EXPECT_FALSE(FileManager::isExcludedFromBackup(file));
  ASSERT_TRUE(FileManager::setExcludedFromBackup(file, true).ok());
  EXPECT_TRUE(FileManager::isExcludedFromBackup(file));
  ASSERT_TRUE(FileManager::setExcludedFromBackup(file, false).ok());
  EXPECT_FALSE(FileManager::isExcludedFromBackup(file));
  // Removing an absent attribute succeeds too.
  EXPECT_TRUE(FileManager::setExcludedFromBackup(file, false).ok());  // already included
  // The attribute cannot be set on a missing file: ENOENT gives NotFound.
  EXPECT_EQ(FileManager::setExcludedFromBackup(dir / "missing", true).code(),
            absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace platform
