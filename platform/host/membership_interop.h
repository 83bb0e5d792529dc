// The protocols through which the measurement controller reaches the private-set-membership
// clients of the on-device conversion library without including it: the library registers with the
// host (host_app.h) a component for kZIRPrivateSetMembershipClientProtocol, an object implementing
// ZIRPrivateSetMembershipClientFactory, and one for kZIRPrivateSetMembershipGroupClientProtocol
// implementing ZIRPrivateSetMembershipGroupClientFactory. The controller asks the default app for
// them; a missing component means the flow is not linked in.
#ifndef PLATFORM_HOST_MEMBERSHIP_INTEROP_H_
#define PLATFORM_HOST_MEMBERSHIP_INTEROP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"

class VUZAvavodu;

// The largest reply body the membership service and the on-device conversion service may send
// (their network objects refuse longer ones as they arrive). A real reply is a JSON object around
// the web-safe Base64 of one membership response: a bucket of tens to hundreds of entries, a few
// kilobytes to tens of kilobytes. The cap bounds the bytes; the response's reader bounds the
// records built from them (psm_serialization.h: 16 encrypted responses, 16 named ids, 4,096
// entries per bucket list and 12,288 bucket entries in all, checked as the reply is walked, before
// anything is decoded; then 37,152 fields, the largest reply an honest server sends: one full
// bucket of ids, values and two-field metadata). Measured in a Release build
// (bench/membership_bench, reply_1mib rows, on a machine busy with other builds), the costliest 1
// MiB reply the network lets through takes milliseconds to tens of milliseconds and about 10 MB to
// read, whatever its shape: the largest reply taken (a full bucket, every response and named id,
// the rest of the MiB in one value) 4 ms and 9.6 MiB; a 1 MiB body of it through the client's
// parser (client_json_body) 14-48 ms and 10.5 MiB, the JSON and Base64 around the message at most
// about 8.5 ms of any 1 MiB shape (client_json_*), 25 ms for the conversion service's longest
// number (conversion_json_long_number); a message whose fields the decoder merges or skips takes up
// to about 7 ms (bucket_occurrences); a reply past a bound is refused within a millisecond.
inline constexpr size_t kZIRMaxResponseBytes = size_t{1} << 20;

inline constexpr char kZIRPrivateSetMembershipClientProtocol[] = "ZIRPrivateSetMembershipClient";
inline constexpr char kZIRPrivateSetMembershipGroupClientProtocol[] =
    "ZIRPrivateSetMembershipGroupClient";

// One membership query: its request, URL and the value the server's answer holds. Data values are
// byte strings; "nil" is nullopt. Not thread-safe: the owner uses it from one queue.
class APMPrivateSetMembershipClient {
 public:
  virtual ~APMPrivateSetMembershipClient() = default;
  virtual std::string hashedInput() const = 0;
  // The JSON body of the request, or nullopt.
  virtual std::optional<std::string> payloadWithPSMRequest() = 0;
  virtual int32_t prefixBitLength() const = 0;
  // 1 e-mail, 2 phone, 3 hashed e-mail, 4 hashed phone.
  virtual int64_t inputType() const = 0;
  virtual std::optional<std::string> PSMRequestURLWithRetryCount(int32_t retryCount) const = 0;
  // The member's value in the reply body, or nullopt (no match, or a reply that does not parse).
  virtual std::optional<std::string> parsedPSMValueFromResponse(const std::string& body) = 0;
  virtual std::optional<std::string> debugKey() const = 0;
};

// Makes membership clients; every method answers nullptr when its input does not normalise.
class ZIRPrivateSetMembershipClientFactory {
 public:
  virtual ~ZIRPrivateSetMembershipClientFactory() = default;
  using ClientPtr = std::shared_ptr<APMPrivateSetMembershipClient>;
  virtual ClientPtr initWithEmailAddress(const std::string& email, const std::string& appID) = 0;
  virtual ClientPtr initWithPhoneNumber(const std::string& phone, const std::string& appID) = 0;
  virtual ClientPtr initWithEmailAddressPrefix(const std::string& email, const std::string& appID,
                                               int32_t prefixBitLength) = 0;
  virtual ClientPtr initWithPhoneNumberPrefix(const std::string& phone, const std::string& appID,
                                              int32_t prefixBitLength) = 0;
  virtual ClientPtr initWithHashedEmailAddress(const std::string& hash, const std::string& appID,
                                               int32_t prefixBitLength) = 0;
  virtual ClientPtr initWithHashedPhoneNumber(const std::string& hash, const std::string& appID,
                                              int32_t prefixBitLength) = 0;
  virtual ClientPtr initWithHashedInput(const std::string& hash, int64_t inputType,
                                        const std::string& appID, int32_t prefixBitLength) = 0;
};

// The group-id query: it sends its own request and counts its failed attempts.
class ZIRPrivateSetMembershipGroupClientProtocol {
 public:
  using Completion =
      std::function<void(const std::optional<std::string>& groupID, const absl::Status& error)>;
  virtual ~ZIRPrivateSetMembershipGroupClientProtocol() = default;
  virtual std::string hashedInput() const = 0;
  virtual int32_t prefixBitLength() const = 0;
  virtual int64_t inputType() const = 0;
  // Completion once, on the client's own serial queue: (value or nullopt, OK) for HTTP 200, 304 or
  // 204; otherwise (nullopt, the transport error or, when only the status was wrong, an
  // Unavailable error naming it), so a failure is never mistaken for "no match".
  virtual void fetchGroupIDWithNetwork(std::shared_ptr<VUZAvavodu> network,
                                       Completion completion) = 0;
};

class ZIRPrivateSetMembershipGroupClientFactory {
 public:
  virtual ~ZIRPrivateSetMembershipGroupClientFactory() = default;
  virtual std::shared_ptr<ZIRPrivateSetMembershipGroupClientProtocol> initWithHashedInput(
      const std::string& hash, int64_t inputType, const std::string& appID,
      int32_t prefixBitLength) = 0;
};

#endif  // PLATFORM_HOST_MEMBERSHIP_INTEROP_H_
