// The floor of the membership cryptography, shared by the programs that weigh it: one
// variable-base P-256 multiplication by BoringSSL directly, and the making of the P-256 group.
#ifndef BENCH_EC_FLOOR_H_
#define BENCH_EC_FLOOR_H_

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/nid.h>

#include "privacy/blinders/context.h"
#include "privacy/blinders/ec_group.h"

namespace bench_support {

inline void RawEcPointMulP256(benchmark::State& state) {
  BN_CTX* ctx = BN_CTX_new();
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* scalar = BN_new();
  BIGNUM* base_scalar = BN_new();
  BN_rand_range(scalar, EC_GROUP_get0_order(group));
  BN_rand_range(base_scalar, EC_GROUP_get0_order(group));
  EC_POINT* point = EC_POINT_new(group);
  EC_POINT_mul(group, point, base_scalar, nullptr, nullptr, ctx);
  EC_POINT* result = EC_POINT_new(group);
  for (auto _ : state) {
    if (1 != EC_POINT_mul(group, result, nullptr, point, scalar, ctx)) {
      state.SkipWithError("EC_POINT_mul failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  EC_POINT_free(result);
  EC_POINT_free(point);
  BN_free(base_scalar);
  BN_free(scalar);
  EC_GROUP_free(group);
  BN_CTX_free(ctx);
}

// Making the P-256 group, which every new membership key starts with.
inline void CreateGroupP256(benchmark::State& state) {
  blinders::Context context;
  for (auto _ : state) {
    absl::StatusOr<blinders::ECGroup> group =
        blinders::ECGroup::CreateGroup(NID_X9_62_prime256v1, &context);
    benchmark::DoNotOptimize(group);
  }
}

}  // namespace bench_support

#endif  // BENCH_EC_FLOOR_H_
