// blinders::Context: one place for the big-number scratch space, the digests, the random oracle
// and the random draws of the membership cryptography. Every hashed bucket id, value key and curve
// point passes through one.
//
// A context and every BigNum, group and point made with it belong to one thread at a time (the
// scratch space and the digest context are shared and unsynchronised), and must be released
// before the context. A failed library call stops the process: it is a broken invariant, never
// the result of input data.
#ifndef PRIVACY_BLINDERS_CONTEXT_H_
#define PRIVACY_BLINDERS_CONTEXT_H_

#include <openssl/bn.h>
#include <openssl/digest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "privacy/blinders/big_num.h"

namespace blinders {

class Context {
 public:
  // Requires a seeded random source.
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  virtual ~Context();

  virtual std::string HashSha256(absl::string_view bytes);  // 32 bytes
  virtual std::string HashSha384(absl::string_view bytes);  // 48 bytes
  virtual std::string HashSha512(absl::string_view bytes);  // 64 bytes

  // RandomOracle with hash types 0, 1 and 2.
  virtual BigNum RandomOracleSha256(absl::string_view x, const BigNum& max_value);
  virtual BigNum RandomOracleSha384(absl::string_view x, const BigNum& max_value);
  virtual BigNum RandomOracleSha512(absl::string_view x, const BigNum& max_value);

  // Uniform in [0, max_value).
  virtual BigNum RandomLessThan(const BigNum& max_value);
  // Uniform in [start, end); requires start < end.
  virtual BigNum RandomBetween(const BigNum& start, const BigNum& end);
  // `num_bytes` random bytes; requires num_bytes >= 0.
  virtual std::string RandomBytes(int num_bytes);
  // Uniform among the numbers in [0, m) coprime to m (0 for m = 1).
  virtual BigNum RandomCoprimeLessThan(const BigNum& m);

  // A deterministic map of byte strings to [0, max_value): the counter-prefixed digests
  // H(1 || x) || H(2 || x) || ..., one digest length longer than max_value needs, cut to that
  // many top bits and reduced modulo max_value. Hash type 1 is SHA-384, 2 is SHA-512, any other
  // value SHA-256. The bit length of max_value must stay below 130048 minus one digest length.
  virtual BigNum RandomOracle(absl::string_view x, const BigNum& max_value, int hash_type);

  BN_CTX* GetBnCtx() { return bn_ctx_.get(); }
  BigNum CreateBigNum(uint64_t number) { return BigNum(bn_ctx_.get(), number); }
  BigNum CreateBigNum(absl::string_view bytes) { return BigNum(bn_ctx_.get(), bytes); }
  BigNum CreateBigNum(BigNum::BignumPtr bn) { return BigNum(bn_ctx_.get(), std::move(bn)); }

  const BigNum& Zero() const { return zero_bn_; }
  const BigNum& One() const { return one_bn_; }
  const BigNum& Two() const { return two_bn_; }
  const BigNum& Three() const { return three_bn_; }

 private:
  struct BnCtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
  };
  struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };

  // Feeds `bytes` to the started digest context and returns the digest.
  std::string FinishHash(absl::string_view bytes);

  std::unique_ptr<BN_CTX, BnCtxDeleter> bn_ctx_;
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> evp_md_ctx_;
  BigNum zero_bn_;
  BigNum one_bn_;
  BigNum two_bn_;
  BigNum three_bn_;
};

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_CONTEXT_H_
