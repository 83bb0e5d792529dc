// The commutative cipher against the floor it is built on: one variable-base scalar multiplication
// on P-256 by BoringSSL directly. Encrypt adds hashing to the curve and the point encoding;
// Decrypt adds point decoding and encoding. After the runs the ratios to the raw multiplication
// are printed beside their goals (Encrypt within 1.6x, Decrypt within 1.4x).
//
// VELLUM_BENCH_SMOKE=1 cycles over a few plaintexts instead of many.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/nid.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "privacy/blinders/context.h"
#include "privacy/blinders/ec_commutative_cipher.h"
#include "privacy/blinders/ec_group.h"

namespace {

using blinders::ECCommutativeCipher;

bool Smoke() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && std::string(smoke) == "1";
}

size_t PlaintextCount() { return Smoke() ? 8 : 1024; }

// The machine may be shared: outside the smoke run, the ratios use the median of several
// repetitions.
void Repeat(benchmark::internal::Benchmark* benchmark) {
  if (!Smoke()) benchmark->Repetitions(5)->ReportAggregatesOnly(true);
}

std::vector<std::string> Plaintexts() {
  std::vector<std::string> plaintexts;
  for (size_t i = 0; i < PlaintextCount(); ++i) {
    plaintexts.push_back("user" + std::to_string(i) + "@example.com");
  }
  return plaintexts;
}

std::unique_ptr<ECCommutativeCipher> NewCipher(int hash_type) {
  return *ECCommutativeCipher::CreateWithNewKey(NID_X9_62_prime256v1, hash_type);
}

void BM_RawEcPointMulP256(benchmark::State& state) {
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
BENCHMARK(BM_RawEcPointMulP256)->Name("raw_ec_point_mul_p256")->Apply(Repeat);

// Runs `operation` over the inputs in turn, stopping at the first failure.
template <typename Operation>
void RunOverInputs(benchmark::State& state, const std::vector<std::string>& inputs,
                   Operation operation) {
  size_t i = 0;
  for (auto _ : state) {
    absl::StatusOr<std::string> output = operation(inputs[i++ % inputs.size()]);
    if (!output.ok()) {
      state.SkipWithError(std::string(output.status().message()).c_str());
      break;
    }
    benchmark::DoNotOptimize(output);
  }
}

void BM_Encrypt(benchmark::State& state) {
  std::unique_ptr<ECCommutativeCipher> cipher = NewCipher(static_cast<int>(state.range(0)));
  RunOverInputs(state, Plaintexts(), [&](const std::string& m) { return cipher->Encrypt(m); });
}
BENCHMARK(BM_Encrypt)->Name("encrypt/hash_type")->DenseRange(0, 3)->Apply(Repeat);

// Decrypts what a server returns: the client's ciphertexts encrypted again under its own key.
void BM_Decrypt(benchmark::State& state) {
  std::unique_ptr<ECCommutativeCipher> cipher = NewCipher(ECCommutativeCipher::SHA256);
  std::unique_ptr<ECCommutativeCipher> server = NewCipher(ECCommutativeCipher::SHA256);
  std::vector<std::string> ciphertexts;
  for (const std::string& plaintext : Plaintexts()) {
    ciphertexts.push_back(*server->ReEncrypt(*cipher->Encrypt(plaintext)));
  }
  RunOverInputs(state, ciphertexts, [&](const std::string& c) { return cipher->Decrypt(c); });
}
BENCHMARK(BM_Decrypt)->Name("decrypt")->Apply(Repeat);

void BM_CreateGroup(benchmark::State& state) {
  blinders::Context context;
  for (auto _ : state) {
    absl::StatusOr<blinders::ECGroup> group =
        blinders::ECGroup::CreateGroup(NID_X9_62_prime256v1, &context);
    benchmark::DoNotOptimize(group);
  }
}
BENCHMARK(BM_CreateGroup)->Name("create_group_p256")->Apply(Repeat);

void BM_CreateWithNewKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(NewCipher(ECCommutativeCipher::SHA256));
  }
}
BENCHMARK(BM_CreateWithNewKey)->Name("create_cipher_with_new_key_p256")->Apply(Repeat);

// Keeps each benchmark's time per iteration (the median when repeated), for the ratios printed
// at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name =
          run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    auto floor = times_.find("raw_ec_point_mul_p256");
    if (floor == times_.end() || floor->second <= 0) return;
    struct Goal {
      const char* name;
      double goal;
    };
    const Goal goals[] = {{"encrypt/hash_type/0", 1.6},
                          {"encrypt/hash_type/1", 0},
                          {"encrypt/hash_type/2", 0},
                          {"encrypt/hash_type/3", 0},
                          {"decrypt", 1.4}};
    std::ostream& out = GetOutputStream();
    out << "\nRatio to one raw EC_POINT_mul on P-256:\n";
    for (const Goal& goal : goals) {
      auto it = times_.find(goal.name);
      if (it == times_.end()) continue;
      const double ratio = it->second / floor->second;
      char line[128];
      if (goal.goal > 0) {
        std::snprintf(line, sizeof(line), "  %-22s %5.2fx (goal %.1fx: %s)\n", goal.name, ratio,
                      goal.goal, ratio <= goal.goal ? "met" : "MISSED");
      } else {
        std::snprintf(line, sizeof(line), "  %-22s %5.2fx\n", goal.name, ratio);
      }
      out << line;
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
