// libFuzzer target for the membership service's replies, read through the membership mini client
// (ZIRParsePSMValueFromResponse). The first input byte chooses how much of the reply the fuzzer
// writes itself:
//   0: the whole reply body (JSON, Base64, response message);
//   1: the response message, which the target wraps as {"psm_response": web-safe Base64};
//   2: the fields of one response entry after a first field that the target fills with a valid
//      doubly encrypted id of the client's request, so buckets reach the decryption.
// With the byte's three high bits set, the fuzzer's bytes are repeated until the reply reaches
// the network's 1 MiB cap, so that small inputs make the largest replies a server can send; for a
// whole reply body they are a head, a unit and a tail (repeated_reply.h), so that a few bytes make
// a JSON tree of 1 MiB.
// Whatever the server sends must end in a value or none, without a crash, undefined behaviour, a
// body read with more JSON values than the replies' bound or work beyond the reader's bounds
// (tools/fuzz-replies runs this target under a memory limit that a decode past tens of megabytes
// fails).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_client.h"
#include "measurement/zir/fuzz/repeated_reply.h"
#include "platform/host/membership_interop.h"
#include "privacy/blinders/ec_commutative_cipher.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

namespace {

using private_membership::blinders::BlindersId;
using private_membership::blinders::PrivateMembershipBlindersMiniClient;
using private_membership::blinders::PrivateMembershipBlindersParameters;

void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A length-delimited field.
std::string field(int number, const std::string& bytes) {
  std::string out;
  appendVarint(out, static_cast<uint64_t>(number) << 3 | 2);
  appendVarint(out, bytes.size());
  return out + bytes;
}

struct Exchange {
  std::unique_ptr<PrivateMembershipBlindersMiniClient> client;
  std::string doublyEncryptedId;  // DoublyEncryptedId message of the request's one id
};

Exchange& exchange() {
  static Exchange* made = [] {
    auto* e = new Exchange;
    PrivateMembershipBlindersParameters parameters{.hashed_non_sensitive_id_prefix_bit_length = 8,
                                                   .hash_type = 2,
                                                   .max_hash_prefixes_count = 0};
    e->client = std::move(*PrivateMembershipBlindersMiniClient::Create(
        {BlindersId{.public_id = "", .non_sensitive_id = "member", .sensitive_id = "secret"}},
        parameters));
    auto request = e->client->CreateRequest(3);
    if (!request.ok() || request->encrypted_request.empty()) std::abort();
    auto server = ::blinders::ECCommutativeCipher::CreateWithNewKey(
        PrivateMembershipBlindersMiniClient::kCurveId,
        PrivateMembershipBlindersMiniClient::kCurveHashType);
    if (!server.ok()) std::abort();
    const std::string& queried = request->encrypted_request[0].encrypted_id;
    auto reencrypted = (*server)->ReEncrypt(queried);
    if (!reencrypted.ok()) std::abort();
    e->doublyEncryptedId = field(1, queried) + field(2, *reencrypted);
    return e;
  }();
  return *made;
}

std::string wrap(const std::string& response) {
  std::string text;
  absl::WebSafeBase64Escape(response, &text);
  return "{\"psm_response\":\"" + text + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Exchange& e = exchange();
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 0xe0) == 0xe0) {
    // Base64 takes four bytes for three, and the JSON and the first fields a few more.
    rest = (data[0] & 0x1f) % 3 == 0
               ? reply_fuzzing::framedRepeatWithin(rest, kZIRMaxResponseBytes)
               : reply_fuzzing::repeatWithin(rest, kZIRMaxResponseBytes / 4 * 3 - 512);
  }
  std::string body;
  switch ((data[0] & 0x1f) % 3) {
    case 0:
      body = rest;
      break;
    case 1:
      body = wrap(rest);
      break;
    default:
      body = wrap(field(1, field(1, e.doublyEncryptedId) + rest));
      break;
  }
  ZIRParsePSMValueFromResponse(*e.client, body);
  reply_fuzzing::checkReplyJSONBound(body);
  return 0;
}
