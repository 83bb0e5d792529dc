// Every message class of the protocol, fully set, survives encoding and decoding unchanged; its
// encoding (read by the independent reader in testing/) carries every tag of the message and is,
// byte for byte, what nanopb itself writes for the same message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "measurement/messages/measurement_messages.h"
#include "testing/proto_reader.h"

namespace {

using measurement_messages::FieldSchema;
using measurement_messages::MessageSchema;

// Declared ahead because SetItem and FillRecord call each other: a message-kind item builds a
// sub-record and fills it one level deeper.
void SetItem(MessageArena* arena, const FieldSchema& field, void** slot, int index, int depth);

// Fills every field of a record with a value of its kind; message fields recurse twice, so that
// recursive messages (event parameters, program nodes) end.
void FillRecord(const MessageSchema& schema, MessageInfo* info, int depth) {
  // Arrays, strings and sub-messages are all created in the arena of the record being filled, so
  // they share its lifetime.
  MessageArena* arena = measurement_messages::ArenaOf(info);
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    const FieldSchema& field = schema.fields[id];
    if (field.kind & KindRepeated) {
      // Depth trace: the root is filled at depth 0, its sub-messages at 1 and theirs at 2, where
      // message fields are skipped. So there are at most two levels of nested messages below the
      // root, and recursive message types stop.
      if ((field.kind & KindMessage) && depth >= 2) continue;
      auto* array = static_cast<ArrayRecord*>(info->fields[id]);
      // Every repeated field gets exactly two items, index 0 and index 1. The round-trip check
      // later expects its tag twice on the wire.
      array->count = 2;
      // The arena provides room for two item pointers. SetItem writes each one in place through
      // &items[i].
      array->items = static_cast<void**>(arena->allocate(2 * sizeof(void*)));
      for (int i = 0; i < 2; ++i) SetItem(arena, field, &array->items[i], i, depth);
    } else {
      if ((field.kind & KindMessage) && depth >= 2) continue;
      // Singular fields always use index 0, so strings are non-empty, bools are true and numbers
      // take their first value.
      SetItem(arena, field, &info->fields[id], 0, depth);
    }
  }
}

// The value depends on the kind bit, tested in this order, and on the index. Index 0 gives an
// extreme or negative value, and index 1 gives a second, different value.
void SetItem(MessageArena* arena, const FieldSchema& field, void** slot, int index, int depth) {
  int32_t kind = field.kind;
  if (kind & KindBool) {
    APMPBSetBool(arena, slot, index == 0);
  } else if (kind & (KindInt32 | KindEnum)) {
    // -7 is stored as its unsigned 32-bit pattern, 4294967289. Index 1 stores 3. Enums share the
    // int32 path.
    APMPBSetUInt32(arena, slot, static_cast<uint32_t>(index == 0 ? -7 : 3));
  } else if (kind & KindUInt32) {
    APMPBSetUInt32(arena, slot, index == 0 ? 4294967295u : 0u);
  } else if (kind & KindInt64) {
    // The negative 64-bit value is stored through its two's-complement unsigned pattern.
    APMPBSetUInt64(arena, slot, static_cast<uint64_t>(index == 0 ? -1234567890123 : 0));
  } else if (kind & KindUInt64) {
    APMPBSetUInt64(arena, slot, index == 0 ? UINT64_MAX : 1);
  } else if (kind & KindFloat) {
    APMPBSetFloat(arena, slot, 2.5f);
  } else if (kind & KindDouble) {
    APMPBSetDouble(arena, slot, -0.125);
  } else if (kind & (KindString | KindBytes)) {
    // The text is the field's name plus its index, e.g. a field "label" gives "label-0". This
    // keeps strings of different fields distinct.
    std::string text = std::string(field.name) + "-" + std::to_string(index);
    if (index == 1) text.clear();  // empty strings are present values too
    APMPBSetString(arena, slot, text.data(), text.size());
  } else if (kind & KindMessage) {
    // The sub-record is created in the same arena and filled one level deeper before it is stored
    // in the slot.
    MessageInfo* sub = measurement_messages::MessageNewIn(*field.message, arena);
    FillRecord(*field.message, sub, depth + 1);
    *slot = sub;
  }
}

// ---- nanopb's own encoding of a record, to hold the runtime's encoder to: the record's values put
// into nanopb's generated struct and written by pb_encode. ----

struct OracleItems {
  // Schema of the repeated field's item message.
  const MessageSchema* item;
  // The record's array of item pointers, each pointing to a MessageInfo of that schema.
  const ArrayRecord* array;
};

// Declared ahead because it and EncodeOracleItems recurse into each other for repeated message
// fields.
bool FillNanopbStruct(const MessageSchema& schema, const MessageInfo* info, void* nanopbStruct,
                      std::list<OracleItems>& keep);

// nanopb calls this encode callback for a repeated message field. Each item is copied into a fresh
// nanopb struct and written as one tag plus a length-delimited submessage. Returning false aborts
// the whole pb_encode.
bool EncodeOracleItems(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* items = static_cast<const OracleItems*>(*arg);
  for (uint32_t i = 0; i < items->array->count; ++i) {
    // The buffer is zeroed, 8-byte aligned and at least structSize bytes. For example, structSize
    // 20 gives 3 words, or 24 bytes.
    std::vector<uint64_t> itemStruct(items->item->structSize / 8 + 1);
    // This list must outlive pb_encode_submessage, since the callbacks it points to run inside
    // that call.
    std::list<OracleItems> keep;
    if (!FillNanopbStruct(*items->item, static_cast<const MessageInfo*>(items->array->items[i]),
                          itemStruct.data(), keep) ||
        !pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, items->item->descriptor, itemStruct.data())) {
      return false;
    }
  }
  return true;
}

bool FillNanopbStruct(const MessageSchema& schema, const MessageInfo* info, void* nanopbStruct,
                      std::list<OracleItems>& keep) {
  // For every field, dataOffset locates either the plain value or the pb_callback_t that nanopb
  // uses for it.
  char* base = static_cast<char*>(nanopbStruct);
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    const FieldSchema& field = schema.fields[id];
    void* slot = info->fields[id];
    auto* callback = reinterpret_cast<pb_callback_t*>(base + field.dataOffset);
    if (field.kind & KindRepeated) {
      auto* array = static_cast<ArrayRecord*>(slot);
      // An empty array leaves the callback null, so nanopb writes nothing for the field.
      if (array->count == 0) continue;
      if (field.kind & KindMessage) {
        // keep is a std::list so that adding entries never moves earlier ones. The pointer stored
        // in arg stays valid until encoding ends, which a reallocating vector would not guarantee.
        keep.push_back({field.message, array});
        callback->funcs.encode = &EncodeOracleItems;
        callback->arg = &keep.back();
      } else if (field.kind & (KindString | KindBytes)) {
        callback->funcs.encode = &APMPBEncodeRepeatedStringCallback;
        callback->arg = array;
      } else {
        callback->funcs.encode = &APMPBEncodeRepeatedVarintCallback;
        callback->arg = array;
      }
    } else if (slot == nullptr) {
      continue;
    } else if (field.kind & (KindString | KindBytes)) {
      callback->funcs.encode = &APMPBEncodeStringCallback;
      callback->arg = slot;
    } else {
      *reinterpret_cast<bool*>(base + field.hasOffset) = true;
      if (field.kind & KindMessage) {
        // A singular sub-message is laid out inline in the parent struct at dataOffset and filled
        // recursively.
        if (!FillNanopbStruct(*field.message, static_cast<const MessageInfo*>(slot),
                              base + field.dataOffset, keep)) {
          return false;
        }
      } else if (field.kind & KindBool) {
        *reinterpret_cast<bool*>(base + field.dataOffset) = *static_cast<uint8_t*>(slot) != 0;
      } else {
        // The remaining scalars are copied raw, dataSize bytes. This relies on the record's value
        // having the same in-memory form as nanopb's field.
        std::memcpy(base + field.dataOffset, slot, field.dataSize);
      }
    }
  }
  return true;
}

// Any failure while filling, sizing or writing yields nullopt.
std::optional<std::string> NanopbEncoding(const MessageSchema& schema, const MessageInfo* info) {
  std::vector<uint64_t> nanopbStruct(schema.structSize / 8 + 1);
  std::list<OracleItems> keep;
  size_t size = 0;
  if (!FillNanopbStruct(schema, info, nanopbStruct.data(), keep) ||
      !pb_get_encoded_size(&size, schema.descriptor, nanopbStruct.data())) {
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  // The buffer is exactly the computed size, so pb_encode fails if it would write more.
  pb_ostream_t stream = pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(bytes.data()), size);
  if (!pb_encode(&stream, schema.descriptor, nanopbStruct.data())) return std::nullopt;
  return bytes;
}

// T must provide classSchema, initWithMessageInfo, messageInfo, protoBuffer, initWithBuffer,
// equality and copying.
template <class T>
void ExpectRoundTrip() {
  // Names the class in every failure reported below, since all classes run inside one test.
  SCOPED_TRACE(T::classSchema().className);
  const MessageSchema& schema = T::classSchema();
  MessageInfo* record = measurement_messages::MessageNew(schema);
  FillRecord(schema, record, 0);
  std::optional<T> message = T::initWithMessageInfo(record);
  // The fill record is freed right after the message is built from it. Everything below reads only
  // message and its messageInfo().
  schema.free(record);
  ASSERT_TRUE(message.has_value());

  std::optional<std::string> encoded = message->protoBuffer();
  ASSERT_TRUE(encoded.has_value());
  std::optional<std::string> nanopb = NanopbEncoding(schema, message->messageInfo());
  ASSERT_TRUE(nanopb.has_value());
  // Hex strings make a mismatch readable as bytes.
  EXPECT_EQ(absl::BytesToHexString(*encoded), absl::BytesToHexString(*nanopb))
      << "the bytes nanopb writes for the same message";
  std::optional<T> decoded =
      T::initWithBuffer(*encoded, measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(decoded.has_value());
  // Three checks: decoding restores an equal message, re-encoding the decoded one gives the same
  // bytes, and a copy compares equal too.
  EXPECT_TRUE(*decoded == *message);
  EXPECT_EQ(decoded->protoBuffer(), encoded);
  T copy = *decoded;
  EXPECT_TRUE(copy == *message);

  auto wire = testing_support::ProtoMessage::Parse(*encoded);
  ASSERT_TRUE(wire.ok()) << wire.status();
  uint32_t previousTag = 0;
  for (uint32_t tag : wire->tags()) {
    // GE rather than GT, since each repeated field contributes its tag twice in a row.
    EXPECT_GE(tag, previousTag) << "fields are written in ascending tag order";
    previousTag = tag;
  }
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    const FieldSchema& field = schema.fields[id];
    // Mirrors FillRecord: at depth 0 every field is set, repeated fields with two items and
    // singular ones with one value.
    size_t expected = (field.kind & KindRepeated) ? 2 : 1;
    EXPECT_EQ(wire->count(field.tag), expected) << field.name;
  }
}

using AllMessages = std::tuple<
    APMPBAdCampaignInfo, APMPBAppProperty, APMPBAudience, APMPBAudienceLeafFilterResult,
    APMPBClientProperty, APMPBConsentConfig, APMPBConsentDefaultEntry, APMPBConsentDelegationEntry,
    APMPBConsentInfoExtra, APMPBCorePlatformServiceEntry, APMPBCustomProperty, APMPBDataControl,
    APMPBDeepLinkZadParamsEntry, APMPBDynamicFilterResultTimestamp, APMPBEvent, APMPBEventConfig,
    APMPBEventFilter, APMPBEventParam, APMPBExperiment, APMPBExperimentRequest,
    APMPBExperimentResponse, APMPBFilter, APMPBFlag, APMPBLimitedDataEntry,
    APMPBMarketReferrerZadParamsEntry, APMPBMeasurementBatch, APMPBMeasurementBundle,
    APMPBMeasurementConfig, APMPBNumberFilter, APMPBOgtActivities, APMPBOgtActivity,
    APMPBOnDeviceMeasurementInfo, APMPBOnDeviceMeasurementValue, APMPBProgram, APMPBPropertyFilter,
    APMPBPsmSetting, APMPBRegion, APMPBResultData, APMPBRuntimeEntity, APMPBSdkResponse,
    APMPBSequenceFilterResultTimestamp, APMPBSetting, APMPBSztmSetting,
    APMPBSkAdNetworkConversionValueRequest, APMPBSkAdNetworkConversionValueResponse, APMPBSnapshot,
    APMPBStringFilter, APMPBUserAttribute>;

TEST(RoundTripTest, EveryMessageClassRoundTripsFullySet) {
  // The tuple must name every schema, or some class would go untested.
  ASSERT_EQ(std::tuple_size_v<AllMessages>, APMPBAllMessageSchemas().size());
  // The fold expression runs ExpectRoundTrip once per tuple type, in order. The lambda takes its
  // parameters by value, so decltype gives the plain class.
  std::apply([](auto... message) { (ExpectRoundTrip<decltype(message)>(), ...); }, AllMessages{});
}

// Checks every schema's class name against its message ID. Field counts are checked only for IDs
// listed below, and a listed ID missing from the schemas goes unreported.
TEST(RoundTripTest, ClassNamesAndMessageIdsMatch) {
  // Field counts as the protocol defines them.
  const std::pair<const char*, int32_t> expected[] = {
      {"AdCampaignInfo", 10},
      {"AppProperty", 7},
      {"Audience", 5},
      {"ClientProperty", 5},
      {"ConsentConfig", 5},
      {"Event", 7},
      {"EventFilter", 8},
      {"EventParam", 6},
      {"MeasurementBatch", 4},
      {"MeasurementBundle", 56},
      {"MeasurementConfig", 17},
      {"OnDeviceMeasurementInfo", 6},
      {"PropertyFilter", 6},
      {"RuntimeEntity", 6},
      {"SkAdNetworkConversionValueResponse", 8},
      {"UserAttribute", 6},
  };
  // Both loops are nested, so each schema is compared against each expected entry by strcmp on the
  // ID.
  for (const MessageSchema* schema : APMPBAllMessageSchemas()) {
    EXPECT_EQ(std::string(schema->className), std::string("APMPB") + schema->messageID);
    for (const auto& [id, count] : expected) {
      if (std::strcmp(id, schema->messageID) == 0) {
        EXPECT_EQ(schema->fieldCount, count) << id;
      }
    }
  }
}

}  // namespace
