// Message classes of testdata/nano_test.proto, for the tests of the NANO accessors.
#ifndef MESSAGE_RUNTIME_TESTDATA_NANO_TEST_MESSAGES_H_
#define MESSAGE_RUNTIME_TESTDATA_NANO_TEST_MESSAGES_H_

#include <cstdint>
#include <span>

#include "message_runtime/nano_message.h"

std::span<const measurement_messages::MessageSchema* const> NANOTestAllMessageSchemas();

class NANOTestNanoPair final : public NANOMessage<NANOTestNanoPair> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kKey = 0;    // tag 1, bytes
  static constexpr int32_t kValue = 1;  // tag 2, bytes
};

class NANOTestNanoBucket final : public NANOMessage<NANOTestNanoBucket> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kIds = 0;    // tag 1, repeated bytes
  static constexpr int32_t kPairs = 1;  // tag 2, repeated NANOTestNanoPair
};

class NANOTestNanoResponse final : public NANOMessage<NANOTestNanoResponse> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kPairs = 0;   // tag 1, repeated NANOTestNanoPair
  static constexpr int32_t kBucket = 1;  // tag 2, NANOTestNanoBucket
  static constexpr int32_t kCount = 2;   // tag 3, int32
  static constexpr int32_t kTotal = 3;   // tag 4, int64
  static constexpr int32_t kLabel = 4;   // tag 5, string
  static constexpr int32_t kFlags = 5;   // tag 6, repeated bool
};

#endif  // MESSAGE_RUNTIME_TESTDATA_NANO_TEST_MESSAGES_H_
