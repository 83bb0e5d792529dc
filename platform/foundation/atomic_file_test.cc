// Atomic writes: the owner's permission bits exactly as asked, and never more for anyone else than
// the process's umask allows.
#include "platform/foundation/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFileTest, ModeIsExactForTheOwnerAndNarrowedByTheUmaskForOthers) {
  testing_support::TempDir dir;
  struct Row {
    mode_t umask;
    fs::perms asked;
    fs::perms made;
  } rows[] = {
      {022, fs::perms(0644), fs::perms(0644)},
      {077, fs::perms(0644), fs::perms(0600)},   // a private program's settings stay private
      {0277, fs::perms(0600), fs::perms(0600)},  // a secret stays writable by its owner
      {027, fs::perms(0664), fs::perms(0640)},
  };
  const mode_t saved = ::umask(022);
  for (const Row& row : rows) {
    ::umask(row.umask);
    const fs::path file = dir.path() / "settings.plist";
    ASSERT_TRUE(writeFileAtomically(file, "data", row.asked).ok());
    EXPECT_EQ(fs::status(file).permissions(), row.made) << std::oct << row.umask;
  }
  ::umask(saved);
}

}  // namespace
}  // namespace platform
