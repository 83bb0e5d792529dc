#include "platform/security/keychain.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "absl/strings/str_cat.h"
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
  // The longest service is the longest whose file, and the temporary file beside it, can be named:
  // it is written and read back whole (a bundle identifier is far shorter); one byte more is
  // refused by every call, naming the bound.
  struct Case {
    std::string service;
    bool taken;
  } cases[] = {
      {std::string(168, 's'), true},
      {std::string(166, '\xff') + "\x01\x02", true},
      {std::string(169, 's'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service.size());
    const absl::Status set = keychain_.setItem(item(c.service, "a", "x"));
    absl::StatusOr<KeychainItem> read = keychain_.copyItem(c.service, "a");
    if (c.taken) {
      ASSERT_TRUE(set.ok()) << set;
      ASSERT_TRUE(read.ok()) << read.status();
      EXPECT_EQ(read->service, c.service);
      EXPECT_EQ(read->data, "x");
      EXPECT_LE(keychain_.fileForService(c.service)->filename().native().size() +
                    platform::kAtomicTempSuffixMaxBytes,
                255u);
      continue;
    }
    EXPECT_EQ(set.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(set.message(), "keychain service longer than 168 bytes");
    EXPECT_EQ(read.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(keychain_.deleteItem(c.service, "a").code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(keychain_.items(c.service).status().code(), absl::StatusCode::kInvalidArgument);
  }
}

// An item of service "sized" that makes the service's file exactly `bytes` long beside what it
// holds already (measured with the item's data empty; the item is left out of the file).
KeychainItem itemFillingTheFileTo(Keychain& keychain, size_t bytes) {
  const fs::path path = *keychain.fileForService("sized");
  // The data is written in base64url: 3 bytes make 4 characters, 1 makes 2 and 2 make 3, so no
  // data length adds 4k+1 characters; an account one byte longer adds one more.
  for (std::string account : {"a", "ab"}) {
    EXPECT_TRUE(keychain.setItem(item("sized", account, "")).ok());
    const size_t empty = fs::file_size(path);
    EXPECT_TRUE(keychain.deleteItem("sized", account).ok());
    const size_t characters = bytes - empty;
    if (characters % 4 == 1) continue;
    const size_t tail[] = {0, 0, 1, 2};
    return item("sized", account, std::string(characters / 4 * 3 + tail[characters % 4], 'Z'));
  }
  ADD_FAILURE() << "no item makes the file " << bytes << " bytes";
  return {};
}

// Every file the keychain writes, it reads back: a change that would take the service's file past
// its bound is refused when it is made, and what the file held stays as it was.
TEST_F(KeychainTest, AServicesFileIsTakenUpToItsBoundAndAChangePastItIsRefused) {
  constexpr size_t kBound = size_t{4} << 20;
  const fs::path path = *keychain_.fileForService("sized");
  for (size_t fileBytes : {kBound, kBound + 1}) {
    SCOPED_TRACE(fileBytes);
    ASSERT_TRUE(keychain_.setItem(item("sized", "kept", "earlier secret")).ok());
    const KeychainItem filling = itemFillingTheFileTo(keychain_, fileBytes);
    const std::string before = *platform::readFile(path);
    const absl::Status set = keychain_.setItem(filling);
    if (fileBytes <= kBound) {
      ASSERT_TRUE(set.ok()) << set;
      EXPECT_EQ(fs::file_size(path), fileBytes);
      absl::StatusOr<std::vector<KeychainItem>> read = Keychain(keychain_.folder()).items("sized");
      ASSERT_TRUE(read.ok()) << read.status();
      ASSERT_EQ(read->size(), 2u);
      EXPECT_TRUE(read->at(0) == filling);
      EXPECT_EQ(read->at(1).data, "earlier secret");
    } else {
      EXPECT_EQ(set.code(), absl::StatusCode::kResourceExhausted);
      EXPECT_EQ(set.message(),
                absl::StrCat("the keychain items of this service would take ", fileBytes,
                             " bytes, more than the 4194304 a "
                             "service's file may hold; nothing was changed"));
      EXPECT_TRUE(platform::readFile(path).value_or("") == before);
      absl::StatusOr<KeychainItem> kept = keychain_.copyItem("sized", "kept");
      ASSERT_TRUE(kept.ok()) << kept.status();
      EXPECT_EQ(kept->data, "earlier secret");
      EXPECT_EQ(keychain_.copyItem("sized", filling.account).status().code(),
                absl::StatusCode::kNotFound);
    }
    (void)keychain_.deleteItem("sized", filling.account);
    ASSERT_TRUE(keychain_.deleteItem("sized", "kept").ok());
  }
}

// A file past the bound found on disk (planted, or left by something else) is reported by every
// call, never read as "no item" nor replaced.
TEST_F(KeychainTest, AFilePastTheBoundOnDiskIsReportedAndKept) {
  ASSERT_TRUE(keychain_.setItem(item("sized", "a", "x")).ok());
  const fs::path path = *keychain_.fileForService("sized");
  std::string text = *platform::readFile(path);
  text.insert(text.size() - 1, (size_t{4} << 20) + 1 - text.size(), 'A');
  ASSERT_TRUE(platform::writeFileAtomically(path, text).ok());
  const std::string message = absl::StrCat(
      "keychain file is larger than the 4194304 bytes a service's file may hold: ", path.string());
  absl::Status calls[] = {
      keychain_.copyItem("sized", "a").status(),  keychain_.items("sized").status(),
      keychain_.setItem(item("sized", "b", "y")), keychain_.addItem(item("sized", "c", "y")),
      keychain_.deleteItem("sized", "a"),
  };
  for (const absl::Status& status : calls) {
    EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(status.message(), message);
  }
  EXPECT_TRUE(*platform::readFile(path) == text);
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
