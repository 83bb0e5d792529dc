// The eleven message classes of the private-set-membership exchange (private_membership.proto).
//
// One class per message, named PSM followed by the message name; its message ID is the name
// without the prefix ("EncryptedResponse" for PSMEncryptedResponse). Fields are read and written
// only through the membership accessors (message_runtime/nano_accessors.h) with the field-id
// constants below; the comment after each constant gives the field's tag and type. A field id
// follows the tag order except in PSMPrivateMembershipBlindersRequest, where id 3 is tag 6 and id 4
// is tag 4.
//
// `use_case` (PSMPrivateMembershipBlindersRequest id 2) is a uint32 on the wire; it is read and
// written with NANOGetInt32 / NANOSetInt32 like the enum fields.
//
// Every class is a value type (nano_message.h): default construction gives an empty message,
// initWithBuffer decodes (bytes fields longer than 1,048,576 bytes fail the decode), protoBuffer
// encodes. The membership client and its serialisation bridge use them.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_PSM_MESSAGES_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_PSM_MESSAGES_H_

#include <cstdint>
#include <span>

#include "message_runtime/message_schema.h"
#include "message_runtime/nano_accessors.h"
#include "message_runtime/nano_message.h"

// The schemas of all eleven messages, in the order of private_membership.proto.
std::span<const measurement_messages::MessageSchema* const> PSMAllMessageSchemas();

class PSMPrivateMembershipBlindersRequest final
    : public NANOMessage<PSMPrivateMembershipBlindersRequest> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kEncryptedRequest = 0;  // tag 1, repeated PSMEncryptedRequest
  static constexpr int32_t kParameters = 1;        // tag 2, PSMPrivateMembershipBlindersParameters
  static constexpr int32_t kUseCase = 2;           // tag 3, uint32
  static constexpr int32_t kField6 = 3;            // tag 6, string
  static constexpr int32_t kField4 = 4;            // tag 4, int64
};

class PSMEncryptedRequest final : public NANOMessage<PSMEncryptedRequest> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kHashedBucketId = 0;  // tag 1, bytes
  static constexpr int32_t kEncryptedId = 1;     // tag 2, bytes
  static constexpr int32_t kPublicId = 2;        // tag 3, bytes
};

class PSMPrivateMembershipBlindersParameters final
    : public NANOMessage<PSMPrivateMembershipBlindersParameters> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kHashType = 0;                             // tag 2, enum
  static constexpr int32_t kHashedNonSensitiveIdPrefixBitLength = 1;  // tag 3, int32
  static constexpr int32_t kField4 = 2;                               // tag 4, int32
};

class PSMPrivateMembershipBlindersResponse final
    : public NANOMessage<PSMPrivateMembershipBlindersResponse> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kEncryptedResponse = 0;  // tag 1, repeated PSMEncryptedResponse
};

class PSMEncryptedResponse final : public NANOMessage<PSMEncryptedResponse> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kDoublyEncryptedId = 0;      // tag 1, repeated PSMDoublyEncryptedId
  static constexpr int32_t kEncryptedBucket = 1;        // tag 2, PSMEncryptedBucket
  static constexpr int32_t kBinnedEncryptedBucket = 2;  // tag 5, PSMEncryptedBucket
  static constexpr int32_t kField6 = 3;                 // tag 6, int32
  static constexpr int32_t kResponseMetadata = 4;       // tag 7, PSMEncryptedResponseMetadata
};

class PSMDoublyEncryptedId final : public NANOMessage<PSMDoublyEncryptedId> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kQueriedEncryptedId = 0;  // tag 1, bytes
  static constexpr int32_t kReencryptedId = 1;       // tag 2, bytes
};

class PSMEncryptedBucket final : public NANOMessage<PSMEncryptedBucket> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kEncryptedId = 0;     // tag 1, repeated bytes
  static constexpr int32_t kEncryptedValue = 1;  // tag 2, repeated bytes
  static constexpr int32_t kMetadata =
      2;  // tag 3, repeated PSMPrivateMembershipBlindersIdValuePairMetadata
};

class PSMPrivateMembershipBlindersIdValuePairMetadata final
    : public NANOMessage<PSMPrivateMembershipBlindersIdValuePairMetadata> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kField1 = 0;               // tag 1, bytes
  static constexpr int32_t kUnencryptedMetadata = 1;  // tag 3, bytes
};

class PSMEncryptedResponseMetadata final : public NANOMessage<PSMEncryptedResponseMetadata> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kNumBins = 0;           // tag 2, int32
  static constexpr int32_t kEncryptionScheme = 1;  // tag 3, enum
};

class PSMMVs final : public NANOMessage<PSMMVs> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kOdm2Values = 0;  // tag 1, repeated bytes
};

class PSMOdmResponseUnencryptedMetadata final
    : public NANOMessage<PSMOdmResponseUnencryptedMetadata> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kField1 = 0;  // tag 1, int64
  static constexpr int32_t kField2 = 1;  // tag 2, int32
  static constexpr int32_t kField3 = 2;  // tag 3, int32
};

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_PSM_MESSAGES_H_
