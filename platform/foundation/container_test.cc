// The container's root: where the app's data lives, that it is private, and that one process at a
// time has it.
#include "platform/foundation/container.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using testing_support::ScopedEnv;

fs::path passwdHome() {
  passwd* entry = ::getpwuid(::geteuid());
  return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path();
}

TEST(ContainerTest, TheRootComesFromTheEnvironmentAndNeverFromASharedFolder) {
  struct Case {
    std::optional<std::string> vellumHome, xdg, home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/data/vault", "/xdg", "/home/ada", "/data/vault"},
      {std::nullopt, "/xdg", "/home/ada", "/xdg/marrow-vellum"},
      {"", "", "/home/ada", "/home/ada/.local/share/marrow-vellum"},
      // Without HOME, the user's own home folder from the user database; never /tmp.
      {std::nullopt, std::nullopt, std::nullopt,
       passwdHome().empty() ? fs::path() : passwdHome() / ".local/share/marrow-vellum"},
  };
  Container::setRoot({});
  for (const Case& c : cases) {
    ScopedEnv a("MARROW_VELLUM_HOME", c.vellumHome);
    ScopedEnv b("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(Container::root(), c.expected);
    EXPECT_NE(Container::root().string().rfind("/tmp", 0), 0u);
  }
}

TEST(ContainerTest, FoldersAreMadeOnlyInAPrivateRoot) {
  testing_support::TempDir dir("container");
  const fs::path root = dir.path() / "vault";
  Container::setRoot(root);
  ASSERT_TRUE(Container::createFolders().ok());
  EXPECT_TRUE(fs::is_directory(Container::tmp()));

  // A root others may write to is refused, whoever made it.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  absl::Status shared = Container::createFolders();
  EXPECT_TRUE(absl::IsFailedPrecondition(shared)) << shared;
  EXPECT_NE(shared.message().find("is not private"), std::string::npos);

  // A root others may read or enter is closed (otherwise another user reads the password's hash
  // wherever a subfolder is loose).
  for (fs::perms loose : {fs::perms(0755), fs::perms(0750), fs::perms(0711), fs::perms(0704)}) {
    fs::permissions(root, loose, fs::perm_options::replace);
    EXPECT_TRUE(Container::createFolders().ok());
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all)
        << std::oct << static_cast<int>(loose);
  }

  // No home at all: nowhere to go.
  Container::setRoot({});
  {
    ScopedEnv a("MARROW_VELLUM_HOME", std::nullopt);
    ScopedEnv b("XDG_DATA_HOME", std::nullopt);
    ScopedEnv h("HOME", std::nullopt);
    if (passwdHome().empty()) {
      EXPECT_TRUE(absl::IsFailedPrecondition(Container::createFolders()));
    }
  }
}

// The folders inside the root are reached without following links: a link among them is refused
// and nothing is made or changed where it points.
TEST(ContainerTest, ALinkInsideTheRootIsRefusedAndItsTargetLeftAlone) {
  for (const char* link : {"Library", "tmp", "Documents"}) {
    testing_support::TempDir dir("container");
    const fs::path root = dir.path() / "vault";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755), fs::perm_options::replace);
    fs::create_directory_symlink(elsewhere, root / link);
    Container::setRoot(root);
    absl::Status status = Container::createFolders();
    Container::setRoot({});
    EXPECT_TRUE(absl::IsFailedPrecondition(status)) << link << ": " << status;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << link;
    EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms(0755)) << link;
  }
}

// A folder on the way that belongs to another user is refused, as a link is: that user could
// change it at any time. Nothing is made in it and its mode is kept. (Making another user's
// folder needs root, as the tests run; elsewhere this test is skipped.)
TEST(ContainerTest, AFolderOfAnotherUserOnTheWayIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  const uid_t other = 65534;
  for (const char* owned : {"tmp", "tmp/Uploads"}) {
    testing_support::TempDir dir("container");
    const fs::path base = dir.path();
    fs::create_directories(base / "tmp" / "Uploads");
    fs::permissions(base / owned, fs::perms(0755), fs::perm_options::replace);
    ASSERT_EQ(::chown((base / owned).c_str(), other, other), 0) << std::strerror(errno);
    absl::StatusOr<int> fd = openPrivateFolder(base, fs::path("tmp") / "Uploads");
    if (fd.ok()) ::close(*fd);
    EXPECT_TRUE(absl::IsFailedPrecondition(fd.status())) << owned << ": " << fd.status();
    EXPECT_EQ(fs::status(base / owned).permissions(), fs::perms(0755)) << owned;
    struct stat st {};
    ASSERT_EQ(::stat((base / owned).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other) << owned;
  }
  // The same way, all of it this user's, opens.
  testing_support::TempDir dir("container");
  fs::create_directories(dir.path() / "tmp" / "Uploads");
  absl::StatusOr<int> fd = openPrivateFolder(dir.path(), fs::path("tmp") / "Uploads");
  ASSERT_TRUE(fd.ok()) << fd.status();
  ::close(*fd);
}

TEST(ContainerTest, OneProcessAtATimeClaimsAContainer) {
  testing_support::TempDir dir("container");
  Container::setRoot(dir.path() / "vault");
  ASSERT_TRUE(Container::createFolders().ok());
  ASSERT_TRUE(Container::claim().ok());
  EXPECT_TRUE(Container::claim().ok());  // again, in the same process

  // Another process opens the lock file on its own: the lock is taken.
  int other = ::open((dir.path() / "vault" / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);

  // Claiming another container gives up the first.
  testing_support::TempDir next("container");
  Container::setRoot(next.path());
  ASSERT_TRUE(Container::createFolders().ok());
  ASSERT_TRUE(Container::claim().ok());
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  Container::setRoot({});
}

}  // namespace
}  // namespace platform
