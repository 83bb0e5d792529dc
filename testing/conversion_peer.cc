/*
 * Serves the conversion-measurement endpoints for tests by wrapping a MembershipPeer and adding
 * three path handlers to its loopback server. `start` wires /odm/config, /odm/psm and
 * /odm/validate to private methods that turn JSON bodies into membership queries or recorded
 * validation values. `setConfig` and the recorded validation values are shared between the test
 * thread and the server's connection threads, so both sit behind `mu_`. `addConversion` reads the
 * current configuration to derive the member's identifiers, so a conversion should be added after
 * the configuration it belongs to is set.
 */
#include "testing/conversion_peer.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_join.h"
#include "testing/proto_reader.h"

namespace testing_support {

namespace {

// Protobuf-style varint, low seven bits first with the high bit marking more to come: 300 becomes
// 0xAC 0x02.
void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::string WebSafe(std::string_view bytes) {
  std::string out;
  absl::WebSafeBase64Escape(absl::string_view(bytes.data(), bytes.size()), &out);
  return out;
}

// Every JSON answer is a 200 with an application/json content type.
Reply Json(const nlohmann::json& body) {
  return Reply(200, body.dump()).header("Content-Type", "application/json");
}

// The string under `key` of a JSON object body, or nullopt.
std::optional<std::string> StringField(const std::string& body, const char* key) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object, so bad
  // input ends in nullopt rather than a throw.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains(key) || !json[key].is_string()) return std::nullopt;
  return json[key].get<std::string>();
}

}  // namespace

absl::StatusOr<std::unique_ptr<ConversionPeer>> ConversionPeer::start(
    MembershipPeer::Options options) {
  auto membership = MembershipPeer::start(options);
  if (!membership.ok()) return membership.status();
  std::unique_ptr<ConversionPeer> peer(new ConversionPeer());
  // The handlers below hold the peer by raw pointer; the server they are registered on belongs to
  // `membership_`, which the peer owns.
  peer->membership_ = std::move(*membership);
  ConversionPeer* raw = peer.get();
  LoopbackServer& server = peer->membership_->server();
  server.setHandler("/odm/config", [raw](const RecordedRequest&) { return raw->config(); });
  server.setHandler("/odm/psm",
                    [raw](const RecordedRequest& request) { return raw->candidates(request); });
  server.setHandler("/odm/validate",
                    [raw](const RecordedRequest& request) { return raw->validate(request); });
  return peer;
}

void ConversionPeer::setConfig(std::optional<ConversionConfig> config) {
  absl::MutexLock lock(&mu_);
  config_ = std::move(config);
}

void ConversionPeer::addConversion(std::string_view bundle_id, const ConversionEntry& entry) {
  // The configuration is copied under the lock and used after it is released, so `addMember` runs
  // without `mu_` held; with no configuration set, a default-constructed one is used.
  ConversionConfig config;
  {
    absl::MutexLock lock(&mu_);
    if (config_) config = *config_;
  }
  membership_->addMember(
      {.non_sensitive_id = config.matching_id_bytes,
       .sensitive_id = MatchingKey(config.matching_id_bytes, config.bucketed_date, bundle_id)},
      entry.value, Metadata(entry.first, entry.second, entry.third), entry.grouping_key);
}

std::vector<std::vector<std::string>> ConversionPeer::validatedValues() const {
  absl::MutexLock lock(&mu_);
  return validated_;
}

std::string ConversionPeer::MatchingKey(std::string_view matching_id_bytes, std::string_view date,
                                        std::string_view bundle_id) {
  // Hashed input is "id:date:bundle", so the three parts cannot be joined differently and still
  // produce the same key unless they contain ':' themselves.
  std::string joined;
  joined.append(matching_id_bytes).append(":").append(date).append(":").append(bundle_id);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
  // The 32 raw digest bytes, not hex.
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string ConversionPeer::Metadata(int64_t first, int32_t second, int32_t third) {
  std::string out;
  out.push_back(0x08);  // field 1, varint
  AppendVarint(out, static_cast<uint64_t>(first));
  // An int32 is sign-extended to 64 bits before encoding, so -1 becomes nine 0xFF bytes and a
  // final 0x01.
  out.push_back(0x10);  // field 2, varint (negative int32 values take ten bytes)
  AppendVarint(out, static_cast<uint64_t>(static_cast<int64_t>(second)));
  out.push_back(0x18);  // field 3, varint
  AppendVarint(out, static_cast<uint64_t>(static_cast<int64_t>(third)));
  return out;
}

std::vector<RecordedRequest> ConversionPeer::requestsTo(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // `requests()` returns a copy, so moving from its elements leaves the server's own record
  // intact.
  for (RecordedRequest& request : membership_->server().requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

Reply ConversionPeer::config() const {
  absl::MutexLock lock(&mu_);
  // An empty 204 tells the client there is no run configured.
  if (!config_) return Reply(204);
  nlohmann::json body = {{"matching_id", WebSafe(config_->matching_id_bytes)},
                         {"bucketed_date", config_->bucketed_date},
                         {"prefix_length", config_->prefix_length}};
  // The key is left out entirely when there is no extension data, rather than sent as null.
  if (config_->extension_data) body["extension_data"] = *config_->extension_data;
  return Json(body);
}

Reply ConversionPeer::candidates(const RecordedRequest& request) {
  std::optional<std::string> text = StringField(request.body, "psm_request");
  std::string bytes;
  // A missing field, a non-string field and invalid web-safe Base64 all get the same 400.
  if (!text || !absl::WebSafeBase64Unescape(*text, &bytes)) return Reply(400, "bad request");
  absl::StatusOr<std::string> response = membership_->answerRequest(bytes);
  // The membership server's own error message is passed back as the 400 body.
  if (!response.ok()) return Reply(400, std::string(response.status().message()));
  return Json({{"psm_response", WebSafe(*response)}});
}

Reply ConversionPeer::validate(const RecordedRequest& request) {
  std::optional<std::string> text = StringField(request.body, "mvs");
  std::string bytes;
  if (!text || !absl::WebSafeBase64Unescape(*text, &bytes)) return Reply(400, "bad request");
  absl::StatusOr<ProtoMessage> mvs = ProtoMessage::Parse(bytes);
  if (!mvs.ok()) return Reply(400, "bad mvs");
  absl::StatusOr<std::vector<std::string>> values = mvs->strings(1);
  if (!values.ok()) return Reply(400, "bad mvs");
  {
    absl::MutexLock lock(&mu_);
    // Values are recorded only after they parse, and before the reply is built, so
    // `validatedValues` already holds them once the client has its answer.
    validated_.push_back(*values);
  }
  // Values {"a", "b"} give "za4f:a,b" and "aaps:a,b"; no values give just the prefix.
  return Json({{"mv_za4f", "za4f:" + absl::StrJoin(*values, ",")},
               {"mv_aaps", "aaps:" + absl::StrJoin(*values, ",")}});
}

}  // namespace testing_support
