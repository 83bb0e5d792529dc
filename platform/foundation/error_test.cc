/*
 * Tests how an Error's two descriptions are chosen and rendered, and that equality compares
 * domain, code and user info by content.
 */
#include "platform/foundation/error.h"

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(ErrorTest, DescriptionComesFromTheUserInfo) {
  const Error e = Error::withDescription("com.example.vault", 3, "Disk full");
  EXPECT_EQ(e.domain(), "com.example.vault");
  EXPECT_EQ(e.code(), 3);
  EXPECT_EQ(e.localizedDescription(), "Disk full");
  EXPECT_EQ(e.userInfo(), (Value::Dictionary{{"NSLocalizedDescription", "Disk full"}}));
  EXPECT_EQ(kErrorDescriptionKey, "NSLocalizedDescription");
}

TEST(ErrorTest, GenericDescriptionWithoutAUsableOne) {
  // Four ways of having no usable description: no key, an empty one that was never added, a
  // non-string value, an empty string.
  const Error cases[] = {
      Error("d", -4),
      Error::withDescription("d", -4, ""),
      Error("d", -4, {{std::string(kErrorDescriptionKey), 12}}),
      Error("d", -4, {{std::string(kErrorDescriptionKey), ""}}),
  };
  for (const Error& e : cases) {
    EXPECT_EQ(e.localizedDescription(), "The operation couldn't be completed. (d error -4.)");
  }
  // An empty description leaves the user info empty rather than holding an empty string.
  EXPECT_TRUE(Error::withDescription("d", 1, "").userInfo().empty());
}

TEST(ErrorTest, KeepsFurtherUserInfoAndComparesByContent) {
  const Error e("measurement", 27002,
                {{std::string(kErrorDescriptionKey), "bad"}, {"APMMonitorContext", "ctx"}});
  EXPECT_EQ(*Value(e.userInfo()).find("APMMonitorContext"), Value("ctx"));
  // The same entries given in another order compare equal.
  EXPECT_EQ(e, Error("measurement", 27002,
                     {{"APMMonitorContext", "ctx"}, {std::string(kErrorDescriptionKey), "bad"}}));
  EXPECT_NE(e, Error("measurement", 27003,
                     {{"APMMonitorContext", "ctx"}, {std::string(kErrorDescriptionKey), "bad"}}));
  // Differs only by the extra user-info key.
  EXPECT_NE(e, Error::withDescription("measurement", 27002, "bad"));
  // The expected text lists the keys in key order, not in the order they were given.
  EXPECT_EQ(e.description(),
            "Error Domain=measurement Code=27002 UserInfo={\"APMMonitorContext\": \"ctx\", "
            "\"NSLocalizedDescription\": \"bad\"}");
}

}  // namespace
}  // namespace platform
