/*
 * Checks SHA256 against published digests, with the input fed whole and fed in growing pieces. It
 * also checks the name and sizes, repeated digests, Reset, and the independence of clones and
 * copies. Misuse must stop the process with the expected log lines, and the misuse severity
 * setting must be clamped.
 */
#include "security/util/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "absl/strings/escaping.h"

namespace security {
namespace {

// Lowercase hex, so a failing check prints a digest comparable with the table entries.
std::string Hex(const std::string& bytes) { return absl::BytesToHexString(bytes); }

// FIPS 180-4 examples (the empty message, "abc", the two-block 448-bit message, one million "a").
TEST(Sha256Test, MatchesPublishedDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SHA256 whole;
    whole.Update(c.message);
    EXPECT_EQ(Hex(whole.Digest()), c.digest) << c.message.size();

    // The same bytes fed in uneven pieces through the sized Update.
    SHA256 pieces;
    size_t offset = 0;
    // Piece lengths run 1, 4, 13, 40, 121 and so on, with the last piece cut to what remains. For
    // "abc" that gives "a" and then "bc".
    for (int32_t piece = 1; offset < c.message.size(); piece = piece * 3 + 1) {
      const int32_t length =
          static_cast<int32_t>(std::min<size_t>(piece, c.message.size() - offset));
      pieces.Update(c.message.data() + offset, length);
      offset += length;
    }
    EXPECT_EQ(Hex(pieces.Digest()), c.digest) << c.message.size();
  }
}

TEST(Sha256Test, DescribesItself) {
  SHA256 sha;
  EXPECT_EQ(sha.Name(), "SHA256");
  EXPECT_EQ(sha.DigestSize(), 32);
  EXPECT_EQ(sha.StaticDigestSize(), 32);
  // Both calls return the one integer created on first use, even from different objects.
  EXPECT_EQ(&sha.StaticDigestSize(), &SHA256().StaticDigestSize());
}

TEST(Sha256Test, DigestRepeatsAndResetStartsOver) {
  SHA256 sha;
  sha.Update("ignored");
  const std::string first = sha.Digest();
  EXPECT_EQ(sha.Digest(), first);
  // FinalDigest after Digest returns the stored bytes without finalizing again.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sha.FinalDigest()), 32), first);

  // Reset clears the finalized flag, so Update is allowed again.
  sha.Reset();
  sha.Update("abc");
  EXPECT_EQ(Hex(sha.Digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, CloneAndCopyContinueIndependently) {
  SHA256 original;
  original.Update("a");
  std::unique_ptr<MerkleDamgaard> clone = original.Clone();
  SHA256 copy;
  copy.Update("unrelated");
  // CopyFrom replaces the "unrelated" state entirely, so the copy continues from "a".
  copy.CopyFrom(original);

  clone->Update("bc");
  copy.Update("bc");
  const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(Hex(clone->Digest()), abc);
  EXPECT_EQ(Hex(copy.Digest()), abc);
  // The original saw only "a".
  EXPECT_EQ(Hex(original.Digest()),
            "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");

  // A finalized object copies its digest and its finalized state.
  SHA256 finalized_copy;
  // The original is finalized by its Digest call, so the copy takes its stored digest and its
  // flag.
  finalized_copy.CopyFrom(original);
  EXPECT_EQ(finalized_copy.Digest(), original.Digest());
}

// A MerkleDamgaard of another concrete type. It exists only to make SHA256's down_cast fail.
class OtherHash final : public MerkleDamgaard {
 public:
  void Reset() override {}
  void Update(const void*, int32_t) override {}
  void Update(absl::string_view) override {}
  const uint8_t* FinalDigest() override { return nullptr; }
  int DigestSize() const override { return 0; }
  std::string Digest() override { return ""; }
  const int& StaticDigestSize() const override {
    static const int size = 0;
    return size;
  }
  void CopyFrom(const MerkleDamgaard&) override {}
  std::unique_ptr<MerkleDamgaard> Clone() const override { return nullptr; }
  absl::string_view Name() const override { return "other"; }
};

TEST(Sha256DeathTest, MisuseStopsTheProcess) {
  SHA256 finalized;
  finalized.Digest();
  // The error-severity line, marked E, is logged first. The CHECK message that stops the process
  // follows it.
  EXPECT_DEATH(finalized.Update("more"),
               "E .*Calling Update on a MerkleDamgaard hash function after finalization \\(a "
               "call to Digest\\) is undefined. Ref b/26741429.\n.*Check failed: !finalized_ "
               "This behavior is unsupported except for potential legacy implementations.");
  // A finalized object cannot be cloned.
  EXPECT_DEATH(finalized.Clone(), "Check failed: !h_->finalized\\(\\)");

  SHA256 sha;
  OtherHash other;
  EXPECT_DEATH(sha.CopyFrom(other),
               "down_cast.*const security::SHA256.*: down_cast failed \\(actual type = "
               "security::\\(anonymous namespace\\)::OtherHash\\)");
}

TEST(Sha256DeathTest, MisuseSeverityIsClamped) {
  struct Case {
    int setting;
    int effective;
  };
  // Negative settings read as 0 and settings above 3 read as 2. In-range settings pass through
  // unchanged.
  const Case cases[] = {{-5, 0}, {0, 0}, {1, 1}, {3, 3}, {4, 2}, {99, 2}};
  for (const Case& c : cases) {
    SetMerkleDamgaardMisuseSeverity(c.setting);
    EXPECT_EQ(MerkleDamgaardMisuseSeverity(), c.effective) << c.setting;
  }
  // At warning severity the logged line starts with W. The setting is put back to 2 afterwards
  // because it is process-wide.
  SetMerkleDamgaardMisuseSeverity(1);
  SHA256 finalized;
  finalized.Digest();
  EXPECT_DEATH(finalized.Update("more"), "W .*Calling Update on a MerkleDamgaard");
  SetMerkleDamgaardMisuseSeverity(2);
}

}  // namespace
}  // namespace security
