// One membership lookup on the client, against the floor of what it cannot avoid: its two P-256
// scalar multiplications (encrypting the id, removing the key from the server's answer) and
// making the group. The lookup is the whole client road: the mini client with a new key, the
// request and its encoding, decoding the server's answer and processing it; the server's own work
// runs with the timer paused. Goal: within 1.2x of the floor.
//
// Then one response with a bucket of N entries through decoding and processing ("bucket"), and
// apart from it the peak memory the step adds ("bucket_memory", measured in a child process and
// run after every timing, so that the fork never touches the pages a timed loop uses); time and
// memory should grow linearly in N.
//
// VELLUM_BENCH_SMOKE=1 uses small buckets.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"
#include "bench/bench_support.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"
#include "testing/membership_peer.h"

namespace {

using private_membership::blinders::BlindersId;
using private_membership::blinders::PrivateMembershipBlindersMiniClient;
using private_membership::blinders::PrivateMembershipBlindersParameters;

using bench_support::Repeat;
using bench_support::Smoke;

constexpr PrivateMembershipBlindersParameters kParameters{
    .hashed_non_sensitive_id_prefix_bit_length = 0, .hash_type = 2, .max_hash_prefixes_count = 0};

const BlindersId kMember{.public_id = "app",
                         .non_sensitive_id = std::string(32, 'm'),
                         .sensitive_id = std::string(32, 'm')};

BENCHMARK(bench_support::RawEcPointMulP256)->Name("raw_ec_point_mul_p256")->Apply(Repeat);

BENCHMARK(bench_support::CreateGroupP256)->Name("create_group_p256")->Apply(Repeat);

std::unique_ptr<testing_support::MembershipPeer> NewPeer() {
  auto peer = testing_support::MembershipPeer::start({}).value();
  peer->addMember(
      {.non_sensitive_id = kMember.non_sensitive_id, .sensitive_id = kMember.sensitive_id},
      "value");
  return peer;
}

void BM_Lookup(benchmark::State& state) {
  auto peer = NewPeer();
  for (auto _ : state) {
    auto client = PrivateMembershipBlindersMiniClient::Create({kMember}, kParameters);
    auto request = (*client)->CreateRequest(3);
    std::string bytes = SerializePSMRequest(*request);
    state.PauseTiming();
    std::string answer = *peer->answerRequest(bytes);
    state.ResumeTiming();
    auto response = DeserializePSMResponse(answer);
    auto results = (*client)->ProcessResponse(*response);
    if (!results.ok() || results->empty() || !(*results)[0].is_member) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_Lookup)->Name("lookup")->Apply(Repeat);

// The current resident set in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Peak memory added by one decode and processing of `answer`, measured in a child so that each
// size starts from the same state.
double PeakGrowthMiB(PrivateMembershipBlindersMiniClient& client, const std::string& answer) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Free heap inherited from the parent goes back first, so the step cannot hide in it.
    malloc_trim(0);
    long before = ResidentKiB();
    auto response = DeserializePSMResponse(answer);
    auto results = client.ProcessResponse(*response);
    benchmark::DoNotOptimize(results);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    long grown = usage.ru_maxrss - before;
    ssize_t written = write(fds[1], &grown, sizeof(grown));
    _exit(written == sizeof(grown) ? 0 : 1);
  }
  close(fds[1]);
  long grown = -1;
  if (read(fds[0], &grown, sizeof(grown)) != sizeof(grown)) grown = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(grown) / 1024.0;
}

// A client and the server's answer carrying a bucket of `entries` members.
struct BucketAnswer {
  std::unique_ptr<PrivateMembershipBlindersMiniClient> client;
  std::string answer;
};

BucketAnswer MakeBucketAnswer(int64_t entries) {
  auto peer = NewPeer();
  // Plain buckets carrying 32-byte lookup ids; every other member shares the one bucket.
  for (int64_t i = 1; i < entries; ++i) {
    std::string id = "member-" + std::to_string(i);
    peer->addMember({.non_sensitive_id = id, .sensitive_id = id}, "value-" + std::to_string(i));
  }
  BucketAnswer made;
  made.client = *PrivateMembershipBlindersMiniClient::Create({kMember}, kParameters);
  made.answer = *peer->answerRequest(SerializePSMRequest(*made.client->CreateRequest(3)));
  return made;
}

void BM_Bucket(benchmark::State& state) {
  const int64_t entries = state.range(0);
  BucketAnswer made = MakeBucketAnswer(entries);
  auto& client = made.client;
  const std::string& answer = made.answer;
  state.counters["response_MiB"] = static_cast<double>(answer.size()) / (1 << 20);
  for (auto _ : state) {
    auto response = DeserializePSMResponse(answer);
    auto results = client->ProcessResponse(*response);
    if (!results.ok() || results->empty() || (*results)[0].value != "value") {
      state.SkipWithError("bucket lookup failed");
      break;
    }
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations() * entries);
}

void BucketSizes(benchmark::internal::Benchmark* benchmark) {
  if (Smoke()) {
    benchmark->Arg(250)->Arg(500);
  } else {
    benchmark->Arg(12500)->Arg(25000)->Arg(50000)->Unit(benchmark::kMillisecond);
  }
}
BENCHMARK(BM_Bucket)->Name("bucket")->Apply(BucketSizes);

// The peak memory of the same step, apart from its timing (one probe per size).
void BM_BucketMemory(benchmark::State& state) {
  BucketAnswer made = MakeBucketAnswer(state.range(0));
  double grown = 0;
  for (auto _ : state) grown = PeakGrowthMiB(*made.client, made.answer);
  state.counters["peak_growth_MiB"] = grown;
  state.counters["response_MiB"] = static_cast<double>(made.answer.size()) / (1 << 20);
}
BENCHMARK(BM_BucketMemory)->Name("bucket_memory")->Apply(BucketSizes)->Iterations(1);

class RatioReporter : public bench_support::TimesReporter {
 public:
  RatioReporter() : TimesReporter(/*cpu_time=*/true) {}

  void PrintRatio() const {
    const double mul = time("raw_ec_point_mul_p256");
    const double group = time("create_group_p256");
    const double lookup = time("lookup");
    if (mul <= 0 || group <= 0 || lookup <= 0) return;
    const double ratio = lookup / (2 * mul + group);
    char line[160];
    std::snprintf(line, sizeof(line),
                  "\nOne lookup (client CPU) against 2 raw P-256 multiplications + group creation: "
                  "%.2fx (goal 1.2x: %s)\n",
                  ratio, ratio <= 1.2 ? "met" : "MISSED");
    GetOutputStream() << line;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
