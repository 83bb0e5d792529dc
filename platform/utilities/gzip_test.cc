/*
 * Tests gzip round trips, joined members, the inflation cap and the errors on damaged input. The
 * data is deterministic, so every run is the same.
 */
#include "platform/utilities/gzip.h"

#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace {

// Deterministic xorshift bytes. They barely compress, so both the zipped and the inflated data
// span several chunks.
std::string pseudoRandomBytes(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

TEST(GzipTest, RoundTripsEmptyTextAndBinaryData) {
  // Covers empty input, one byte, a long run of one byte, random data larger than several 64 KiB
  // chunks, and NUL and 0xff bytes.
  const std::string inputs[] = {"", "a", std::string(100000, 'z'), pseudoRandomBytes(300000),
                                std::string("\0\x01\xff", 3)};
  for (const std::string& input : inputs) {
    absl::StatusOr<std::string> zipped = doz_dataByGzippingData(input);
    ASSERT_TRUE(zipped.ok()) << zipped.status();
    // A gzip member starts with the magic bytes 1f 8b and method 8 (deflate).
    ASSERT_GE(zipped->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[1]), 0x8b);
    EXPECT_EQ((*zipped)[2], 8);
    absl::StatusOr<std::string> back = doz_dataByInflatingGzippedData(*zipped);
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(*back, input);
  }
}

TEST(GzipTest, InflatesConcatenatedMembers) {
  // Each call produces one complete member, so inflation has to reset between them and join the
  // text.
  std::string both = *doz_dataByGzippingData("hello ") + *doz_dataByGzippingData("world");
  EXPECT_EQ(*doz_dataByInflatingGzippedData(both), "hello world");
}

TEST(GzipTest, SmallBodyThatExpandsPastTheCapFailsCleanly) {
  // 8 MiB of zeros compresses to a few kilobytes.
  std::string bomb = *doz_dataByGzippingData(std::string(size_t{8} << 20, '\0'));
  ASSERT_LT(bomb.size(), 16u * 1024);
  // Inflation stops at the first chunk that would pass the 1 MiB cap, long before the full 8 MiB.
  absl::StatusOr<std::string> out = doz_dataByInflatingGzippedData(bomb, 1 << 20);
  EXPECT_EQ(out.status().code(), absl::StatusCode::kResourceExhausted);
  // Exactly at the cap is allowed.
  std::string exact = *doz_dataByGzippingData(std::string(1000, 'q'));
  // 1000 bytes against a cap of 1000 passes; against 999 the same chunk fails.
  EXPECT_TRUE(doz_dataByInflatingGzippedData(exact, 1000).ok());
  EXPECT_FALSE(doz_dataByInflatingGzippedData(exact, 999).ok());
}

TEST(GzipTest, DamagedOrTruncatedStreamsGiveErrors) {
  std::string good = *doz_dataByGzippingData(pseudoRandomBytes(5000));
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x55;
  std::string badTrailer = good;
  badTrailer[good.size() - 5] ^= 0x01;  // CRC-32 of the trailer
  // Each case takes a different path: a bad header, input running out mid-stream, a damaged body
  // or checksum, and bytes after the member that are not a new gzip header.
  const Case cases[] = {
      {"not gzip", "plain text, not compressed"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 10)},
      {"flipped body byte", flipped},
      {"wrong checksum", badTrailer},
      {"trailing garbage", good + "garbage"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> out = doz_dataByInflatingGzippedData(c.bytes);
    EXPECT_FALSE(out.ok()) << c.what;
  }
  // Half a stream runs out of input with nothing produced, the one case reported as DataLoss.
  EXPECT_EQ(doz_dataByInflatingGzippedData(good.substr(0, good.size() / 2)).status().code(),
            absl::StatusCode::kDataLoss);
}

TEST(GzipTest, EmptyInputInflatesToNothing) {
  absl::StatusOr<std::string> out = doz_dataByInflatingGzippedData("");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
}

}  // namespace
