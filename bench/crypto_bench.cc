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
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ec_floor.h"
#include "privacy/blinders/context.h"
#include "privacy/blinders/ec_commutative_cipher.h"
#include "privacy/blinders/ec_group.h"

namespace {

using blinders::ECCommutativeCipher;

using bench_support::Repeat;

size_t PlaintextCount() { return bench_support::Smoke() ? 8 : 1024; }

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

BENCHMARK(bench_support::RawEcPointMulP256)->Name("raw_ec_point_mul_p256")->Apply(Repeat);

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

BENCHMARK(bench_support::CreateGroupP256)->Name("create_group_p256")->Apply(Repeat);

void BM_CreateWithNewKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(NewCipher(ECCommutativeCipher::SHA256));
  }
}
BENCHMARK(BM_CreateWithNewKey)->Name("create_cipher_with_new_key_p256")->Apply(Repeat);

// Prints each operation's ratio to the raw multiplication beside its goal.
class RatioReporter : public bench_support::TimesReporter {
 public:
  void PrintRatios() const {
    const double floor = time("raw_ec_point_mul_p256");
    if (floor <= 0) return;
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
      const double measured = time(goal.name);
      if (measured <= 0) continue;
      const double ratio = measured / floor;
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
