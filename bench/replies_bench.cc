// Every reader of outside bytes, at its cap, with the shapes that are cheapest to send and
// costliest to read: many empty messages or values, unknown fields and texts, varints that run
// the whole reply, packed runs, deep nesting within the limits, long numbers, white space,
// escapes, compressed bodies that inflate far (or to nothing), and the largest reply each reader
// takes. "reply_at_cap" reads one reply as the library reads it on the worker queue: the
// configuration fetch (its decode and the audience store's measuring in place, which come before
// anything is copied or stored), the deferred deep link, the search-ad attribution, the
// experiments (inflating and decoding) and the SKAdNetwork conversion value; and the one Base64
// decoder, a link's URL and query, and the vault's upload reader. "reply_fetched" takes the
// same readers behind the network: served, fetched with the request's own cap (or the network
// object's, for the search ads and the membership replies), inflated as it arrives. The membership
// and conversion clients' parsers have their rows in membership_bench ("reply_1mib").
//
// The figures: the CPU time of one read, and apart from it the peak heap the read adds
// (peak_growth_MiB: this program counts every block malloc hands out and takes back, so the
// figure is the heap in use at its highest during the read, less what was in use before it). A row
// whose read takes more than 50 ms of CPU (in an optimised build) or adds more than 64 MiB ends
// with an error, and so does a row whose reply is taken where it is meant to be refused or the
// other way round: a reader whose limit is removed, or a largest reply that no longer fits, shows
// here as a failed row. "taken" says whether the reader takes the reply (1) or refuses it (0).
// VELLUM_BENCH_SMOKE=1 runs the same rows three times each. A row's time is judged on its cheapest
// read.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bench/counted_heap.h"
#include "bench/judge_time.h"
#include "measurement/core/measurement.h"
#include "measurement/data/audience.h"
#include "measurement/data/audience_filters.h"
#include "measurement/data/audience_test_util.h"
#include "measurement/data/search_ad_reporter.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/experiment_fetcher.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/url.h"
#include "platform/utilities/gzip.h"
#include "platform/utilities/network.h"
#include "testing/bytes.h"
#include "testing/loopback_server.h"
#include "web/multipart.h"

namespace {

using bench_support::PeakHeapGrowthMiB;

constexpr double kMaxCPUMilliseconds = 50;
// Runs of a row at the smoke size (the cheapest of them is judged).
constexpr int kSmokeRuns = 3;
using bench_support::kJudgeTime;
constexpr double kMaxPeakGrowthMiB = 64;

// ---- Building replies ----

// A length-delimited field.
std::string Field(int tag, const std::string& body) {
  return testing_support::delimitedBytes(static_cast<uint32_t>(tag), body);
}

// `unit` repeated while the whole stays within `size` bytes less `header` (room for the fields
// around it).
std::string Filled(const std::string& unit, size_t size, size_t header = 8) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() + header <= size) out += unit;
  return out;
}

// `open`, then `unit` joined by commas, then `close`, within `size` bytes.
std::string JSONFilled(const std::string& open, const std::string& unit, const std::string& close,
                       size_t size) {
  std::string out = open;
  out.reserve(size);
  for (size_t i = 0;; ++i) {
    const size_t next = (i == 0 ? 0 : 1) + unit.size();
    if (out.size() + next + close.size() > size) break;
    if (i != 0) out += ',';
    out += unit;
  }
  return out + close;
}

std::string JSONNested(size_t depth) {
  return std::string(depth, '[') + "0" + std::string(depth, ']');
}

std::string Gzipped(const std::string& bytes) { return *doz_dataByGzippingData(bytes); }

// ---- The readers ----

enum class Reader {
  kConfiguration,
  kDeepLink,
  kSearchAd,
  kExperiments,
  kSKAN,
  kBase64,     // the one Base64 decoder (membership replies), at the membership reply's 1 MiB
  kURL,        // a link's URL and its query, as a deep link's is read
  kMultipart,  // the vault's upload reader, one body
};

constexpr size_t kMembershipReplyCap = size_t{1} << 20;

// A multipart sink that keeps nothing.
class DroppingSink : public web::MultipartReader::Sink {
 public:
  bool partBegin(const web::MultipartReader::Part&) override { return true; }
  bool partData(std::string_view) override { return true; }
  bool partEnd() override { return true; }
};
constexpr const char* kMultipartBoundary =
    "----boundary-of-seventy-characters-0123456789012345678901234567890123";

// One read of `body` as the library reads it; whether the reader took it.
bool Read(Reader reader, const std::string& body) {
  switch (reader) {
    case Reader::kBase64: {
      std::string out;
      return platform::decodeURLSafeBase64(body, &out);
    }
    case Reader::kURL: {
      absl::StatusOr<platform::URL> url = platform::URL::parse(body);
      return url.ok() && !url->queryItems().empty();
    }
    case Reader::kMultipart: {
      DroppingSink sink;
      web::MultipartReader multipart(kMultipartBoundary, &sink);
      // As a connection hands it in: pieces of 64 KiB.
      for (size_t at = 0; at < body.size(); at += 64 << 10) {
        if (!multipart.feed(std::string_view(body).substr(at, 64 << 10))) return false;
      }
      return multipart.complete();
    }
    case Reader::kConfiguration: {
      // As the fetch reads it: the settings decoded and the audiences' encodings found, then
      // each audience decoded and measured in turn, as the steps of its arrival do.
      absl::StatusOr<APMConfigurationReply> reply = APMSplitMeasurementConfig(body);
      if (!reply.ok()) return false;
      // The audiences are counted against the limits the configuration itself sets.
      if (reply->audienceCount >
          static_cast<size_t>(
              APMAudienceLimits::of(*APMRemoteConfig::readerOf("app", reply->settings))
                  .maxAudienceCount)) {
        return false;
      }
      size_t held = 0;
      for (std::string_view encoded : reply->audiences) {
        std::optional<APMPBAudience> audience =
            APMPBAudience::initWithBuffer(encoded, kAPMAudienceDecodeLimits);
        if (!audience) return false;
        held += APMAudienceHeldBytes(*audience, kAPMAudienceMaxConfigurationBytes - held);
        if (held > kAPMAudienceMaxConfigurationBytes) return false;
      }
      return true;
    }
    case Reader::kDeepLink:
      return APMMeasurement::deepLinkInfoFromResponseData(body).has_value();
    case Reader::kSearchAd: {
      std::string reason;
      return APMSearchAdReporter::replyFromData(body, &reason).has_value();
    }
    case Reader::kExperiments: {
      // As the fetch's completion does: inflated within the reply cap, then decoded.
      absl::StatusOr<std::string> inflated =
          doz_dataByInflatingGzippedData(body, APMETaskManager::kMaxResponseBytes);
      if (!inflated.ok()) return false;
      auto snapshots = APMETaskManager::experimentSnapshotsFromData(*inflated);
      return snapshots.has_value() && !snapshots->empty();
    }
    case Reader::kSKAN: {
      // A gzipped body comes labelled as one; the rest as they are.
      VUZHTTPResponse response;
      response.statusCode = 200;
      if (body.rfind("\x1f\x8b", 0) == 0) response.allHeaderFields["Content-Encoding"] = "gzip";
      const std::optional<std::string> inflated =
          APMMeasurement::SKANInflatedResponseBody(response, body);
      return APMPBSkAdNetworkConversionValueResponse::initWithBuffer(
                 inflated ? std::string_view(*inflated) : std::string_view(body),
                 APMMeasurement::kSKANResponseLimits)
          .has_value();
    }
  }
  return false;
}

// ---- The rows ----

constexpr size_t kNetworkCap = VUZAvavodu::kMaxResponseBytes;
constexpr size_t kConfigCap = kAPMConfigurationMaxReplyBytes;
constexpr size_t kSearchAdCap = APMSearchAdReporter::kMaxReplyBytes;
constexpr size_t kDeepLinkCap = APMMeasurement::kDeferredDeepLinkMaxReplyBytes;
constexpr size_t kExperimentsCap = APMETaskManager::kMaxResponseBytes;
constexpr size_t kSKANCap = APMMeasurement::kSKANMaxInflatedResponseBytes;
// Field 15, a varint 0: no field of the experiment or conversion-value replies; field 12 likewise
// of the configuration.
const std::string kEmptyVarintField("\x78\x00", 2);
const std::string kEmptyConfigVarintField("\x60\x00", 2);

// As many fields the configuration does not define as its reader takes, whatever their kind (they
// are read with its settings, everything but its audiences).
constexpr size_t kConfigUnknownFieldsTaken =
    kAPMConfigurationSettingsLimits.maxFields / measurement_messages::kDecodeFieldsPerUnknownField;
// Field 12 (no field of the configuration) as a varint, its key in 5 bytes and its value in 10;
// and the same key in 6 bytes.
const std::string kLongKeyLongValue =
    std::string("\xe0\x80\x80\x80\x00", 5) + std::string(9, '\x80') + std::string(1, '\0');
// The configuration's version (field 1, a number) the same way.
const std::string kLongKnownKeyLongValue =
    std::string("\x88\x80\x80\x80\x00", 5) + std::string(9, '\xff') + std::string(1, '\x01');
const std::string kLongerKeyLongValue =
    std::string("\xe0\x80\x80\x80\x80\x00", 6) + std::string(9, '\x80') + std::string(1, '\0');

// One field `key` whose varint runs the whole `size`: continuation bytes, then a last byte.
std::string LongVarint(char key, size_t size) {
  std::string out(size, '\x80');
  out.front() = key;
  out.back() = '\0';
  return out;
}

// A configuration of these audiences (audience_test_util).
std::string AudienceConfiguration(const std::vector<APMPBAudience>& audiences) {
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, "app");
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kAudiences, audiences);
  return config.protoBuffer().value_or("");
}
// The same with the largest audience limits a reply may set among its settings.
std::string LargestLimitsConfiguration(const std::vector<APMPBAudience>& audiences) {
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, "app");
  std::vector<APMPBSetting> settings(2);
  APMPBMessageSetString(settings[0], APMPBSetting::kName, "measurement.audience.max_count");
  APMPBMessageSetString(settings[0], APMPBSetting::kValue, "500");
  APMPBMessageSetString(settings[1], APMPBSetting::kName,
                        "measurement.audience.filter_max_count_per_audience");
  APMPBMessageSetString(settings[1], APMPBSetting::kValue, "100");
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings, settings);
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kAudiences, audiences);
  return config.protoBuffer().value_or("");
}
std::string ListConfiguration(int audiences) {
  return AudienceConfiguration(audience_test::servedLargestLists(audiences));
}

// A program entity nested `depth` deep, repeated to fill the configuration.
std::string NestedEntities(size_t size) {
  std::string entity = Field(4, "x");
  for (int level = 0; level < measurement_messages::kMaxMessageNestingDepth - 2; ++level) {
    entity = Field(2, entity);
  }
  return Field(9, Field(1, Filled(entity, size - 16)));
}

std::string Repeated(const std::string& unit, size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// An experiment reply: one snapshot of one experiment holding `flags` copies of `flag`.
std::string ExperimentReply(size_t flags, const std::string& flag) {
  const std::string experiment =
      Field(2, std::string("\x08\x05", 2) + Repeated(Field(2, flag), flags));
  return Field(1, Field(1, "sdk") + experiment);
}

// The largest deep-link reply the reader takes: a link of `link` bytes.
std::string DeepLinkReply(const std::string& link) {
  return R"({"deeplink":"https://example.com/)" + link + R"(","zclid":"z","timestamp":1})";
}
std::string SearchAdReply(const std::string& keyword) {
  return R"({"attribution":true,"campaignId":1,"keywordId":")" + keyword + R"("})";
}

// A gzip stream of empty stored blocks: `size` bytes that inflate to nothing.
std::string EmptyBlocksGzip(size_t size) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const std::string block("\x00\x00\x00\xff\xff", 5);
  while (out.size() + block.size() + 10 <= size) out += block;
  return out + std::string("\x03\x00", 2) + std::string(8, '\0');
}

// A multipart body of one file part whose content comes as close to the delimiter as it can
// without being one, `size` bytes in all.
std::string NearDelimiterUpload(size_t size) {
  const std::string boundary = kMultipartBoundary;
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string nearMiss = "\r\n--" + boundary.substr(0, boundary.size() - 1) + "x";
  return head + Filled(nearMiss, size - head.size() - tail.size(), 0) + tail;
}

bool Smoke() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && std::string(smoke) == "1";
}

// What a row's reply must come to: a row over its reader's limit is refused, the largest honest
// reply is taken. A row that comes to anything else ends with an error, as does one over the
// reader's time or memory bound.
enum class Expect { kRefused, kTaken };

struct Row {
  const char* name;
  Reader reader;
  Expect expect;
  std::string (*make)();
};

const Row kRows[] = {
    // The configuration: its request's cap, decoded on the worker queue.
    {"config_empty_parameter_filters", Reader::kConfiguration, Expect::kRefused,
     [] { return Field(6, Field(3, Filled(Field(3, ""), kConfigCap - 16))); }},
    {"config_empty_audiences", Reader::kConfiguration, Expect::kRefused,
     [] { return Filled(Field(6, ""), kConfigCap, 0); }},
    {"config_empty_settings", Reader::kConfiguration, Expect::kRefused,
     [] { return Filled(Field(4, ""), kConfigCap, 0); }},
    {"config_unknown_fields", Reader::kConfiguration, Expect::kRefused,
     [] { return Filled(kEmptyConfigVarintField, kConfigCap, 0); }},
    {"config_unknown_text", Reader::kConfiguration, Expect::kRefused,
     [] { return Field(13, std::string(kConfigCap - 16, 't')); }},
    {"config_long_varint", Reader::kConfiguration, Expect::kRefused,
     [] { return LongVarint('\x60', kConfigCap); }},
    {"config_long_varint_at_32mib", Reader::kConfiguration, Expect::kRefused,
     [] { return LongVarint('\x60', kNetworkCap); }},
    {"config_packed_experiment_ids", Reader::kConfiguration, Expect::kRefused,
     [] { return Field(20, std::string(kConfigCap - 16, '\x01')); }},
    {"config_packed_long_varint", Reader::kConfiguration, Expect::kRefused,
     [] { return Field(20, LongVarint('\x01', kConfigCap - 16)); }},
    {"config_nested_program_entities", Reader::kConfiguration, Expect::kRefused,
     [] { return NestedEntities(kConfigCap); }},
    {"config_long_setting_values", Reader::kConfiguration, Expect::kRefused,
     [] {
       return Filled(Field(4, Field(2, std::string(kAPMPBMaxStringFieldSize, 'v'))), kConfigCap, 0);
     }},
    {"config_largest_lists_refused", Reader::kConfiguration, Expect::kRefused,
     [] { return ListConfiguration(audience_test::kServedAudiences); }},
    {"config_largest_lists_taken", Reader::kConfiguration, Expect::kTaken,
     [] { return ListConfiguration(5); }},
    // The most filters the audience limits let a configuration hold: 100 audiences x 10 event
    // filters x 25 parameter filters.
    {"config_most_filters_taken", Reader::kConfiguration, Expect::kTaken,
     [] { return AudienceConfiguration(audience_test::servedParameterFilters()); }},
    // The largest limits a reply may set, and as many filters as they allow: 500 audiences of 100
    // filters holding their event's name.
    {"config_largest_limits_taken", Reader::kConfiguration, Expect::kTaken,
     [] { return LargestLimitsConfiguration(audience_test::servedManyFilters(500, 100, 0)); }},
    // Each kind of field at the configuration's field limit, as many as it takes: a field the
    // message does not define costs the decoder more than one it does, and is weighed so.
    {"config_unknown_varints_at_limit", Reader::kConfiguration, Expect::kTaken,
     [] { return Repeated(kEmptyConfigVarintField, kConfigUnknownFieldsTaken); }},
    {"config_unknown_varints_past_limit", Reader::kConfiguration, Expect::kRefused,
     [] { return Repeated(kEmptyConfigVarintField, kConfigUnknownFieldsTaken + 1); }},
    {"config_unknown_empty_texts_at_limit", Reader::kConfiguration, Expect::kTaken,
     [] { return Repeated(std::string("\x6a\x00", 2), kConfigUnknownFieldsTaken); }},
    {"config_unknown_fixed32_at_limit", Reader::kConfiguration, Expect::kTaken,
     [] { return Repeated(std::string("\x65\0\0\0\0", 5), kConfigUnknownFieldsTaken); }},
    {"config_unknown_fixed64_at_limit", Reader::kConfiguration, Expect::kTaken,
     [] { return Repeated(std::string("\x61\0\0\0\0\0\0\0\0", 9), kConfigUnknownFieldsTaken); }},
    // The longest key a reader takes (5 bytes) with the longest value (10), unknown; and a key
    // one byte longer, refused where it is met.
    {"config_long_keys_at_limit", Reader::kConfiguration, Expect::kTaken,
     [] { return Repeated(kLongKeyLongValue, kConfigUnknownFieldsTaken); }},
    {"config_longer_keys", Reader::kConfiguration, Expect::kRefused,
     [] { return Repeated(kLongerKeyLongValue, kConfigUnknownFieldsTaken); }},
    // Known numbers at the limit, short and long (a 5-byte key and a 10-byte value).
    {"config_known_varints_at_limit", Reader::kConfiguration, Expect::kTaken,
     [] {
       return Repeated(std::string("\x08\x01", 2), kAPMConfigurationSettingsLimits.maxFields);
     }},
    {"config_long_known_varints_at_limit", Reader::kConfiguration, Expect::kTaken,
     [] {
       return Repeated(kLongKnownKeyLongValue, kAPMConfigurationSettingsLimits.maxFields *
                                                   measurement_messages::kMaxWireBytesPerField /
                                                   kLongKnownKeyLongValue.size());
     }},
    {"config_long_known_varints_past_limit", Reader::kConfiguration, Expect::kRefused,
     [] {
       return Repeated(kLongKnownKeyLongValue, kAPMConfigurationSettingsLimits.maxFields *
                                                       measurement_messages::kMaxWireBytesPerField /
                                                       kLongKnownKeyLongValue.size() +
                                                   1);
     }},
    // The deferred deep link: its request's 64 KiB (and, handed more, the reader's own check).
    {"deep_link_empty_objects_network_cap", Reader::kDeepLink, Expect::kRefused,
     [] { return JSONFilled("[", "{}", "]", kNetworkCap); }},
    {"deep_link_empty_objects", Reader::kDeepLink, Expect::kRefused,
     [] { return JSONFilled("[", "{}", "]", kDeepLinkCap); }},
    {"deep_link_nesting", Reader::kDeepLink, Expect::kRefused,
     [] { return JSONNested(kDeepLinkCap / 2 - 1); }},
    {"deep_link_long_number", Reader::kDeepLink, Expect::kRefused,
     [] { return "[0." + std::string(kDeepLinkCap - 4, '1') + "]"; }},
    {"deep_link_white_space_taken", Reader::kDeepLink, Expect::kTaken,
     [] {
       return "{" + std::string(kDeepLinkCap - 64, ' ') + R"("deeplink":"https://example.com/"})";
     }},
    {"deep_link_escapes_taken", Reader::kDeepLink, Expect::kTaken,
     [] { return DeepLinkReply(Filled("\\u0041", kDeepLinkCap - 64, 0)); }},
    {"deep_link_largest_taken", Reader::kDeepLink, Expect::kTaken,
     [] { return DeepLinkReply(std::string(kDeepLinkCap - 64, 'p')); }},
    // The search-ad attribution: its network object's cap (and, should another network object
    // with the default cap hand it a reply, the reader's own bound).
    {"search_ad_empty_objects_network_default", Reader::kSearchAd, Expect::kRefused,
     [] { return JSONFilled("[", "{}", "]", kNetworkCap); }},
    {"search_ad_empty_objects", Reader::kSearchAd, Expect::kRefused,
     [] { return JSONFilled("[", "{}", "]", kSearchAdCap); }},
    {"search_ad_nesting", Reader::kSearchAd, Expect::kRefused,
     [] { return JSONNested(kSearchAdCap / 2 - 1); }},
    {"search_ad_long_number", Reader::kSearchAd, Expect::kRefused,
     [] { return "[0." + std::string(kSearchAdCap - 4, '1') + "]"; }},
    {"search_ad_escapes_taken", Reader::kSearchAd, Expect::kTaken,
     [] { return SearchAdReply(Filled("\\ud83d\\ude00", kSearchAdCap - 64, 0)); }},
    {"search_ad_largest_taken", Reader::kSearchAd, Expect::kTaken,
     [] { return SearchAdReply(std::string(kSearchAdCap - 64, 'k')); }},
    // The experiments: a gzipped body, measured by what it inflates to.
    {"experiments_empty_flags", Reader::kExperiments, Expect::kRefused,
     [] { return Gzipped(ExperimentReply(kExperimentsCap / 2 - 64, "")); }},
    {"experiments_unknown_fields", Reader::kExperiments, Expect::kRefused,
     [] { return Gzipped(Filled(kEmptyVarintField, kExperimentsCap, 0)); }},
    {"experiments_long_varint", Reader::kExperiments, Expect::kRefused,
     [] { return Gzipped(LongVarint('\x78', kExperimentsCap)); }},
    {"experiments_long_varint_plain", Reader::kExperiments, Expect::kRefused,
     [] { return LongVarint('\x78', kExperimentsCap); }},
    {"experiments_inflating_past_cap", Reader::kExperiments, Expect::kRefused,
     [] { return Gzipped(std::string(kNetworkCap, '\0')); }},
    {"experiments_gzip_empty_members", Reader::kExperiments, Expect::kRefused,
     [] { return Filled(Gzipped(""), kExperimentsCap, 0); }},
    {"experiments_gzip_empty_blocks", Reader::kExperiments, Expect::kRefused,
     [] { return EmptyBlocksGzip(kExperimentsCap); }},
    {"experiments_most_flags", Reader::kExperiments, Expect::kTaken,
     [] {
       // A flag is an item and its two fields; to the reply's field limit, less the snapshot's.
       const size_t perFlag = measurement_messages::kDecodeFieldsPerItem + 2;
       const size_t flags = (APMETaskManager::kResponseLimits.maxFields - 16) / perFlag;
       return Gzipped(ExperimentReply(flags, Field(1, "f") + Field(3, "v")));
     }},
    // The SKAdNetwork conversion value: its request's 64 KiB, gzipped or not.
    {"skan_unknown_fields", Reader::kSKAN, Expect::kRefused,
     [] { return Filled(kEmptyVarintField, kSKANCap, 0); }},
    {"skan_long_varint", Reader::kSKAN, Expect::kRefused,
     [] { return LongVarint('\x78', kSKANCap); }},
    {"skan_long_varint_gzip", Reader::kSKAN, Expect::kRefused,
     [] { return Gzipped(LongVarint('\x78', kSKANCap)); }},
    {"skan_inflating_past_cap", Reader::kSKAN, Expect::kRefused,
     [] { return Gzipped(std::string(kNetworkCap, '\0')); }},
    {"skan_long_text_taken", Reader::kSKAN, Expect::kTaken,
     [] { return Gzipped(Field(2, std::string(kSKANCap - 8, 'e'))); }},
    // Base64 (the membership replies' values): the reply's 1 MiB of text, read whole, or
    // refused at its last character.
    {"base64_taken", Reader::kBase64, Expect::kTaken,
     [] { return std::string(kMembershipReplyCap, 'A'); }},
    {"base64_refused_at_the_end", Reader::kBase64, Expect::kRefused,
     [] { return std::string(kMembershipReplyCap - 4, 'A') + "AA=A"; }},
    // A link's URL at the deep link's 64 KiB, every character of its query escaped.
    {"url_escaped_query_taken", Reader::kURL, Expect::kTaken,
     [] { return "https://example.com/?" + Filled("a=%41&", kDeepLinkCap - 32, 0) + "b=1"; }},
    // An upload body of 16 MiB whose content comes as near the delimiter as it can.
    {"multipart_near_delimiter_taken", Reader::kMultipart, Expect::kTaken,
     [] { return NearDelimiterUpload(size_t{16} << 20); }},
};

double ThreadCPUMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Runs `read` once an iteration and gives the processor time of its cheapest run (and whether the
// last run took the reply). A read is judged on its cheapest run: what a busy machine adds to a run
// (another program's turn on the core's caches, a slower clock) is not the reader's work, and a
// reader past its budget is past it in every run.
template <typename ReadOnce>
double CheapestRun(benchmark::State& state, ReadOnce read, bool& taken) {
  double cheapest = 0;
  bool first = true;
  for (auto _ : state) {
    const double start = ThreadCPUMilliseconds();
    taken = read();
    const double cpu = ThreadCPUMilliseconds() - start;
    cheapest = first ? cpu : std::min(cheapest, cpu);
    first = false;
  }
  return cheapest;
}

// Ends the row with an error when it came to the wrong outcome or went over its budget.
void Judge(benchmark::State& state, Expect expect, bool taken, double perRead, double grown) {
  state.counters["taken"] = taken;
  state.counters["peak_growth_MiB"] = grown;
  char line[160];
  if (taken != (expect == Expect::kTaken)) {
    std::snprintf(line, sizeof(line), "meant to be %s, but %s",
                  expect == Expect::kTaken ? "taken" : "refused", taken ? "taken" : "refused");
    state.SkipWithError(line);
  } else if ((kJudgeTime && perRead > kMaxCPUMilliseconds) || grown > kMaxPeakGrowthMiB) {
    std::snprintf(line, sizeof(line), "over the reader's budget: %.1f ms CPU, %.1f MiB", perRead,
                  grown);
    state.SkipWithError(line);
  }
}

void BM_Reply(benchmark::State& state) {
  const Row& row = kRows[state.range(0)];
  state.SetLabel(row.name);
  const std::string body = row.make();
  state.counters["reply_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  bool taken = false;
  const double cheapest = CheapestRun(
      state, [&] { return Read(row.reader, body); }, taken);
  const double grown = PeakHeapGrowthMiB([&] { Read(row.reader, body); });
  Judge(state, row.expect, taken, cheapest, grown);
}

void Rows(benchmark::internal::Benchmark* benchmark) {
  for (int64_t row = 0; row < static_cast<int64_t>(std::size(kRows)); ++row) benchmark->Arg(row);
  benchmark->Unit(benchmark::kMillisecond);
  if (Smoke()) benchmark->Iterations(kSmokeRuns);
}
BENCHMARK(BM_Reply)->Name("reply_at_cap")->Apply(Rows);

// ---- Replies as they arrive ----
//
// The same readers behind the network: a reply served from a local server, fetched with the cap
// the library's request names (and the network object's own cap), decoded by libcurl as it
// arrives when it comes gzip-encoded, then handed to the reader. The transfer runs on this thread
// (a manual dispatch runtime), so the CPU is the network thread's and the reader's together; the
// server's threads are not counted, its copy of the reply is.

struct FetchedRow {
  const char* name;
  Reader reader;
  Expect expect;
  std::string (*make)();
  bool gzipEncoded;
  size_t requestCap;  // what the library's request names
  size_t objectCap;   // the network object's cap
};

const FetchedRow kFetchedRows[] = {
    {"deep_link_fetched_gzip_inflating_to_32mib", Reader::kDeepLink, Expect::kRefused,
     [] { return Gzipped(std::string(kNetworkCap, ' ')); }, true, kDeepLinkCap, kNetworkCap},
    {"deep_link_fetched_plain_32mib", Reader::kDeepLink, Expect::kRefused,
     [] { return JSONFilled("[", "{}", "]", kNetworkCap); }, false, kDeepLinkCap, kNetworkCap},
    {"deep_link_fetched_gzip_inflating_to_nothing", Reader::kDeepLink, Expect::kRefused,
     [] { return EmptyBlocksGzip(kNetworkCap); }, true, kDeepLinkCap, kNetworkCap},
    {"deep_link_fetched_gzip_largest_taken", Reader::kDeepLink, Expect::kTaken,
     [] { return Gzipped(DeepLinkReply(std::string(kDeepLinkCap - 64, 'p'))); }, true, kDeepLinkCap,
     kNetworkCap},
    {"skan_fetched_gzip_inflating_to_32mib", Reader::kSKAN, Expect::kRefused,
     [] { return Gzipped(std::string(kNetworkCap, '\0')); }, true, kSKANCap, kNetworkCap},
    {"skan_fetched_gzip_long_varint", Reader::kSKAN, Expect::kRefused,
     [] { return Gzipped(LongVarint('\x78', kSKANCap)); }, true, kSKANCap, kNetworkCap},
    {"config_fetched_gzip_long_varint_32mib", Reader::kConfiguration, Expect::kRefused,
     [] { return Gzipped(LongVarint('\x60', kNetworkCap)); }, true, kConfigCap, kNetworkCap},
    {"config_fetched_plain_long_varint", Reader::kConfiguration, Expect::kRefused,
     [] { return LongVarint('\x60', kConfigCap); }, false, kConfigCap, kNetworkCap},
    {"config_fetched_gzip_largest_lists_taken", Reader::kConfiguration, Expect::kTaken,
     [] { return Gzipped(ListConfiguration(5)); }, true, kConfigCap, kNetworkCap},
    {"experiments_fetched_gzip_inflating_to_32mib", Reader::kExperiments, Expect::kRefused,
     [] { return Gzipped(std::string(kNetworkCap, '\0')); }, true, kNetworkCap, kExperimentsCap},
    // The search-ad attribution and the membership replies name no cap of their own: their
    // network objects' caps hold them.
    {"search_ad_fetched_plain_32mib", Reader::kSearchAd, Expect::kRefused,
     [] { return JSONFilled("[", "{}", "]", kNetworkCap); }, false, kNetworkCap, kSearchAdCap},
    {"search_ad_fetched_gzip_inflating_to_32mib", Reader::kSearchAd, Expect::kRefused,
     [] { return Gzipped(std::string(kNetworkCap, ' ')); }, true, kNetworkCap, kSearchAdCap},
    {"search_ad_fetched_gzip_largest_taken", Reader::kSearchAd, Expect::kTaken,
     [] { return Gzipped(SearchAdReply(std::string(kSearchAdCap - 64, 'k'))); }, true, kNetworkCap,
     kSearchAdCap},
    {"membership_fetched_plain_32mib", Reader::kBase64, Expect::kRefused,
     [] { return std::string(kNetworkCap, 'A'); }, false, kNetworkCap, kMembershipReplyCap},
    {"membership_fetched_gzip_inflating_to_32mib", Reader::kBase64, Expect::kRefused,
     [] { return Gzipped(std::string(kNetworkCap, 'A')); }, true, kNetworkCap, kMembershipReplyCap},
    {"membership_fetched_gzip_largest_taken", Reader::kBase64, Expect::kTaken,
     [] { return Gzipped(std::string(kMembershipReplyCap, 'A')); }, true, kNetworkCap,
     kMembershipReplyCap},
};

void BM_Fetched(benchmark::State& state) {
  const FetchedRow& row = kFetchedRows[state.range(0)];
  state.SetLabel(row.name);
  auto runtime = std::make_shared<platform::dispatch::ManualRuntime>();
  platform::dispatch::ScopedRuntime scoped(runtime);
  std::unique_ptr<testing_support::LoopbackServer> server =
      testing_support::LoopbackServer::start().value();
  testing_support::Reply reply(200, row.make());
  state.counters["reply_MiB"] = static_cast<double>(reply.body.size()) / (1 << 20);
  if (row.gzipEncoded) reply.header("Content-Encoding", "gzip");
  server->setReply("/reply", reply);
  std::shared_ptr<VUZAvavodu> network = VUZAvavodu::initWithReachabilityHost("127.0.0.1");
  network->setMaximumResponseSize(row.objectCap);
  platform::dispatch::QueuePtr queue = platform::dispatch::makeSerialQueue("replies");
  const auto fetchAndRead = [&] {
    bool taken = false;
    network->getURL(
        server->url("/reply"), {}, queue, false,
        [&](const std::optional<VUZHTTPResponse>& response, const std::string& data,
            const absl::Status& error) {
          if (!error.ok() || !response) return;
          if (row.reader == Reader::kSKAN) {
            const std::optional<std::string> inflated =
                APMMeasurement::SKANInflatedResponseBody(*response, data);
            taken = APMPBSkAdNetworkConversionValueResponse::initWithBuffer(
                        inflated ? std::string_view(*inflated) : std::string_view(data),
                        APMMeasurement::kSKANResponseLimits)
                        .has_value();
          } else if (row.reader == Reader::kExperiments) {
            taken = !data.empty() && Read(row.reader, data);
          } else {
            taken = Read(row.reader, data);
          }
        },
        row.requestCap);
    runtime->runUntilIdle();
    return taken;
  };
  bool taken = false;
  const double cheapest = CheapestRun(state, fetchAndRead, taken);
  const double grown = PeakHeapGrowthMiB(fetchAndRead);
  Judge(state, row.expect, taken, cheapest, grown);
}

void FetchedRows(benchmark::internal::Benchmark* benchmark) {
  for (int64_t row = 0; row < static_cast<int64_t>(std::size(kFetchedRows)); ++row) {
    benchmark->Arg(row);
  }
  benchmark->Unit(benchmark::kMillisecond);
  if (Smoke()) benchmark->Iterations(kSmokeRuns);
}
BENCHMARK(BM_Fetched)->Name("reply_fetched")->Apply(FetchedRows);

}  // namespace

BENCHMARK_MAIN();
