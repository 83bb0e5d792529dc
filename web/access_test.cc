/*
 * Checks that tokens have the promised form and differ each time, and that the Host and Origin
 * checks accept exactly our two loopback forms.
 */
#include "web/access.h"

#include <set>
#include <string>

#include "gtest/gtest.h"

namespace web {
namespace {

// Twenty tokens must each be 43 characters of the URL-safe base64 alphabet, and the set must end
// with twenty entries, so no two repeat.
TEST(AccessToken, IsFortyThreeUrlSafeCharactersAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    absl::StatusOr<AccessToken> token = AccessToken::generate();
    ASSERT_TRUE(token.ok()) << token.status();
    const std::string& v = token->value();
    EXPECT_EQ(v.size(), 43u);
    EXPECT_EQ(
        v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << v;
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// A difference at either end, one character too few or too many, or an empty candidate must fail;
// an empty token matches nothing, not even the empty string.
TEST(AccessToken, MatchesOnlyTheWholeToken) {
  AccessToken token(std::string(43, 'a'));
  EXPECT_TRUE(token.matches(std::string(43, 'a')));
  EXPECT_FALSE(token.matches(std::string(42, 'a') + "b"));
  EXPECT_FALSE(token.matches("b" + std::string(42, 'a')));
  EXPECT_FALSE(token.matches(std::string(42, 'a')));
  EXPECT_FALSE(token.matches(std::string(44, 'a')));
  EXPECT_FALSE(token.matches(""));
  EXPECT_FALSE(AccessToken("").matches(""));
}

TEST(RequestChecks, HostMustNameLoopbackWithOurPort) {
  struct Case {
    const char* host;
    bool allowed;
  };
  // Refused forms include a foreign name ending in the loopback address, a trailing-dot name,
  // another loopback address, the IPv6 literal, a leading zero, a trailing space and a plus sign
  // before the port.
  const Case cases[] = {
      {"127.0.0.1:8123", true},
      {"localhost:8123", true},
      {"LocalHost:8123", true},
      {"127.0.0.1:8124", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"evil.example:8123", false},
      {"127.0.0.1.evil.example:8123", false},
      {"localhost.:8123", false},
      {"127.0.0.2:8123", false},
      {"[::1]:8123", false},
      {"127.0.0.1:08123", false},
      {"127.0.0.1:8123 ", false},
      {"127.0.0.1:+8123", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, 8123), c.allowed) << c.host;
}

TEST(RequestChecks, OriginMustBeOurOwnExactly) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // Only the exact strings pass: another scheme, another port, a missing port, a trailing slash
  // and "null" are refused.
  const Case cases[] = {
      {"http://127.0.0.1:8123", true},
      {"http://localhost:8123", true},
      {"https://127.0.0.1:8123", false},
      {"http://127.0.0.1:8124", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:8123/", false},
      {"http://evil.example", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, 8123), c.allowed) << c.origin;
}

}  // namespace
}  // namespace web
