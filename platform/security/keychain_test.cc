#include "platform/security/keychain.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/foundation/atomic_file.h"
#include "testing/temp_container.h"

namespace platform::security {
namespace {
namespace fs = std::filesystem;
using testing_support::TempContainerTest;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

KeychainItem item(std::string service, std::string account, std::string data) {
  return KeychainItem{
      .service = std::move(service), .account = std::move(account), .data = std::move(data)};
}

class KeychainTest : public TempContainerTest {
 protected:
  Keychain keychain_;
};

TEST_F(KeychainTest, LivesInTheContainersLibrary) {
  EXPECT_EQ(keychain_.folder(), containerRoot() / "Library" / "Keychains");
}

TEST_F(KeychainTest, AddCopyUpdateDeleteRoundTrip) {
  KeychainItem first = item("com.example.app", "PASS_KEY", "secret one");
  first.generic = "PASS_KEY";
  first.accessible = KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly;
  ASSERT_TRUE(keychain_.addItem(first).ok());
  EXPECT_EQ(keychain_.addItem(first).code(), absl::StatusCode::kAlreadyExists);

  absl::StatusOr<KeychainItem> read = keychain_.copyItem("com.example.app", "PASS_KEY");
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, first);

  KeychainItem second = item("com.example.app", "PASS_KEY", "secret two");
  ASSERT_TRUE(keychain_.updateItem(second).ok());
  read = keychain_.copyItem("com.example.app", "PASS_KEY");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->data, "secret two");
  EXPECT_FALSE(read->generic.has_value());

  ASSERT_TRUE(keychain_.deleteItem("com.example.app", "PASS_KEY").ok());
  EXPECT_EQ(keychain_.copyItem("com.example.app", "PASS_KEY").status().code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(keychain_.deleteItem("com.example.app", "PASS_KEY").code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(keychain_.updateItem(second).code(), absl::StatusCode::kNotFound);
  // The service's file goes away with its last item.
  EXPECT_FALSE(fs::exists(*keychain_.fileForService("com.example.app")));
}

TEST_F(KeychainTest, SetAddsThenReplaces) {
  ASSERT_TRUE(keychain_.setItem(item("svc", "a", "1")).ok());
  ASSERT_TRUE(keychain_.setItem(item("svc", "a", "2")).ok());
  ASSERT_TRUE(keychain_.setItem(item("svc", "b", "3")).ok());
  absl::StatusOr<std::vector<KeychainItem>> all = keychain_.items("svc");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], item("svc", "a", "2"));
  EXPECT_EQ((*all)[1], item("svc", "b", "3"));
  EXPECT_TRUE(keychain_.items("other")->empty());
}

TEST_F(KeychainTest, ItemsOutliveTheKeychainObject) {
  ASSERT_TRUE(Keychain().setItem(item("svc", "acct", "kept")).ok());
  absl::StatusOr<KeychainItem> read = Keychain().copyItem("svc", "acct");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->data, "kept");
}

// Service and account names come from callers; none may name a path, and every one round-trips.
TEST_F(KeychainTest, AnyNameStaysInsideTheFolderAndRoundTrips) {
  const std::string names[] = {
      "../../escape", "/etc/passwd", "..",       ".", "a/b",  "with space",
      "line\nbreak",  "tab\there",   "v",        "-", "café", std::string("nul\0x", 5),
      "Service",      "service",     "\xff\xfe", "=", "item", "x.keychain",
  };
  for (const std::string& name : names) {
    ASSERT_TRUE(keychain_.setItem(item(name, name, "data for " + name)).ok()) << name;
    // An empty account, empty data and an empty generic attribute are all kept as such.
    KeychainItem empty = item(name, "", "");
    empty.generic = "";
    ASSERT_TRUE(keychain_.setItem(empty).ok()) << name;
  }
  for (const std::string& name : names) {
    absl::StatusOr<KeychainItem> read = keychain_.copyItem(name, name);
    ASSERT_TRUE(read.ok()) << name << ": " << read.status();
    EXPECT_EQ(read->data, "data for " + name);
    absl::StatusOr<KeychainItem> empty = keychain_.copyItem(name, "");
    ASSERT_TRUE(empty.ok()) << name;
    EXPECT_EQ(empty->data, "");
    EXPECT_EQ(empty->generic, std::optional<std::string>(""));
  }
  // One file per service, all directly in the keychain folder, nothing anywhere else.
  size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(containerRoot())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().parent_path(), keychain_.folder()) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, std::size(names));
}

TEST_F(KeychainTest, RejectsServicesThatCannotNameAFile) {
  EXPECT_EQ(keychain_.setItem(item("", "a", "x")).code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(keychain_.copyItem("", "a").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(keychain_.setItem(item(std::string(151, 's'), "a", "x")).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(keychain_.setItem(item(std::string(150, 's'), "a", "x")).ok());
}

TEST_F(KeychainTest, FilesArePrivateEvenInALooseFolder) {
  fs::create_directories(keychain_.folder());
  fs::permissions(keychain_.folder(), fs::perms(0755));
  ASSERT_TRUE(keychain_.setItem(item("svc", "acct", "secret")).ok());
  EXPECT_EQ(modeOf(keychain_.folder()), 0700u);
  EXPECT_EQ(modeOf(*keychain_.fileForService("svc")), 0600u);
  // Only the encoded form is on disk.
  std::string bytes = *platform::readFile(*keychain_.fileForService("svc"));
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
}

// A damaged file is neither "no item" nor overwritten: everything in it may still matter.
TEST_F(KeychainTest, DamagedFileIsReportedAndNeverOverwritten) {
  ASSERT_TRUE(keychain_.setItem(item("svc", "acct", "secret")).ok());
  const fs::path path = *keychain_.fileForService("svc");
  const std::string damaged_texts[] = {
      "",
      "garbage\n",
      "marrow-vellum-keychain 1\nitem vYQ - 0\n",
      "marrow-vellum-keychain 1\nitem vYQ - 9 vYQ\n",
      "marrow-vellum-keychain 1\nitem vYQ - 0 v*\n",
      "marrow-vellum-keychain 1\nitem vYQ - 0 vYQ\nitem vYQ - 0 vYQ\n",
      "marrow-vellum-keychain 1\nitem vYQ - 0 vYQ",
  };
  for (const std::string& text : damaged_texts) {
    ASSERT_TRUE(platform::writeFileAtomically(path, text).ok());
    EXPECT_EQ(keychain_.copyItem("svc", "acct").status().code(), absl::StatusCode::kDataLoss)
        << text;
    EXPECT_EQ(keychain_.copyItem("svc", "other").status().code(), absl::StatusCode::kDataLoss);
    EXPECT_EQ(keychain_.setItem(item("svc", "acct", "new")).code(), absl::StatusCode::kDataLoss);
    EXPECT_EQ(keychain_.deleteItem("svc", "acct").code(), absl::StatusCode::kDataLoss);
    EXPECT_EQ(*platform::readFile(path), text);
  }
}

TEST_F(KeychainTest, UnreadableFileIsAnErrorNotAbsence) {
  // Something that is not a file where the service's file belongs cannot be read (as root too).
  fs::create_directories(*keychain_.fileForService("svc"));
  absl::Status read = keychain_.copyItem("svc", "acct").status();
  EXPECT_FALSE(read.ok());
  EXPECT_NE(read.code(), absl::StatusCode::kNotFound);
  EXPECT_FALSE(keychain_.setItem(item("svc", "acct", "x")).ok());
}

TEST(KeychainFolderTest, ExplicitFolderIsUsedAsIs) {
  testing_support::TempDir dir;
  Keychain keychain(dir / "keys");
  ASSERT_TRUE(keychain.setItem(item("svc", "acct", "x")).ok());
  EXPECT_EQ(keychain.fileForService("svc")->parent_path(), dir / "keys");
  EXPECT_TRUE(fs::exists(*keychain.fileForService("svc")));
}

}  // namespace
}  // namespace platform::security
