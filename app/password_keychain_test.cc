/*
 * Checks the password store against a keychain kept in a temporary container. It covers absent and
 * empty items counting as no password, entries matching up to canonical equivalence, the item
 * holding a freshly salted Argon2id hash in a private file, and damaged, foreign or unwritable
 * stores never reading as an unset password. SetUp lowers the hash cost to libsodium's minimum so
 * each hash is quick. TearDown restores the interactive cost, because the cost is static and
 * shared by every instance.
 */
#include "app/password_keychain.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/foundation/atomic_file.h"
#include "testing/temp_container.h"

namespace {
namespace fs = std::filesystem;
using platform::security::Keychain;

// "é" precomposed (U+00E9) and decomposed (e + U+0301).
const std::string kPrecomposed = "caf\xC3\xA9 noir";
// Looks the same as kPrecomposed but has different bytes, so only hashing the NFC form makes the
// two match.
const std::string kDecomposed = "cafe\xCC\x81 noir";

class PasswordKeychainTest : public testing_support::TempContainerTest {
 protected:
  void SetUp() override { PasswordKeychain::setHashCost(PasswordKeychain::HashCost::minimum()); }
  void TearDown() override {
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::interactive());
  }

  // The path where the keychain keeps this service's item; tests read it and overwrite it directly
  // to inspect or damage what is stored.
  fs::path itemFile() { return *store_.keychain().fileForService(store_.service()); }

  // Built on the default keychain, which a second default-built store also reads (see
  // PasswordKeychain later below).
  PasswordKeychain store_;
};

TEST_F(PasswordKeychainTest, NoPasswordRefusesEveryEntry) {
  EXPECT_EQ(store_.storedPassword(), StoredPassword::kNone);
  EXPECT_FALSE(store_.isPasswordCorrect(""));
  EXPECT_FALSE(store_.isPasswordCorrect("anything"));
  // An empty stored item counts as none.
  ASSERT_TRUE(store_.keychain()
                  .setItem({.service = store_.service(), .account = store_.passwordKey()})
                  .ok());
  // An item with no data still reads as kNone, and the empty text is refused with InvalidArgument
  // rather than stored.
  EXPECT_EQ(store_.storedPassword(), StoredPassword::kNone);
  EXPECT_FALSE(store_.isPasswordCorrect(""));
  EXPECT_EQ(store_.setPassword("").code(), absl::StatusCode::kInvalidArgument);
}

TEST_F(PasswordKeychainTest, AcceptsOnlyTheSameTextUpToCanonicalEquivalence) {
  struct Case {
    std::string stored;
    std::string entered;
    bool accepted;
  };
  // Every case overwrites the same item. A changed case, a trailing space or a dropped accent
  // still differ after NFC, so they are refused, while a lone space is a real password.
  const Case cases[] = {
      {kPrecomposed, kPrecomposed, true},
      {kPrecomposed, kDecomposed, true},
      {kDecomposed, kPrecomposed, true},
      {kPrecomposed, kPrecomposed + " ", false},
      {kPrecomposed, "CAF\xC3\x89 NOIR", false},
      {kPrecomposed, "cafe noir", false},
      {kPrecomposed, "", false},
      {" ", " ", true},
      {" ", "", false},
      {"\xff\xfe", "\xff\xfe", true},  // not UTF-8: compared as bytes
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_.setPassword(c.stored).ok());
    EXPECT_EQ(store_.storedPassword(), StoredPassword::kSet);
    EXPECT_EQ(store_.isPasswordCorrect(c.entered), c.accepted)
        << "stored '" << c.stored << "', entered '" << c.entered << "'";
  }
}

TEST_F(PasswordKeychainTest, StoresASaltedHashInAPrivateFile) {
  ASSERT_TRUE(store_.setPassword(kPrecomposed).ok());
  std::string first = *platform::readFile(itemFile());
  ASSERT_TRUE(store_.setPassword(kPrecomposed).ok());
  std::string second = *platform::readFile(itemFile());
  // Each hash carries a fresh salt, so hashing the same text twice must give different bytes.
  EXPECT_NE(first, second) << "the same password must hash differently each time";

  absl::StatusOr<platform::security::KeychainItem> item =
      store_.keychain().copyItem(store_.service(), store_.passwordKey());
  ASSERT_TRUE(item.ok());
  // rfind at position 0 is a prefix test: the data must start with the Argon2id marker of
  // libsodium's string form.
  EXPECT_EQ(item->data.rfind("$argon2id$", 0), 0u);
  // Neither the raw file nor the item data may contain the password in either spelling, or even
  // the fragment "noir".
  for (const std::string& text : {first, second, item->data}) {
    for (const std::string& secret : {kPrecomposed, kDecomposed, std::string("noir")}) {
      EXPECT_EQ(text.find(secret), std::string::npos);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(itemFile().c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits. Only the owner may read or write the item (0600)
  // or enter its folder (0700).
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(itemFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PasswordKeychainTest, PasswordOutlivesTheStoreObject) {
  ASSERT_TRUE(store_.setPassword("open sesame").ok());
  // A separate instance with no shared state must find the password, because every call reads the
  // keychain.
  PasswordKeychain later;
  EXPECT_EQ(later.storedPassword(), StoredPassword::kSet);
  EXPECT_TRUE(later.isPasswordCorrect("open sesame"));
}

// A store that exists but cannot be read never counts as "no password".
TEST_F(PasswordKeychainTest, UnreadableStoreRefusesEverythingAndKeepsItsFile) {
  ASSERT_TRUE(store_.setPassword("open sesame").ok());
  // Bytes the keychain cannot parse, written behind its back to stand for damage on disk.
  const std::string damaged = "marrow-vellum-keychain 1\nitem ???\n";
  ASSERT_TRUE(platform::writeFileAtomically(itemFile(), damaged).ok());
  EXPECT_EQ(store_.storedPassword(), StoredPassword::kUnreadable);
  EXPECT_FALSE(store_.isPasswordCorrect("open sesame"));
  // Setting a new password over an unreadable item fails, and the damaged bytes stay untouched.
  EXPECT_FALSE(store_.setPassword("new one").ok());
  EXPECT_EQ(*platform::readFile(itemFile()), damaged);
}

TEST_F(PasswordKeychainTest, ItemThatIsNotAHashIsUnreadable) {
  // Plain text, an Argon2i string and an Argon2id prefix followed by junk are each rejected as
  // unreadable. Even entering the stored data itself is refused.
  for (const std::string& data : {std::string("open sesame"), std::string("$argon2i$v=19$x"),
                                  std::string("$argon2id$") + std::string(200, 'a')}) {
    ASSERT_TRUE(
        store_.keychain()
            .setItem({.service = store_.service(), .account = store_.passwordKey(), .data = data})
            .ok());
    EXPECT_EQ(store_.storedPassword(), StoredPassword::kUnreadable) << data;
    EXPECT_FALSE(store_.isPasswordCorrect(data));
  }
}

TEST_F(PasswordKeychainTest, FailedWriteIsReported) {
  const fs::path blocker = containerRoot() / "not-a-folder";
  // A regular file stands where the keychain folder's parent should be, so the folder cannot be
  // created and every write fails.
  ASSERT_TRUE(platform::writeFileAtomically(blocker, "x").ok());
  PasswordKeychain store{Keychain(blocker / "Keychains")};
  EXPECT_FALSE(store.setPassword("open sesame").ok());
  // After the failed write the store must not read as kSet.
  EXPECT_NE(store.storedPassword(), StoredPassword::kSet);
}

}  // namespace
