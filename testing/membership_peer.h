// A membership server for tests: the server half of the private-set-membership exchange, built
// from the membership cryptography, answering on a real loopback HTTP(S) server.
//
// It holds a server key and a dataset of ids (non-sensitive and sensitive part) with their values.
// Each request (posted as the JSON {"psm_request": "<web-safe Base64 request>"} to any path) is
// read with the independent proto reader; the answer {"psm_response": "<web-safe Base64>"} holds,
// per distinct hashed bucket id of the request, one EncryptedResponse: every queried id of that
// bucket re-encrypted under the server key, and a bucket of the dataset's ids that fall in it
// (their lookup ids, and their values encrypted under keys derived from their server-encrypted
// ids). The response is written by hand-rolled protobuf encoding, independent of the message
// runtime.
//
//   auto peer = MembershipPeer::start({}).value();
//   peer->addMember({.non_sensitive_id = a, .sensitive_id = a}, "value");
//   ... client posts to peer->url("/pagead/conversion/app/psm?version=1.1&retry_count=0") ...
//
// A canned fault (setFault) spoils every later answer in one way, for tests of how clients treat a
// hostile or broken server. answerRequest() gives the response bytes in-process, for tests and
// benchmarks without HTTP. Thread-safe.
#ifndef TESTING_MEMBERSHIP_PEER_H_
#define TESTING_MEMBERSHIP_PEER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "privacy/blinders/ec_commutative_cipher.h"
#include "testing/loopback_server.h"

namespace testing_support {

enum class MembershipFault {
  kNone,
  kNotJson,           // a body that is not JSON
  kWrongType,         // "psm_response" is a number
  kBadBase64,         // "psm_response" is not web-safe Base64
  kTruncated,         // the response message cut in the middle
  kInvalidPoint,      // every re-encrypted id is 33 bytes that are no curve point
  kUnequalLists,      // a bucket with one encrypted value fewer than encrypted ids
  kUnknownQueriedId,  // the first doubly encrypted id of each entry names an id never queried
  kTooManyIds,        // every queried id named twice
  kOversizeField,     // a re-encrypted id of 1,048,577 bytes
  kOversizeBody,      // a body of Options::oversize_body_bytes
  kStall,             // the answer waits Options::stall before it is sent
  kServerError,       // HTTP 500 with an empty body
};

struct MembershipEntry {
  std::string non_sensitive_id;
  std::string sensitive_id;
};

class MembershipPeer {
 public:
  struct Options {
    bool tls = false;
    // 0: plain buckets keyed by a prefix of the lookup id; otherwise binned buckets with this many
    // bins (a power of two).
    int32_t num_bins = 0;
    // 1 AES-256-CTR fixed IV, 2 AES-256-CTR no auth, 3 AES-256-GCM.
    int32_t encryption_scheme = 3;
    // How many leading bytes of a lookup id a plain bucket carries.
    size_t lookup_id_bytes = 32;
    size_t oversize_body_bytes = size_t{2} << 20;
    std::chrono::milliseconds stall{std::chrono::seconds(30)};
    // The server's LoopbackServer::Options::send_buffer_bytes (0: the system's).
    int send_buffer_bytes = 0;
  };

  static absl::StatusOr<std::unique_ptr<MembershipPeer>> start(Options options);

  // Adds an id of the server's set (an id may be added more than once, with other values). Its
  // value is encrypted under the response's scheme; metadata, when given, travels as the entry's
  // unencrypted metadata (tag 3) and `field_1` as the entry's tag 1.
  void addMember(const MembershipEntry& id, std::string value,
                 std::optional<std::string> unencrypted_metadata = std::nullopt,
                 std::optional<std::string> field_1 = std::nullopt);
  void setFault(MembershipFault fault);

  // The response bytes for request bytes (faults that concern the response message apply).
  absl::StatusOr<std::string> answerRequest(std::string_view request_bytes);

  LoopbackServer& server() { return *server_; }
  std::string url(std::string_view path_and_query) const { return server_->url(path_and_query); }
  // Requests answered so far (any path).
  size_t answeredCount() const;

 private:
  struct Member {
    MembershipEntry id;
    std::string value;
    std::optional<std::string> unencrypted_metadata;
    std::optional<std::string> field_1;
  };

  explicit MembershipPeer(Options options);
  Reply handle(const RecordedRequest& request);

  const Options options_;
  std::unique_ptr<LoopbackServer> server_;
  mutable absl::Mutex mu_;
  std::unique_ptr<::blinders::ECCommutativeCipher> key_ ABSL_GUARDED_BY(mu_);
  std::vector<Member> members_ ABSL_GUARDED_BY(mu_);
  MembershipFault fault_ ABSL_GUARDED_BY(mu_) = MembershipFault::kNone;
  size_t answered_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace testing_support

#endif  // TESTING_MEMBERSHIP_PEER_H_
