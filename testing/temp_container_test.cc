/*
 * Tests TempDir and TempContainer. TempDir must give unique private folders, remove them even when
 * a test has locked them, and hand them over on a move. TempContainer must point the container's
 * root at a fresh folder and create its subfolders with mode 0700. When it goes, it must restore
 * the root, whether that root was an override or came from the environment, and it must do so in
 * order when containers are nested. The fixture runs the test body inside a container.
 */
#include "testing/temp_container.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "gtest/gtest.h"
#include "platform/foundation/container.h"
#include "testing/temp_dir.h"

namespace testing_support {
namespace {
namespace fs = std::filesystem;

// Keeps only the permission and special bits; a failed stat is reported and yields 0 from the
// zeroed struct.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void writeText(const fs::path& path, const char* text) { std::ofstream(path) << text; }

TEST(TempDirTest, IsPrivateFreshAndRemovedWithReadOnlyContents) {
  fs::path kept;
  {
    TempDir dir;
    TempDir other;
    kept = dir.path();
    EXPECT_NE(dir.path(), other.path());
    ASSERT_TRUE(fs::is_directory(dir.path()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(modeOf(dir.path()), 0700u);

    // A test of permission errors leaves a locked folder behind; it must still go.
    fs::create_directories(dir / "locked" / "inner");
    writeText(dir / "locked" / "inner" / "file", "x");
    // Readable and searchable but not writable, so the file inside cannot be unlinked until its
    // rights change.
    fs::permissions(dir / "locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
    // No rights at all, so removal cannot even list it until the owner's rights are put back from
    // the top down.
    fs::permissions(dir / "locked", fs::perms::none);
  }
  // kept outlives the TempDir, so it can show the whole tree is gone.
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, MoveHandsOverTheFolder) {
  TempDir source("moved");
  fs::path path = source.path();
  // An optional lets the target be dropped at a chosen point, the reset below.
  std::optional<TempDir> target(std::move(source));
  // The moved-from TempDir holds an empty path.
  EXPECT_TRUE(source.path().empty());
  EXPECT_EQ(target->path(), path);
  { TempDir gone = std::move(source); }  // an empty TempDir removes nothing
  // Dropping an empty TempDir left the handed-over folder in place.
  EXPECT_TRUE(fs::is_directory(path));
  target.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempContainerScopeTest, PointsTheContainerAtAPrivateFolderAndRestoresTheRoot) {
  struct Case {
    const char* name;
    std::optional<fs::path> override_before;
  };
  // One case starts with no override, the other with an override to a folder that does not exist;
  // the restore must not need the old root to exist.
  const Case cases[] = {
      {"root from the environment", std::nullopt},
      {"root set by an earlier override", fs::path("/nonexistent/earlier-root")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty path clears the override, so the first case's root comes from the environment.
    platform::Container::setRoot(c.override_before.value_or(fs::path()));
    const fs::path before = platform::Container::root();
    fs::path root;
    {
      TempContainer container;
      root = container.root();
      EXPECT_EQ(platform::Container::root(), root);
      EXPECT_EQ(modeOf(root), 0700u);
      for (const fs::path& dir :
           {platform::Container::documents(), platform::Container::applicationSupport(),
            platform::Container::preferences(), platform::Container::caches(),
            platform::Container::tmp()}) {
        // rfind from position 0 returning 0 means the folder's path starts with the container's
        // root.
        EXPECT_EQ(dir.string().rfind(root.string(), 0), 0u) << dir;
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
      }
      {
        TempContainer nested;
        EXPECT_EQ(platform::Container::root(), nested.root());
        EXPECT_NE(nested.root(), root);
      }
      EXPECT_EQ(platform::Container::root(), root);
      // A file left in the container shows that removal takes the contents too.
      writeText(platform::Container::documents() / "left-over", "data");
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(platform::Container::root(), before);
  }
  // Clears the override so later tests see the environment's root.
  platform::Container::setRoot({});
}

class TempContainerFixtureTest : public TempContainerTest {};

// The fixture's container is made before the body runs, so the root already points at it.
TEST_F(TempContainerFixtureTest, RunsTheTestInsideTheContainer) {
  EXPECT_EQ(platform::Container::root(), containerRoot());
  EXPECT_TRUE(fs::is_directory(platform::Container::caches()));
}

}  // namespace
}  // namespace testing_support
