/*
 * Checks a single-threaded sequence of DOZMutableDictionary calls: lookup, overwrite, removal by
 * nullopt and by key, and clearing.
 */
#include "platform/utilities/mutable_dictionary.h"

#include <map>
#include <string>

#include "gtest/gtest.h"

namespace {

TEST(DOZMutableDictionaryTest, SetGetRemoveAndSnapshot) {
  DOZMutableDictionary<std::string, int> dict;
  EXPECT_EQ(dict.objectForKey("a"), std::nullopt);
  dict.setObject(1, "a");
  dict.setObject(2, "b");
  // Overwriting "a" replaces its value without adding an entry, so the count stays at 2.
  dict.setObject(3, "a");
  EXPECT_EQ(dict.objectForKey("a"), 3);
  EXPECT_EQ(dict.count(), 2u);

  // The snapshot is a copy, so the removal that follows leaves it unchanged.
  std::map<std::string, int> snapshot = dict.dictionary();
  dict.setObject(std::nullopt, "a");  // an absent value removes the key
  EXPECT_EQ(dict.objectForKey("a"), std::nullopt);
  EXPECT_EQ(snapshot.at("a"), 3);  // the copy does not follow later changes

  dict.removeObjectForKey("b");
  EXPECT_EQ(dict.count(), 0u);
  dict.setObject(9, "c");
  dict.removeAllObjects();
  EXPECT_TRUE(dict.dictionary().empty());
}

}  // namespace
