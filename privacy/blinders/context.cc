/*
 * Owns the BN_CTX that every BigNum made here borrows, plus one EVP_MD_CTX shared by the three
 * digests. Each hash restarts that digest context and then goes through FinishHash. RandomOracle
 * chains counter-prefixed digests into a BigNum and reduces it. The random draws use BN_rand_range
 * and RAND_bytes. Because the digest and scratch contexts are reused, calls must not overlap.
 */
#include "privacy/blinders/context.h"

#include <openssl/mem.h>
#include <openssl/rand.h>

#include "base/logging.h"

namespace blinders {

// Members initialise in declaration order, so bn_ctx_ exists before the four constants that borrow
// it. The null checks in the body run only after those constants have been built.
Context::Context()
    : bn_ctx_(BN_CTX_new()),
      evp_md_ctx_(EVP_MD_CTX_new()),
      zero_bn_(bn_ctx_.get(), uint64_t{0}),
      one_bn_(bn_ctx_.get(), uint64_t{1}),
      two_bn_(bn_ctx_.get(), uint64_t{2}),
      three_bn_(bn_ctx_.get(), uint64_t{3}) {
  CHECK(bn_ctx_ != nullptr);
  CHECK(evp_md_ctx_ != nullptr);
  CHECK(RAND_status()) << "OpenSSL PRNG is not properly seeded.";
}

Context::~Context() = default;

std::string Context::FinishHash(absl::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  CHECK(1 == EVP_DigestUpdate(evp_md_ctx_.get(), bytes.data(), bytes.length()));
  // The digest length comes from the algorithm chosen at init: 32, 48 or 64 bytes. The stack
  // buffer is wiped after being copied out.
  CHECK(1 == EVP_DigestFinal_ex(evp_md_ctx_.get(), hash, &md_len));
  std::string digest(reinterpret_cast<const char*>(hash), md_len);
  OPENSSL_cleanse(hash, sizeof(hash));
  return digest;
}

std::string Context::HashSha256(absl::string_view bytes) {
  // Initialising restarts the shared context, so each call hashes only its own input.
  CHECK(1 == EVP_DigestInit_ex(evp_md_ctx_.get(), EVP_sha256(), nullptr));
  return FinishHash(bytes);
}

std::string Context::HashSha384(absl::string_view bytes) {
  CHECK(1 == EVP_DigestInit_ex(evp_md_ctx_.get(), EVP_sha384(), nullptr));
  return FinishHash(bytes);
}

std::string Context::HashSha512(absl::string_view bytes) {
  CHECK(1 == EVP_DigestInit_ex(evp_md_ctx_.get(), EVP_sha512(), nullptr));
  return FinishHash(bytes);
}

BigNum Context::RandomOracleSha256(absl::string_view x, const BigNum& max_value) {
  return RandomOracle(x, max_value, 0);
}

BigNum Context::RandomOracleSha384(absl::string_view x, const BigNum& max_value) {
  return RandomOracle(x, max_value, 1);
}

BigNum Context::RandomOracleSha512(absl::string_view x, const BigNum& max_value) {
  return RandomOracle(x, max_value, 2);
}

BigNum Context::RandomOracle(absl::string_view x, const BigNum& max_value, int hash_type) {
  // Example: a 256-bit max_value with SHA-256 gives output_bit_length 512, 2 digests and no
  // excess. A 257-bit max_value gives 513 bits, 3 digests (768 bits) and 255 excess bits.
  int hash_output_length = 256;
  if (hash_type == 2) {
    hash_output_length = 512;
  } else if (hash_type == 1) {
    hash_output_length = 384;
  }
  const int output_bit_length = max_value.BitLength() + hash_output_length;
  const int iter_count = (output_bit_length + hash_output_length - 1) / hash_output_length;
  CHECK_LT(iter_count * hash_output_length, 130048)
      << "The domain bit length must not be greater than 130048. Desired bit length: "
      << output_bit_length;
  const int excess_bit_count = iter_count * hash_output_length - output_bit_length;

  BigNum hash_output = CreateBigNum(uint64_t{0});
  for (int i = 1; i <= iter_count; ++i) {
    // The counter is in minimal big-endian form, a single byte for 1 to 255, followed by x.
    std::string input = CreateBigNum(static_cast<uint64_t>(i)).ToBytes();
    input.append(x.data(), x.size());
    std::string digest;
    if (hash_type == 2) {
      digest = HashSha512(input);
    } else if (hash_type == 1) {
      digest = HashSha384(input);
    } else {
      digest = HashSha256(input);
    }
    // Shifting by one digest length before adding puts each new digest below the earlier ones, so
    // digest 1 holds the top bits.
    hash_output = hash_output.LShift(hash_output_length).Add(CreateBigNum(digest));
  }
  // Dropping the excess low bits keeps exactly output_bit_length bits, one digest length beyond
  // max_value's bits, before the reduction.
  return hash_output.RShift(excess_bit_count).Mod(max_value);
}

BigNum Context::RandomLessThan(const BigNum& max_value) {
  BigNum r = CreateBigNum(uint64_t{0});
  // BN_rand_range draws uniformly from [0, max_value). A zero or negative bound makes the call
  // fail, which stops the process.
  CHECK(1 == BN_rand_range(r.bn_.get(), max_value.bn_.get()));
  return r;
}

BigNum Context::RandomBetween(const BigNum& start, const BigNum& end) {
  CHECK(start < end);
  // The draw is shifted by start: for start 1 and end 2, the draw is from [0, 1), which always
  // gives 1.
  return RandomLessThan(end.Sub(start)).Add(start);
}

std::string Context::RandomBytes(int num_bytes) {
  CHECK_GE(num_bytes, 0) << "num_bytes must be nonnegative, provided value was " << num_bytes
                         << ".";
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[num_bytes]);
  // num_bytes 0 gives an empty string.
  CHECK(1 == RAND_bytes(bytes.get(), num_bytes));
  return std::string(reinterpret_cast<const char*>(bytes.get()), num_bytes);
}

BigNum Context::RandomCoprimeLessThan(const BigNum& m) {
  BigNum r = RandomLessThan(m);
  // Rejection sampling: redraw until the gcd is 1. gcd(0, m) = m, so 0 is rejected for any m > 1
  // but accepted for m = 1, the only value possible there. For m = 12, the accepted values are 1,
  // 5, 7 and 11.
  while (r.Gcd(m).Compare(One()) > 0) {
    r = RandomLessThan(m);
  }
  return r;
}

}  // namespace blinders
