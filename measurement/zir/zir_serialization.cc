/*
 * Turns a list of matched values into the bytes of a PSMMVs message, and the bytes of a match's
 * unencrypted metadata into a ZIRUnencryptedMetadata, both through the nano message accessors.
 */
#include "measurement/zir/zir_serialization.h"

#include <optional>

#include "absl/status/status.h"
#include "message_runtime/nano_accessors.h"
#include "privacy/private_membership/psm_messages.h"

std::string ODCMVsToProtoString(const ZIRMVs& mvs) {
  PSMMVs message;
  // An empty list leaves the repeated field unset, so the encoding is the empty string.
  if (!mvs.empty()) NANOSetArray(message, PSMMVs::kOdm2Values, mvs);
  // An encoding that yields nothing comes out as the empty string, just as no values do.
  return message.protoBuffer().value_or(std::string());
}

absl::StatusOr<ZIRUnencryptedMetadata> ZIRDecodeUnencryptedMetadata(std::string_view bytes) {
  std::optional<PSMOdmResponseUnencryptedMetadata> message =
      PSMOdmResponseUnencryptedMetadata::initWithBuffer(
          bytes, {.maxFields = kZIRMaxUnencryptedMetadataFields, .maxTextBytes = bytes.size()});
  if (!message.has_value()) {
    return absl::InternalError("Failed to deserialize the unencrypted Metadata.");
  }
  // A field missing from the bytes reads as zero, so empty input gives a record of all zeros.
  return ZIRUnencryptedMetadata{
      .first = NANOGetInt64(*message, PSMOdmResponseUnencryptedMetadata::kField1),
      .second = NANOGetInt32(*message, PSMOdmResponseUnencryptedMetadata::kField2),
      .third = NANOGetInt32(*message, PSMOdmResponseUnencryptedMetadata::kField3)};
}
