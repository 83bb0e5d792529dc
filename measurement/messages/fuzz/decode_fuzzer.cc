// libFuzzer target for the message decoder. The first input byte picks the message class (through
// the schema tables: the 48 measurement messages first, then the membership messages, so every
// message of both protocols is reachable); the rest is decoded. Whatever decodes must encode, and
// its encoding must decode to an equal message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "measurement/messages/measurement_messages.h"
#include "message_runtime/message_log.h"
#include "privacy/private_membership/psm_messages.h"

namespace {

using measurement_messages::MessageSchema;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    APMPBSetLogSink([](const APMPBLogLine&) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  static const std::vector<const MessageSchema*> schemas = [] {
    std::vector<const MessageSchema*> all(APMPBAllMessageSchemas().begin(),
                                          APMPBAllMessageSchemas().end());
    all.insert(all.end(), PSMAllMessageSchemas().begin(), PSMAllMessageSchemas().end());
    return all;
  }();
  const MessageSchema& schema = *schemas[data[0] % schemas.size()];
  MessageInfo* info = measurement_messages::MessageNew(schema);
  Check(info != nullptr);
  // The encoding written below holds no more fields than what was read, so the same limits read
  // it back.
  constexpr measurement_messages::DecodeLimits kLimits{.maxFields = size_t{1} << 16,
                                                       .maxTextBytes = size_t{1} << 22};
  if (measurement_messages::MessageDecode(schema, data + 1, size - 1, info, kLimits)) {
    uint8_t* buffer = nullptr;
    int32_t size = measurement_messages::MessageEncode(schema, info, &buffer);
    Check(size >= 0);
    std::optional<std::string> encoded(std::in_place, reinterpret_cast<const char*>(buffer),
                                       static_cast<size_t>(size));
    std::free(buffer);
    MessageInfo* again = measurement_messages::MessageNew(schema);
    Check(measurement_messages::MessageDecode(schema,
                                              reinterpret_cast<const uint8_t*>(encoded->data()),
                                              encoded->size(), again, kLimits));
    Check(measurement_messages::MessageEqual(schema, info, again));
    MessageInfo* copy = nullptr;
    Check(schema.copy(&copy, info));
    Check(measurement_messages::MessageEqual(schema, info, copy));
    schema.free(copy);
    schema.free(again);
  }
  schema.free(info);
  return 0;
}
