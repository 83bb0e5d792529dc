// What several benchmark programs share: the smoke switch, repetitions for ratios, the floor of
// the membership cryptography (one variable-base P-256 multiplication by BoringSSL directly) and a
// console reporter that keeps each benchmark's time for the ratios a program prints at the end.
#ifndef BENCH_BENCH_SUPPORT_H_
#define BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/nid.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "privacy/blinders/context.h"
#include "privacy/blinders/ec_group.h"

namespace bench_support {

// VELLUM_BENCH_SMOKE=1: the small sizes CI runs.
inline bool Smoke() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && std::string(smoke) == "1";
}

// The machine may be shared: outside the smoke run, ratios use the median of several repetitions.
inline void Repeat(benchmark::internal::Benchmark* benchmark) {
  if (!Smoke()) benchmark->Repetitions(5)->ReportAggregatesOnly(true);
}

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

// Keeps each benchmark's time per iteration (the median when repeated), by name with its
// arguments ("encrypt/hash_type/0"): real time, or CPU time when asked.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  explicit TimesReporter(bool cpu_time = false) : cpu_time_(cpu_time) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name =
          run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      const double time = cpu_time_ ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = time;
        counters_[name] = run.counters;
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        times_[name] = time;
        counters_[name] = run.counters;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of a benchmark that ran, or 0.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  // A counter of a benchmark that ran (its median when repeated), or 0.
  double counter(const std::string& name, const std::string& counter) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return 0;
    auto found = it->second.find(counter);
    return found == it->second.end() ? 0 : static_cast<double>(found->second);
  }

 private:
  const bool cpu_time_;
  std::map<std::string, double> times_;
  std::map<std::string, benchmark::UserCounters> counters_;
  std::set<std::string> medians_;
};

}  // namespace bench_support

#endif  // BENCH_BENCH_SUPPORT_H_
