/*
 * Exercises the wrapper against the keychain of a temporary container. It checks that an upsert
 * replaces rather than duplicates, that empty arguments are refused, and that an item written
 * without the generic attribute is upgraded.
 */
#include "measurement/foundation/keychain_wrapper.h"

#include "gtest/gtest.h"
#include "testing/temp_container.h"

namespace {

using platform::security::Keychain;
using platform::security::KeychainAccessibility;
using platform::security::KeychainItem;

class KeychainWrapperTest : public testing_support::TempContainerTest {};

TEST_F(KeychainWrapperTest, UpsertKeepsOneItemWithTheLatestValue) {
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue("1", "_pfo", "com.example.app"));
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue("2", "_pfo", "com.example.app"));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "com.example.app"), "2");
  // Lists every item of the service, to show that the second upsert updated the first item instead
  // of adding one.
  absl::StatusOr<std::vector<KeychainItem>> stored = Keychain().items("com.example.app");
  ASSERT_TRUE(stored.ok());
  std::vector<KeychainItem> items = *stored;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].account, "_pfo");
  EXPECT_EQ(items[0].generic, "_pfo");
  EXPECT_EQ(items[0].accessible, KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly);

  // The delete goes through the full query, so it finds the upserted item.
  APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", "com.example.app");
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "com.example.app"),
            std::nullopt);
}

TEST_F(KeychainWrapperTest, EmptyArgumentsFailEverywhere) {
  EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue("", "_pfo", "app"));
  EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue("1", "", "app"));
  EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue("1", "_pfo", ""));
  EXPECT_EQ(APMKeychainWrapper::searchDirectoryForIdentifier("", "app"), std::nullopt);
  EXPECT_EQ(APMKeychainWrapper::keychainDataWithIdentifier("_pfo", ""), std::nullopt);
  EXPECT_FALSE(APMKeychainWrapper::isMigrationNeededForIdentifier("", "app"));
  // Only has to return: with empty arguments the delete builds no query and touches nothing.
  APMKeychainWrapper::deleteKeychainValueWithIdentifier("", "");
}

TEST_F(KeychainWrapperTest, OlderItemWithoutGenericAttributeIsUpgraded) {
  // Stored with no generic attribute, the shape the migration upgrades.
  ASSERT_TRUE(Keychain()
                  .addItem(KeychainItem{"com.example.app", "_pfo", std::nullopt, "7",
                                        KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly})
                  .ok());
  // Not found through the current query until upgraded.
  EXPECT_EQ(APMKeychainWrapper::keychainDataWithIdentifier("_pfo", "com.example.app"),
            std::nullopt);
  EXPECT_TRUE(APMKeychainWrapper::isMigrationNeededForIdentifier("_pfo", "com.example.app"));
  // Calls the migration directly, because keychainValueWithIdentifier runs it only on the
  // process's first call, which an earlier test may already have made.
  APMKeychainWrapper::migrateKeychainDataToStringWithIdentifier("_pfo", "com.example.app");
  EXPECT_FALSE(APMKeychainWrapper::isMigrationNeededForIdentifier("_pfo", "com.example.app"));
  // The upgrade kept the data and added the generic attribute, so the full query now matches.
  EXPECT_EQ(APMKeychainWrapper::keychainDataWithIdentifier("_pfo", "com.example.app"), "7");
}

}  // namespace
