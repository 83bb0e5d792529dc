// The on-device measurement client's conversions to and from the membership messages: the matched
// values ("MVs") as a PSMMVs message, and the unencrypted metadata of a match from a
// PSMOdmResponseUnencryptedMetadata message.
#ifndef MEASUREMENT_ZIR_ZIR_SERIALIZATION_H_
#define MEASUREMENT_ZIR_ZIR_SERIALIZATION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

// The three values of one match's unencrypted metadata (fields 1, 2 and 3 of the message).
struct ZIRUnencryptedMetadata {
  int64_t first = 0;
  int32_t second = 0;
  int32_t third = 0;

  bool operator==(const ZIRUnencryptedMetadata& other) const = default;
};

// The matched values, in order.
using ZIRMVs = std::vector<std::string>;

// The encoded PSMMVs message holding the values in order ("odm2_values"); empty for no values.
std::string ODCMVsToProtoString(const ZIRMVs& mvs);

// The fields a match's metadata (three numbers, from the server's reply) may hold as the message
// decoder counts them: its three and room for fields a newer server adds (64 fields decode in
// about a microsecond); more is refused like bytes that do not decode.
inline constexpr size_t kZIRMaxUnencryptedMetadataFields = 64;

// INTERNAL "Failed to deserialize the unencrypted Metadata." when the bytes do not decode.
absl::StatusOr<ZIRUnencryptedMetadata> ZIRDecodeUnencryptedMetadata(std::string_view bytes);

#endif  // MEASUREMENT_ZIR_ZIR_SERIALIZATION_H_
