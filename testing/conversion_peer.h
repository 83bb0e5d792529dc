// The conversion-measurement service for tests: the server side of the on-device conversion
// matching run, on a real loopback HTTP server.
//
//   GET  /odm/config    the run's configuration, JSON {"matching_id": web-safe Base64,
//                       "bucketed_date", "prefix_length", "extension_data"} (setConfig), or an
//                       empty 204 when no configuration is set.
//   POST /odm/psm       {"psm_request": web-safe Base64 request, "odmed"}: answered by the
//                       membership server (membership_peer.h) as {"psm_response": ...}.
//   POST /odm/validate  {"mvs": web-safe Base64 MVs message, "odmed"}: the values are read with the
//                       independent proto reader (tag 1, repeated bytes) and answered as
//                       {"mv_za4f": "za4f:" + values joined by ",", "mv_aaps": "aaps:" + ...}.
//
// A conversion is a member of the set under the app's matching key (SHA-256 of the matching id's
// bytes, ":", the bucketed date, ":", the bundle id, computed here with BoringSSL), with its value,
// its unencrypted metadata (written here by hand: field 1 int64, 2 and 3 int32) and its grouping
// key. Requests that do not parse get a 400. Scripted replies of the loopback server
// (server().enqueueReply) come before these handlers, for faults. Thread-safe.
#ifndef TESTING_CONVERSION_PEER_H_
#define TESTING_CONVERSION_PEER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "testing/loopback_server.h"
#include "testing/membership_peer.h"

namespace testing_support {

struct ConversionConfig {
  std::string matching_id_bytes;  // sent as web-safe Base64 without padding
  std::string bucketed_date;
  int32_t prefix_length = 0;
  std::optional<std::string> extension_data;  // nullopt: the key is absent
};

struct ConversionEntry {
  std::string value;
  int64_t first = 0;
  int32_t second = 0;
  int32_t third = 0;
  std::string grouping_key = "k";
};

class ConversionPeer {
 public:
  static absl::StatusOr<std::unique_ptr<ConversionPeer>> start(
      MembershipPeer::Options options = {});

  // nullopt: /odm/config answers 204 with an empty body.
  void setConfig(std::optional<ConversionConfig> config);
  // A conversion of `bundle_id` under the current configuration's matching id and date.
  void addConversion(std::string_view bundle_id, const ConversionEntry& entry);

  // The values of every validation request, in order of arrival.
  std::vector<std::vector<std::string>> validatedValues() const;
  // The matching key of a conversion.
  static std::string MatchingKey(std::string_view matching_id_bytes, std::string_view date,
                                 std::string_view bundle_id);
  // An encoded OdmResponseUnencryptedMetadata.
  static std::string Metadata(int64_t first, int32_t second, int32_t third);

  std::string baseUrl() const { return membership_->server().baseUrl(); }
  LoopbackServer& server() { return membership_->server(); }
  MembershipPeer& membership() { return *membership_; }
  // Requests that reached one path, in order.
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;

 private:
  ConversionPeer() = default;
  Reply config() const;
  Reply candidates(const RecordedRequest& request);
  Reply validate(const RecordedRequest& request);

  std::unique_ptr<MembershipPeer> membership_;
  mutable absl::Mutex mu_;
  std::optional<ConversionConfig> config_ ABSL_GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> validated_ ABSL_GUARDED_BY(mu_);
};

}  // namespace testing_support

#endif  // TESTING_CONVERSION_PEER_H_
