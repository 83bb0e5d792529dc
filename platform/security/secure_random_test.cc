#include "platform/security/secure_random.h"

#include <set>
#include <string>

#include "gtest/gtest.h"

namespace platform::security {
namespace {

TEST(SecureRandomTest, GivesTheAskedLengthAndFreshBytesEachTime) {
  ASSERT_TRUE(ensureSodium().ok());
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    absl::StatusOr<std::string> bytes = secureRandomData(32);
    ASSERT_TRUE(bytes.ok());
    ASSERT_EQ(bytes->size(), 32u);
    seen.insert(*bytes);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(secureRandomData(0)->size(), 0u);
}

TEST(SecureRandomTest, FillsTheWholeBuffer) {
  // A buffer that stays zero after filling would mean bytes were skipped; 64 zero bytes by chance
  // are out of reach.
  unsigned char buffer[64] = {};
  ASSERT_TRUE(secureRandomBytes(buffer, sizeof buffer).ok());
  int zeros_in_tail = 0;
  for (int i = 32; i < 64; ++i) zeros_in_tail += buffer[i] == 0;
  EXPECT_LT(zeros_in_tail, 32);
}

}  // namespace
}  // namespace platform::security
