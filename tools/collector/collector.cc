/*
 * Turns the body of one upload into JSON lines, and reads the collector's command line.
 * batchToJsonLines parses the batch with ProtoMessage and walks its bundles in order. For each
 * bundle it writes one line built from tag tables: plain fields, identifiers marked only as
 * present, user properties, and the on-device measurement and ad-campaign blocks. That line is
 * followed by one line per event. Event parameters and user attributes share the value() helper.
 * Nested parameters recurse through param() and params().
 */
#include "tools/collector/collector.h"

#include <cstdlib>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"
#include "testing/proto_reader.h"

namespace collector {
namespace {

using nlohmann::json;
using testing_support::ProtoMessage;

// Wire tags of the measurement messages, from their definitions.
namespace batch_tag {
// Bundles are repeated messages under tag 1; the upload subdomain at tag 8 is a string on the
// batch itself, not on a bundle.
constexpr uint32_t kBundles = 1;
constexpr uint32_t kUploadSubdomain = 8;
}  // namespace batch_tag

// Bundle fields printed, by tag: name and wire kind.
enum class Kind { kString, kInt, kBool };
// Kind chooses the ProtoMessage reader used for the tag: string(), int64() or boolean().
struct BundleField {
  uint32_t tag;
  const char* name;
  Kind kind;
};
// Lines print these fields in table order, and only for tags where bundle.has() is true.
constexpr BundleField kBundleFields[] = {
    {4, "upload_timestamp_millis", Kind::kInt},
    {5, "start_timestamp_millis", Kind::kInt},
    {6, "end_timestamp_millis", Kind::kInt},
    {7, "previous_bundle_end_timestamp_millis", Kind::kInt},
    {8, "platform", Kind::kString},
    {9, "os_version", Kind::kString},
    {10, "device_model", Kind::kString},
    {11, "user_default_language", Kind::kString},
    {12, "timezone_offset_minutes", Kind::kInt},
    {13, "app_store", Kind::kString},
    {14, "app_id", Kind::kString},
    {16, "app_version", Kind::kString},
    {17, "library_version", Kind::kInt},
    {18, "upload_library_version", Kind::kInt},
    {20, "limited_ad_tracking", Kind::kBool},
    {23, "bundle_index", Kind::kInt},
    {25, "zmp_app_id", Kind::kString},
    {35, "config_version", Kind::kInt},
    {39, "retry_count", Kind::kInt},
    {47, "checksum", Kind::kInt},
    {52, "consent_signals", Kind::kString},
    {53, "apple_consent_status", Kind::kInt},
    {64, "redacted_fields", Kind::kString},
    {71, "consent_diagnostics", Kind::kString},
    {72, "dma_region", Kind::kBool},
    {73, "core_platform_services", Kind::kString},
    {77, "delivery_index", Kind::kInt},
};
// Identifiers are shown as present, never printed: the terminal is no place for them.
constexpr std::pair<uint32_t, const char*> kIdentifierFields[] = {
    {19, "resettable_device_id"},
    {21, "app_instance_id"},
    {27, "vendor_device_id"},
    {63, "session_stitching_token"},
    {65, "ephemeral_app_instance_id"}};
// Events and user attributes are repeated messages read with messages(); they are not part of
// kBundleFields.
constexpr uint32_t kBundleEvents = 2;
constexpr uint32_t kBundleUserAttributes = 3;
// On-device measurement info (84): the values of the conversion exchanges, each a message with its
// set time (1) and value (2). They are the services' own opaque answers, not identifiers.
constexpr uint32_t kBundleOnDeviceMeasurementInfo = 84;
// The tags of the info's sub-messages; within each one, tag 1 is read as an int64 time and tag 2
// as a string value.
constexpr std::pair<uint32_t, const char*> kOnDeviceMeasurementFields[] = {
    {1, "odm1_value"}, {2, "odm1_session_value"}, {3, "odm2_value"}, {5, "odm1_group_id"}};

// Ad-campaign information (79), carried by every bundle after a campaign URL with an ad click:
// click IDs (1, 2), ad source 3, campaign time 4, and the "zad_" parameters of the link (9) and
// of the market referrer (10), each an entry of key 1 and value 2.
constexpr uint32_t kBundleAdCampaignInfo = 79;
constexpr std::pair<uint32_t, const char*> kAdCampaignTextFields[] = {
    {1, "zclid"}, {2, "zbraid"}, {3, "zad_source"}};
constexpr std::pair<uint32_t, const char*> kAdCampaignParamFields[] = {
    {9, "deep_link_zad_params"}, {10, "market_referrer_zad_params"}};

// Event: params 1, name 2, timestamp 3, previous timestamp 4. Parameter: name 1, string 2, int 3,
// float 4, double 5, nested 6. User attribute: set time 1, name 2, string 3, int 4, float 5,
// double 6.
json value(const ProtoMessage& m, uint32_t stringTag, uint32_t intTag, uint32_t floatTag,
           uint32_t doubleTag) {
  // The first reader that succeeds wins, trying string, then int, then float, then double, so a
  // value is never printed twice. If no tag can be read, the value is JSON null.
  if (auto s = m.string(stringTag); s.ok()) return *s;
  if (auto i = m.int64(intTag); i.ok()) return *i;
  if (auto f = m.floatValue(floatTag); f.ok()) return *f;
  if (auto d = m.doubleValue(doubleTag); d.ok()) return *d;
  return nullptr;
}

// Declared ahead because param() and params() call each other for nested parameter lists.
json params(const ProtoMessage& holder, uint32_t tag);

json param(const ProtoMessage& p) {
  // A parameter with tag 6 is printed as a list and its scalar tags are ignored. Each nested item
  // becomes an object of that item's own tag-1 parameters.
  if (p.has(6)) {
    json list = json::array();
    auto nested = p.messages(6);
    // If the nested entries cannot be read, the result is an empty list rather than a failure.
    if (nested.ok()) {
      for (const auto& item : *nested) list.push_back(params(item, 1));
    }
    return list;
  }
  return value(p, 2, 3, 4, 5);
}

json params(const ProtoMessage& holder, uint32_t tag) {
  json object = json::object();
  auto list = holder.messages(tag);
  if (!list.ok()) return object;
  // Keys are the parameters' names, with "?" when a name is missing. A repeated name keeps the
  // last value, because operator[] overwrites.
  for (const auto& p : *list) object[p.string(1).value_or("?")] = param(p);
  return object;
}

}  // namespace

std::string usage() {
  return "usage: collector [--port N] [--config FILE] [--upload-status CODE]\n"
         "  --port N             listen on 127.0.0.1:N (default 8417; 0 picks a free port)\n"
         "  --config FILE        answer configuration fetches with FILE (an encoded measurement\n"
         "                       configuration); without it they get 404\n"
         "  --upload-status CODE answer uploads with CODE (default 204)\n"
         "Signal SIGUSR1 (kill -USR1 PID) holds the answer to the next upload until the collector\n"
         "stops, so the sender can be stopped in the middle of an upload.\n";
}

absl::StatusOr<Options> parseArguments(const std::vector<std::string>& arguments) {
  Options options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // next() moves i past the value it returns, so the loop never reads a flag's value as a flag.
    // At the end of the list it fails with "<flag> needs a value".
    auto next = [&]() -> absl::StatusOr<std::string> {
      if (i + 1 >= arguments.size()) return absl::InvalidArgumentError(a + " needs a value");
      return arguments[++i];
    };
    if (a == "--port") {
      auto v = next();
      if (!v.ok()) return v.status();
      uint32_t port = 0;
      // Parsing into uint32_t rejects signs and text; the range check then rejects values such as
      // 70000. A value of 0 is accepted.
      if (!absl::SimpleAtoi(*v, &port) || port > 65535) {
        return absl::InvalidArgumentError("--port takes a number from 0 to 65535");
      }
      options.port = static_cast<uint16_t>(port);
    } else if (a == "--config") {
      auto v = next();
      if (!v.ok()) return v.status();
      options.configFile = *v;
    } else if (a == "--upload-status") {
      auto v = next();
      if (!v.ok()) return v.status();
      int status = 0;
      // A flag given twice keeps its last value, as with the other flags.
      if (!absl::SimpleAtoi(*v, &status) || status < 100 || status > 599) {
        return absl::InvalidArgumentError("--upload-status takes an HTTP status from 100 to 599");
      }
      options.uploadStatus = status;
    } else {
      // Anything unrecognised, including "--help", ends parsing with the usage text appended.
      return absl::InvalidArgumentError(absl::StrCat("unknown argument ", a, "\n", usage()));
    }
  }
  return options;
}

absl::StatusOr<std::vector<std::string>> batchToJsonLines(std::string_view body, int64_t upload) {
  // An empty body parses to a batch with no bundles and gives an empty list. A truncated body
  // fails here.
  absl::StatusOr<ProtoMessage> batch = ProtoMessage::Parse(body);
  if (!batch.ok()) return batch.status();
  absl::StatusOr<std::vector<ProtoMessage>> bundles = batch->messages(batch_tag::kBundles);
  // If tag 1 is not a message field, for example a varint, the whole upload is refused.
  if (!bundles.ok()) return bundles.status();
  std::vector<std::string> lines;
  for (size_t b = 0; b < bundles->size(); ++b) {
    const ProtoMessage& bundle = (*bundles)[b];
    // "bundle" is the zero-based position within this upload; "upload" is the caller's count.
    json line = {{"upload", upload}, {"bundle", b}};
    // The batch's subdomain is copied into every bundle line of the upload.
    if (auto subdomain = batch->string(batch_tag::kUploadSubdomain); subdomain.ok()) {
      line["upload_subdomain"] = *subdomain;
    }
    for (const BundleField& f : kBundleFields) {
      if (!bundle.has(f.tag)) continue;
      switch (f.kind) {
        case Kind::kString:
          // Tag 64 is the one string field read as a list with strings(); if it cannot be read,
          // the list is empty.
          if (f.tag == 64) {
            line[f.name] = bundle.strings(f.tag).value_or(std::vector<std::string>{});
          } else if (auto s = bundle.string(f.tag); s.ok()) {
            line[f.name] = *s;
          }
          break;
        case Kind::kInt:
          if (auto i = bundle.int64(f.tag); i.ok()) line[f.name] = *i;
          break;
        case Kind::kBool:
          if (auto v = bundle.boolean(f.tag); v.ok()) line[f.name] = *v;
          break;
      }
    }
    // Only the presence of an identifier is written; its bytes never reach the output.
    for (const auto& [tag, name] : kIdentifierFields) {
      if (bundle.has(tag)) line[name] = "(present)";
    }
    json properties = json::object();
    if (auto attributes = bundle.messages(kBundleUserAttributes); attributes.ok()) {
      // Attributes use tags 3 to 6 for values, unlike parameters, which use 2 to 5; a missing name
      // becomes "?".
      for (const auto& a : *attributes)
        properties[a.string(2).value_or("?")] = value(a, 3, 4, 5, 6);
    }
    // "user_properties" is always written, as {} when the bundle has none.
    line["user_properties"] = properties;
    if (auto info = bundle.message(kBundleOnDeviceMeasurementInfo); info.ok()) {
      json values = json::object();
      for (const auto& [tag, name] : kOnDeviceMeasurementFields) {
        if (auto v = info->message(tag); v.ok()) {
          // A missing value prints as "" and a missing time as 0, so neither can be told apart
          // from a real empty value or a zero time.
          values[name] = {{"value", v->string(2).value_or("")},
                          {"set_timestamp_millis", v->int64(1).value_or(0)}};
        }
      }
      line["on_device_measurement_info"] = values;
    }
    // When the info message is present, "ad_campaign_info" is written even if every field inside
    // it is absent.
    if (auto info = bundle.message(kBundleAdCampaignInfo); info.ok()) {
      json campaign = json::object();
      for (const auto& [tag, name] : kAdCampaignTextFields) {
        if (auto text = info->string(tag); text.ok()) campaign[name] = *text;
      }
      if (auto time = info->int64(4); time.ok()) campaign["campaign_timestamp_millis"] = *time;
      for (const auto& [tag, name] : kAdCampaignParamFields) {
        auto entries = info->messages(tag);
        // Parameter lists that are absent or unreadable are left out, rather than printed as {}.
        if (!entries.ok() || entries->empty()) continue;
        json object = json::object();
        for (const auto& entry : *entries)
          object[entry.string(1).value_or("?")] = entry.string(2).value_or("");
        campaign[name] = object;
      }
      line["ad_campaign_info"] = campaign;
    }
    absl::StatusOr<std::vector<ProtoMessage>> events = bundle.messages(kBundleEvents);
    // A bundle whose events cannot be read fails the whole upload, and lines already built for
    // earlier bundles are dropped.
    if (!events.ok()) return events.status();
    line["events"] = events->size();
    // The bundle line carries only the event count and is pushed before its events. The output
    // therefore runs: bundle 0, its events, bundle 1, and so on.
    lines.push_back(line.dump());
    for (size_t e = 0; e < events->size(); ++e) {
      const ProtoMessage& event = (*events)[e];
      json eventLine = {{"upload", upload},
                        {"bundle", b},
                        {"event", e},
                        {"name", event.string(2).value_or("")},
                        {"timestamp_millis", event.int64(3).value_or(0)}};
      if (auto previous = event.int64(4); previous.ok()) {
        eventLine["previous_timestamp_millis"] = *previous;
      }
      // Event parameters sit under tag 1; params() returns {} when they are absent or unreadable.
      eventLine["params"] = params(event, 1);
      lines.push_back(eventLine.dump());
    }
  }
  return lines;
}

}  // namespace collector
