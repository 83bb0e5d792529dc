/*
 * Runs the server half of a private-set-membership exchange for tests. start() creates a fresh
 * commutative key and a loopback server whose fallback is handle(); handle() checks for a POST
 * JSON body, decodes the web-safe Base64 request and passes the bytes to answerRequest().
 * answerRequest() groups the queried encrypted ids by bucket and re-encrypts each under the peer
 * key. For each bucket it adds the members whose hashed bucket id matches, with their lookup ids
 * and their values sealed under keys derived from their server-encrypted ids. Key, members, fault
 * and answer count share one mutex, so addMember and setFault may run while requests arrive.
 */
#include "testing/membership_peer.h"

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "privacy/blinders/context.h"
#include "privacy/private_membership/blinders_crypto_utils.h"
#include "privacy/private_membership/crypto_utils.h"
#include "privacy/private_membership/hashed_bucket_id.h"
#include "testing/proto_reader.h"

namespace testing_support {
namespace {

// Protocol-buffer writing by hand, so that the response does not come from the code under test.
void PutVarint(std::string& out, uint64_t value) {
  // Base-128 varint, low seven bits first, with the high bit set on every byte but the last; 300
  // becomes 0xAC 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}
void PutVarintField(std::string& out, uint32_t tag, uint64_t value) {
  // Wire type 0 leaves the low three key bits zero, so tag 3 gives the key byte 0x18.
  PutVarint(out, uint64_t{tag} << 3);
  PutVarint(out, value);
}
void PutBytesField(std::string& out, uint32_t tag, std::string_view bytes) {
  // Wire type 2: key, byte count as a varint, then the bytes; tag 1 holding 5 bytes starts 0x0A
  // 0x05.
  PutVarint(out, (uint64_t{tag} << 3) | 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

std::string LengthPrefixed(std::string_view value) {
  std::string out;
  const uint32_t n = static_cast<uint32_t>(value.size());
  // Four-byte little-endian length ahead of the value, so a 5-byte value is prefixed 05 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(value);
  return out;
}

std::string WebSafeBase64(std::string_view bytes) {
  std::string out;
  // Web-safe alphabet, using '-' and '_' where standard Base64 uses '+' and '/'.
  absl::WebSafeBase64Escape(absl::string_view(bytes.data(), bytes.size()), &out);
  return out;
}

// 0x02 followed by an x-coordinate beyond the P-256 field prime: no point at all.
std::string InvalidPoint() { return std::string(1, '\x02') + std::string(32, '\xff'); }

// The peer derives the lookup id and the value key itself, from the prefixes as the membership
// server knows them, so that a client deriving either from anything else fails the exchange.
constexpr std::string_view kPeerLookupIdPrefix = "MarrowVellum-PSM-LookupId-Prefix";
constexpr std::string_view kPeerValueKeyPrefix = "MarrowVellum-PSM-ValueKey-Prefix";

std::string PeerPrefixedHash(std::string_view prefix, std::string_view id,
                             ::blinders::Context& context) {
  // Prefix and id are joined with no separator before hashing.
  std::string input(prefix);
  input.append(id);
  return context.HashSha256(input);
}

}  // namespace

absl::StatusOr<std::unique_ptr<MembershipPeer>> MembershipPeer::start(Options options) {
  // The constructor is private, so start() is the only way to obtain a peer. The key is set before
  // the server starts, so handle() never runs with an empty key_.
  std::unique_ptr<MembershipPeer> peer(new MembershipPeer(options));
  {
    auto key = ::blinders::ECCommutativeCipher::CreateWithNewKey(
        415, ::blinders::ECCommutativeCipher::SHA256);
    // A key failure returns before any server is started.
    if (!key.ok()) return key.status();
    // No other thread can see the peer yet; the lock only satisfies the guarded-by annotation on
    // key_.
    absl::MutexLock lock(&peer->mu_);
    peer->key_ = std::move(*key);
  }
  LoopbackServer::Options server_options;
  server_options.tls = options.tls;
  server_options.send_buffer_bytes = options.send_buffer_bytes;
  auto server = LoopbackServer::start(server_options);
  if (!server.ok()) return server.status();
  peer->server_ = std::move(*server);
  MembershipPeer* raw = peer.get();
  // The lambda holds a raw pointer to the peer, which owns server_.
  peer->server_->setFallback(
      [raw](const RecordedRequest& request) { return raw->handle(request); });
  return peer;
}

MembershipPeer::MembershipPeer(Options options) : options_(options) {}

void MembershipPeer::addMember(const MembershipEntry& id, std::string value,
                               std::optional<std::string> unencrypted_metadata,
                               std::optional<std::string> field_1) {
  absl::MutexLock lock(&mu_);
  // Duplicate ids are kept, and each copy becomes its own item in its bucket, in insertion order.
  members_.push_back({id, std::move(value), std::move(unencrypted_metadata), std::move(field_1)});
}

void MembershipPeer::setFault(MembershipFault fault) {
  absl::MutexLock lock(&mu_);
  fault_ = fault;
}

size_t MembershipPeer::answeredCount() const {
  // The lock is needed because handle() increments answered_ on the server's threads.
  absl::MutexLock lock(&mu_);
  return answered_;
}

absl::StatusOr<std::string> MembershipPeer::answerRequest(std::string_view request_bytes) {
  // The lock is held for the whole answer, so concurrent requests are answered one at a time and
  // each sees one set of members and one fault.
  absl::MutexLock lock(&mu_);
  absl::StatusOr<ProtoMessage> request = ProtoMessage::Parse(request_bytes);
  if (!request.ok()) return request.status();
  // Both stay 0 when the request has no parameters message (tag 2), or when a field is absent or
  // not a varint.
  int32_t bit_length = 0;
  int32_t hash_type = 0;
  if (request->has(2)) {
    absl::StatusOr<ProtoMessage> parameters = request->message(2);
    if (!parameters.ok()) return parameters.status();
    if (parameters->has(2)) hash_type = parameters->int32(2).value_or(0);
    if (parameters->has(3)) bit_length = parameters->int32(3).value_or(0);
  }
  // Any tag-1 field that does not parse as a message fails the whole answer.
  absl::StatusOr<std::vector<ProtoMessage>> entries = request->messages(1);
  if (!entries.ok()) return entries.status();

  // Queried encrypted ids by bucket id, buckets in order of first appearance.
  std::vector<std::string> bucket_order;
  std::map<std::string, std::vector<std::string>> queried;
  for (const ProtoMessage& entry : *entries) {
    // Missing fields become empty strings, so entries without a bucket id all share the empty
    // bucket.
    std::string bucket = entry.has(1) ? entry.string(1).value_or("") : "";
    std::string encrypted = entry.has(2) ? entry.string(2).value_or("") : "";
    // try_emplace keeps each bucket's first position: for entries in buckets B, A, B the order is
    // B then A, and B holds two ids.
    auto [it, inserted] = queried.try_emplace(bucket);
    if (inserted) bucket_order.push_back(bucket);
    it->second.push_back(std::move(encrypted));
  }

  ::blinders::Context context;
  std::string response;
  for (const std::string& bucket_id : bucket_order) {
    std::string entry;
    bool first = true;
    for (const std::string& encrypted : queried[bucket_id]) {
      // Re-encryption comes before every fault branch, so an id that cannot be re-encrypted fails
      // the request even when a fault would replace it.
      absl::StatusOr<std::string> reencrypted = key_->ReEncrypt(encrypted);
      if (!reencrypted.ok()) return reencrypted.status();
      std::string doubly;
      // first is per bucket, so each bucket's entry gets one unknown id in place of its first
      // queried id.
      if (fault_ == MembershipFault::kUnknownQueriedId && first) {
        // A valid point, so only the lookup of the queried id can fail.
        absl::StatusOr<std::string> stranger = key_->Encrypt("not in the request");
        if (!stranger.ok()) return stranger.status();
        PutBytesField(doubly, 1, *stranger);
        PutBytesField(doubly, 2, *stranger);
        PutBytesField(entry, 1, doubly);
        first = false;
        continue;
      }
      first = false;
      // Tag 1 echoes the client's own encryption so the client can pair it with tag 2, the same id
      // under the peer key as well.
      PutBytesField(doubly, 1, encrypted);
      if (fault_ == MembershipFault::kInvalidPoint) {
        PutBytesField(doubly, 2, InvalidPoint());
      } else if (fault_ == MembershipFault::kOversizeField) {
        PutBytesField(doubly, 2, std::string(1048577, 'x'));
      } else {
        PutBytesField(doubly, 2, *reencrypted);
      }
      PutBytesField(entry, 1, doubly);
      // Appending the same pair twice names every queried id twice.
      if (fault_ == MembershipFault::kTooManyIds) PutBytesField(entry, 1, doubly);
    }

    std::vector<std::string> ids;
    std::vector<std::string> values;
    std::vector<const Member*> metadata;
    bool any_metadata = false;
    // Every member is hashed again for every bucket, so the cost grows with members times buckets.
    for (const Member& member : members_) {
      // A member belongs here when hashing its non-sensitive id with the request's bit length and
      // hash type gives this bucket id; a hashing error fails the whole answer.
      auto hashed = private_membership::blinders::ComputeHashedBucketId(
          member.id.non_sensitive_id, bit_length, hash_type, &context);
      if (!hashed.ok()) return hashed.status();
      if (hashed->hashed_bucket_id != bucket_id) continue;
      absl::StatusOr<std::string> server_encrypted =
          key_->Encrypt(member.id.non_sensitive_id + member.id.sensitive_id);
      if (!server_encrypted.ok()) return server_encrypted.status();
      std::string lookup = PeerPrefixedHash(kPeerLookupIdPrefix, *server_encrypted, context);
      if (options_.num_bins > 0) {
        auto bin = private_membership::blinders::ComputeBinIndex(lookup, options_.num_bins);
        if (!bin.ok()) return bin.status();
        ids.push_back(*bin);
      } else {
        // substr from position 0 never throws; a count above the hash length keeps the whole hash.
        ids.push_back(lookup.substr(0, options_.lookup_id_bytes));
      }
      const std::string value_key =
          PeerPrefixedHash(kPeerValueKeyPrefix, *server_encrypted, context);
      auto cipher =
          private_membership::CreateCipherForScheme(options_.encryption_scheme, value_key);
      if (!cipher.ok()) return cipher.status();
      // The no-auth scheme seals the bare value, while every other scheme seals it behind a
      // four-byte length.
      absl::StatusOr<std::string> sealed =
          (*cipher)->Encrypt(options_.encryption_scheme == private_membership::AES_CTR_256_NO_AUTH
                                 ? member.value
                                 : LengthPrefixed(member.value));
      if (!sealed.ok()) return sealed.status();
      values.push_back(std::move(*sealed));
      // Points into members_; this stays valid because the lock is held until the answer is built.
      metadata.push_back(&member);
      // Metadata is written only when some member of the bucket has any. Then every member gets a
      // pair, empty if it has neither field, so the pairs stay aligned with ids and values.
      any_metadata =
          any_metadata || member.unencrypted_metadata.has_value() || member.field_1.has_value();
    }
    if (fault_ == MembershipFault::kUnequalLists) {
      if (values.empty()) {
        // In an empty bucket the list of values cannot lose one, so an extra id is added instead.
        ids.push_back("");  // an id without a value, matching every lookup
      } else {
        values.pop_back();
      }
    }
    std::string bucket;
    // Ids (tag 1), then values (tag 2), then pairs (tag 3); item i of each list belongs to the
    // same member.
    for (const std::string& id : ids) PutBytesField(bucket, 1, id);
    for (const std::string& value : values) PutBytesField(bucket, 2, value);
    if (any_metadata) {
      for (const Member* item : metadata) {
        std::string pair;
        if (item->field_1.has_value()) PutBytesField(pair, 1, *item->field_1);
        if (item->unencrypted_metadata.has_value()) {
          PutBytesField(pair, 3, *item->unencrypted_metadata);
        }
        PutBytesField(bucket, 3, pair);
      }
    }
    // A binned bucket travels in tag 5, a plain one in tag 2.
    PutBytesField(entry, options_.num_bins > 0 ? 5 : 2, bucket);
    std::string response_metadata;
    // The bin count is written only for binned buckets; the scheme is written always.
    if (options_.num_bins != 0) PutVarintField(response_metadata, 2, options_.num_bins);
    PutVarintField(response_metadata, 3, options_.encryption_scheme);
    PutBytesField(entry, 7, response_metadata);
    PutBytesField(response, 1, entry);
  }
  // Halving cuts through a field, so the client must fail to parse; an empty response stays empty.
  if (fault_ == MembershipFault::kTruncated) response.resize(response.size() / 2);
  return response;
}

Reply MembershipPeer::handle(const RecordedRequest& request) {
  MembershipFault fault;
  {
    absl::MutexLock lock(&mu_);
    // Every request is counted, including those rejected below.
    ++answered_;
    fault = fault_;
  }
  if (request.method != "POST") return Reply(405, "{}");
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the object check
  // and gets 400.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("psm_request") || !body["psm_request"].is_string()) {
    return Reply(400, "{}");
  }
  std::string request_bytes;
  if (!absl::WebSafeBase64Unescape(body["psm_request"].get<std::string>(), &request_bytes)) {
    return Reply(400, "{}");
  }
  absl::StatusOr<std::string> response = answerRequest(request_bytes);
  // Undecodable or unanswerable requests get 400 before any HTTP-level fault applies.
  if (!response.ok()) return Reply(400, "{}");

  nlohmann::json answer = nlohmann::json::object();
  switch (fault) {
    case MembershipFault::kNotJson:
      return Reply(200, "psm_response: not JSON").header("Content-Type", "text/plain");
    case MembershipFault::kWrongType:
      answer["psm_response"] = 12;
      break;
    case MembershipFault::kBadBase64:
      answer["psm_response"] = "!!not*base64";
      break;
    case MembershipFault::kOversizeBody:
      answer["psm_response"] = std::string(options_.oversize_body_bytes, 'A');
      break;
    case MembershipFault::kServerError:
      return Reply(500, "");
    default:
      answer["psm_response"] = WebSafeBase64(*response);
      break;
  }
  Reply reply(200, answer.dump());
  reply.header("Content-Type", "application/json");
  // The reply is built now but sent only after the configured stall.
  if (fault == MembershipFault::kStall) reply.after(options_.stall);
  return reply;
}

}  // namespace testing_support
