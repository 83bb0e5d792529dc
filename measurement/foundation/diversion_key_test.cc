/*
 * Tests identifier generation and the diversion key rule against FakeStore, an in-memory store
 * that records every write. The write count shows whether a key was kept or replaced. The
 * shared-instance test installs a key and removes it again, leaving the slot empty.
 */
#include "measurement/foundation/diversion_key.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// A stored value and the writes made to it.
struct FakeStore {
  std::optional<std::string> value;
  std::vector<std::string> writes;

  APMDiversionKey::Storage storage() {
    // The lambdas capture this, so the FakeStore must outlive any key built from its storage.
    return {[this] { return value; },
            [this](const std::string& key) {
              value = key;
              writes.push_back(key);
            }};
  }
};

bool isUpperHex(const std::string& text) {
  return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

TEST(RandomAppInstanceIDTest, IsAVersion4UuidInUpperCaseHexWithoutHyphens) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = APMRandomAppInstanceID();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_TRUE(isUpperHex(id)) << id;
    // Character 12 carries the version nibble and character 16 the variant bits.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89AB").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  // Fifty calls must give fifty distinct identifiers.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(DiversionKeyTest, KeepsAStoredKeyOfFiveCharacters) {
  FakeStore store{"ab12Z"};
  APMDiversionKey key(store.storage());
  EXPECT_EQ(key.diversionKey(), "ab12Z");
  EXPECT_TRUE(store.writes.empty());
}

TEST(DiversionKeyTest, ReplacesAMissingOrMisshapenKeyOnceAndKeepsTheNewOne) {
  // A missing value and values of 0, 4 and 6 characters all have the wrong length, so each must be
  // replaced.
  const std::optional<std::string> stored[] = {std::nullopt, "", "ABCD", "ABCDEF"};
  for (const auto& initial : stored) {
    FakeStore store{initial};
    APMDiversionKey key(store.storage());
    std::string made = key.diversionKey();
    EXPECT_EQ(made.size(), 5u);
    EXPECT_TRUE(isUpperHex(made)) << made;
    // The second call reads back what the first call wrote, so only one write happens.
    EXPECT_EQ(key.diversionKey(), made);
    ASSERT_EQ(store.writes.size(), 1u) << initial.value_or("(none)");
    EXPECT_EQ(store.writes[0], made);
  }
}

TEST(DiversionKeyTest, SharedInstanceIsNoneUntilInstalled) {
  // This expects the slot to be empty at the start, so no other test may leave an instance
  // installed.
  EXPECT_EQ(APMDiversionKey::shared(), nullptr);
  FakeStore store{"KEY01"};
  auto key = std::make_shared<APMDiversionKey>(store.storage());
  EXPECT_EQ(APMDiversionKey::setShared(key), nullptr);
  EXPECT_EQ(APMDiversionKey::shared()->diversionKey(), "KEY01");
  EXPECT_EQ(APMDiversionKey::setShared(nullptr), key);
  EXPECT_EQ(APMDiversionKey::shared(), nullptr);
}

}  // namespace
