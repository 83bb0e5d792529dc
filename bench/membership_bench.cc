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
// Last, hostile replies at the network's 1 MiB cap, one shape each ("reply_1mib" and
// "reply_1mib_memory"): the worst of them bounds what any reply the network lets through costs.
// The JSON shapes follow, each through the membership client's parser ("client_...") and through
// the conversion service's ("conversion_..."): a reply of JSON values alone, such as
// [{},{},...], costs what the reader builds before it refuses.
//
// VELLUM_BENCH_SMOKE=1 uses small buckets.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_client.h"
#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"
#include "bench/bench_support.h"
#include "bench/ec_floor.h"
#include "bench/peak_memory.h"
#include "platform/foundation/json.h"
#include "platform/utilities/logging.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"
#include "testing/membership_peer.h"

namespace {

using private_membership::blinders::BlindersId;
using private_membership::blinders::PrivateMembershipBlindersMiniClient;
using private_membership::blinders::PrivateMembershipBlindersParameters;

using bench_support::PeakGrowthMiB;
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
    benchmark->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
  }
}
BENCHMARK(BM_Bucket)->Name("bucket")->Apply(BucketSizes);

// The peak memory of the same step, apart from its timing (one probe per size).
void BM_BucketMemory(benchmark::State& state) {
  BucketAnswer made = MakeBucketAnswer(state.range(0));
  double grown = 0;
  for (auto _ : state) {
    grown = PeakGrowthMiB([&] {
      auto response = DeserializePSMResponse(made.answer);
      auto results = made.client->ProcessResponse(*response);
      benchmark::DoNotOptimize(results);
    });
  }
  state.counters["peak_growth_MiB"] = grown;
  state.counters["response_MiB"] = static_cast<double>(made.answer.size()) / (1 << 20);
}
BENCHMARK(BM_BucketMemory)->Name("bucket_memory")->Apply(BucketSizes)->Iterations(1);

// Hostile replies at the network's cap: 1 MiB of one shape each, through the reader alone
// ("reply_1mib", CPU time) and apart from it the peak memory the reader adds
// ("reply_1mib_memory"). A reply the reader refuses costs only its walk up to the refusal; one it
// takes must cost tens of milliseconds and tens of megabytes at most. The last shape is a 1 MiB
// body through the client's own parser (JSON and Base64 around the message).
std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  return out + static_cast<char>(value);
}

std::string Field(int tag, const std::string& body) {
  return Varint(static_cast<uint64_t>(tag) << 3 | 2) + Varint(body.size()) + body;
}

// `unit` repeated while the whole, with the header that `wrap` adds, stays within `size`.
std::string Filled(const std::string& unit, size_t size, size_t header = 4) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() + header <= size) out += unit;
  return out;
}

std::string Repeated(const std::string& unit, size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

constexpr size_t kReplyBytes = size_t{1} << 20;
constexpr size_t kFullBucket = PrivateMembershipBlindersMiniClient::kMaxBucketEntries;
const std::string kEmpty1 = Field(1, "");   // an empty entry of list 1
const std::string kUnknown("\x78\x00", 2);  // field 15, a varint 0: no field of any message

std::string Number(int tag, uint64_t value) {
  return Varint(static_cast<uint64_t>(tag) << 3) + Varint(value);
}

// The most the reader takes, at `size` bytes: the largest reply an honest server sends
// (psm_serialization.h), to the reader's field limit: every encrypted response and named id it
// allows, each response with both buckets' keys, its number and its metadata, and one full bucket
// of entries, each an id, a value and a metadata item of both its fields; the bytes left go to
// one large value, which every decoding step copies.
std::string LargestTaken(size_t size) {
  std::string entries;
  for (size_t i = 0; i < kFullBucket; ++i) entries += Field(1, "i");
  for (size_t i = 0; i < kFullBucket; ++i) entries += Field(2, "v");
  for (size_t i = 0; i < kFullBucket; ++i) entries += Field(3, Field(1, "f") + Field(3, "u"));
  const std::string responseRest =
      Field(5, "") + Number(6, 9) + Field(7, Number(2, 16) + Number(3, 2));
  std::string rest;
  for (size_t i = 1; i < kPSMMaxEncryptedResponses; ++i) {
    rest += Field(1, Field(2, "") + responseRest);
  }
  const std::string named =
      Repeated(Field(1, Field(1, "q") + Field(2, "r")), kPSMMaxDoublyEncryptedIds - 1);
  // The first response: its first named id carries the padding, sized so that the whole is
  // `size` bytes (a longer pad can lengthen the varints of its lengths, hence the second try).
  auto made = [&](size_t pad) {
    return Field(1, Field(1, Field(1, "q") + Field(2, std::string(pad, 'p'))) + named +
                        Field(2, entries) + responseRest) +
           rest;
  };
  size_t pad = size - std::min(size, made(0).size());
  for (int attempt = 0; attempt < 3; ++attempt) {
    const size_t length = made(pad).size();
    if (length == size) break;
    pad = length > size ? pad - std::min(pad, length - size) : pad + (size - length);
  }
  return made(pad);
}

struct ReplyShape {
  const char* name;
  std::string (*make)();
};

const ReplyShape kReplyShapes[] = {
    {"empty_responses", [] { return Filled(kEmpty1, kReplyBytes, 0); }},
    {"empty_named_ids", [] { return Field(1, Filled(kEmpty1, kReplyBytes)); }},
    {"full_id_buckets",
     [] {
       const std::string response = Field(1, Field(2, Repeated(kEmpty1, kFullBucket)));
       return Filled(response, kReplyBytes, 0);
     }},
    {"full_buckets_all_lists",
     [] {
       const std::string entry = kEmpty1 + Field(2, "") + Field(3, "");
       const std::string bucket = Repeated(entry, kFullBucket);
       return Filled(Field(1, Field(2, bucket) + Field(5, bucket)), kReplyBytes, 0);
     }},
    {"full_metadata_buckets",
     [] {
       const std::string bucket = Repeated(Field(3, ""), kFullBucket);
       return Filled(Field(1, Field(2, bucket) + Field(5, bucket)), kReplyBytes, 0);
     }},
    {"unknown_fields", [] { return Filled(kUnknown, kReplyBytes, 0); }},
    {"unknown_in_response", [] { return Field(1, Filled(kUnknown, kReplyBytes)); }},
    {"unknown_in_bucket", [] { return Field(1, Field(2, Filled(kUnknown, kReplyBytes, 8))); }},
    {"bucket_occurrences", [] { return Field(1, Filled(Field(2, ""), kReplyBytes)); }},
    {"metadata_occurrences", [] { return Field(1, Filled(Field(7, ""), kReplyBytes)); }},
    {"named_id_fields", [] { return Field(1, Field(1, Filled(kEmpty1, kReplyBytes, 8))); }},
    {"largest_taken", [] { return LargestTaken(kReplyBytes); }},
};
constexpr int64_t kMessageShapes = std::size(kReplyShapes);

// The 1 MiB body of the client's own parser: JSON around the web-safe Base64 of the most the
// reader takes.
std::string ClientBody() {
  const std::string head = "{\"psm_response\":\"";
  const std::string tail = "\"}";
  const size_t encoded = kReplyBytes - head.size() - tail.size();
  const std::string bytes = LargestTaken(encoded / 4 * 3);
  std::string text;
  text.reserve(encoded);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) text += kAlphabet[(n >> shift) & 63];
  }
  return head + text + tail;
}

// `open`, then `unit(i)` for i = 0, 1, ... joined by commas, then `close`, while the whole stays
// within 1 MiB.
template <typename Unit>
std::string JSONFilled(const std::string& open, Unit unit, const std::string& close) {
  std::string out = open;
  for (size_t i = 0;; ++i) {
    const std::string next = (i == 0 ? "" : ",") + unit(i);
    if (out.size() + next.size() + close.size() > kReplyBytes) break;
    out += next;
  }
  return out + close;
}

std::string JSONList(const std::string& unit) {
  return JSONFilled(
      "[", [&](size_t) { return unit; }, "]");
}

// JSON bodies at the cap, read by the JSON reader of the membership client and of the conversion
// service: the tree with the most values per byte (empty objects or arrays in one array), scalars,
// an object of distinct keys, one number of 1 MiB of digits and one string of escapes.
struct JSONShape {
  const char* name;
  std::string (*make)();
};

const JSONShape kJSONShapes[] = {
    {"json_body", ClientBody},
    {"json_empty_objects", [] { return JSONList("{}"); }},
    {"json_empty_arrays", [] { return JSONList("[]"); }},
    {"json_zeros", [] { return JSONList("0"); }},
    {"json_distinct_keys",
     [] {
       return JSONFilled(
           "{", [](size_t i) { return "\"" + std::to_string(i) + "\":0"; }, "}");
     }},
    {"json_long_number", [] { return "[0." + std::string(kReplyBytes - 4, '1') + "]"; }},
    {"json_escaped_text",
     [] {
       std::string text = "[\"";
       while (text.size() + 6 + 2 <= kReplyBytes) text += "\\u00e9";
       return text + "\"]";
     }},
};
constexpr int64_t kJSONShapeCount = std::size(kJSONShapes);

// The rows: the message shapes through the message reader, then each JSON shape through the
// membership client's parser, then each through the conversion service's.
enum class Reader { kMessage, kMembershipClient, kConversionService };

Reader ReaderOf(int64_t row) {
  if (row < kMessageShapes) return Reader::kMessage;
  return row < kMessageShapes + kJSONShapeCount ? Reader::kMembershipClient
                                                : Reader::kConversionService;
}

const JSONShape& JSONShapeOf(int64_t row) {
  return kJSONShapes[(row - kMessageShapes) % kJSONShapeCount];
}

const std::shared_ptr<ZIRPrivateSetMembershipClient>& MembershipClient() {
  static const auto client = ZIRPrivateSetMembershipClient::initWithEmailAddress("a@b.c", "app");
  return client;
}

// One run of the row: false when the reader took a reply it should not have.
bool ReadReply(int64_t row, const std::string& input) {
  switch (ReaderOf(row)) {
    case Reader::kMembershipClient:
      return !MembershipClient()->parsedPSMValueFromResponse(input).has_value();
    case Reader::kConversionService: {
      platform::Error error;
      auto dictionary = ZIRParseJSONDictionary(input, &error);
      benchmark::DoNotOptimize(dictionary);
      return true;
    }
    case Reader::kMessage:
      break;
  }
  auto response = DeserializePSMResponse(input);
  benchmark::DoNotOptimize(response);
  return true;
}

std::string ReplyInput(int64_t row) {
  return ReaderOf(row) == Reader::kMessage ? kReplyShapes[row].make() : JSONShapeOf(row).make();
}

void ReplyShapes(benchmark::internal::Benchmark* benchmark) {
  for (int64_t row = 0; row < kMessageShapes + 2 * kJSONShapeCount; ++row) benchmark->Arg(row);
  benchmark->Unit(benchmark::kMillisecond);
}

void NameReply(benchmark::State& state, const std::string& input) {
  const int64_t row = state.range(0);
  state.counters["reply_MiB"] = static_cast<double>(input.size()) / (1 << 20);
  switch (ReaderOf(row)) {
    case Reader::kMessage:
      state.SetLabel(kReplyShapes[row].name);
      // Whether the reader takes the message (1) or refuses it (0).
      state.counters["taken"] = DeserializePSMResponse(input).ok();
      return;
    case Reader::kMembershipClient:
      state.SetLabel(std::string("client_") + JSONShapeOf(row).name);
      return;
    case Reader::kConversionService: {
      state.SetLabel(std::string("conversion_") + JSONShapeOf(row).name);
      // Whether the JSON reader takes the text (1) or refuses it (0).
      platform::JSONReadError error;
      state.counters["taken"] = ZIRValueFromReplyJSON(input, &error).has_value();
      return;
    }
  }
}

void BM_Reply1MiB(benchmark::State& state) {
  const std::string input = ReplyInput(state.range(0));
  NameReply(state, input);
  if (ReaderOf(state.range(0)) == Reader::kMessage &&
      std::string(kReplyShapes[state.range(0)].name) == "largest_taken" &&
      !DeserializePSMResponse(input).ok()) {
    state.SkipWithError("the largest reply an honest server sends was refused");
    return;
  }
  for (auto _ : state) {
    if (!ReadReply(state.range(0), input)) {
      state.SkipWithError("a hostile reply gave a value");
      break;
    }
  }
}
BENCHMARK(BM_Reply1MiB)->Name("reply_1mib")->Apply(ReplyShapes);

void BM_Reply1MiBMemory(benchmark::State& state) {
  const std::string input = ReplyInput(state.range(0));
  NameReply(state, input);
  const int64_t row = state.range(0);
  ReadReply(row, "");  // the client is made outside the probe
  double grown = 0;
  for (auto _ : state) grown = PeakGrowthMiB([&] { ReadReply(row, input); });
  state.counters["peak_growth_MiB"] = grown;
}
BENCHMARK(BM_Reply1MiBMemory)->Name("reply_1mib_memory")->Apply(ReplyShapes)->Iterations(1);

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
  DOZSetLogSink([](const DOZLogLine&) {});  // the conversion reader logs every refusal
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
