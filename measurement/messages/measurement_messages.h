// The 48 message classes of the measurement protocol (measurement.proto).
//
// One class per message, named APMPB followed by the message name; its message ID is the name
// without the prefix ("Event" for APMPBEvent). The classes have no per-field members: every field
// is read and written through the by-id accessors of message_runtime/message_accessors.h with the
// field-id constants below. A field id is the field's position in its message (see
// measurement.proto); it follows the tag order except in APMPBMeasurementBundle, where tag 26 is
// id 6 and tag 27 is id 20. The comment after each constant gives the field's tag and type.
//
// Fields named after their tag (kField3, ...) are read by nothing here; they are carried unchanged
// through decoding, copying and encoding.
//
// Every class is a value type (message_runtime/nano_message.h): default construction gives an
// empty message, initWithBuffer decodes, protoBuffer encodes.
#ifndef MEASUREMENT_MESSAGES_MEASUREMENT_MESSAGES_H_
#define MEASUREMENT_MESSAGES_MEASUREMENT_MESSAGES_H_

#include <cstdint>
#include <span>

#include "message_runtime/message_accessors.h"
#include "message_runtime/message_schema.h"
#include "message_runtime/nano_message.h"

// The schemas of all 48 messages, in the order of measurement.proto.
std::span<const measurement_messages::MessageSchema* const> APMPBAllMessageSchemas();

class APMPBAdCampaignInfo final : public NANOMessage<APMPBAdCampaignInfo> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kZclid = 0;                    // tag 1, string
  static constexpr int32_t kZbraid = 1;                   // tag 2, string
  static constexpr int32_t kZadSource = 2;                // tag 3, string
  static constexpr int32_t kCampaignTimestampMillis = 3;  // tag 4, int64
  static constexpr int32_t kField5 = 4;                   // tag 5, string
  static constexpr int32_t kField6 = 5;                   // tag 6, string
  static constexpr int32_t kField7 = 6;                   // tag 7, string
  static constexpr int32_t kField8 = 7;                   // tag 8, int64
  static constexpr int32_t kDeepLinkZadParams = 8;  // tag 9, repeated APMPBDeepLinkZadParamsEntry
  static constexpr int32_t kMarketReferrerZadParams =
      9;  // tag 10, repeated APMPBMarketReferrerZadParamsEntry
};

class APMPBAppProperty final : public NANOMessage<APMPBAppProperty> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kPlatform = 0;        // tag 1, string
  static constexpr int32_t kField2 = 1;          // tag 2, string
  static constexpr int32_t kField3 = 2;          // tag 3, string
  static constexpr int32_t kLanguage = 3;        // tag 4, string
  static constexpr int32_t kBundleId = 4;        // tag 5, string
  static constexpr int32_t kIsFromAppStore = 5;  // tag 6, bool
  static constexpr int32_t kClientVersion = 6;   // tag 7, int64
};

class APMPBAudience final : public NANOMessage<APMPBAudience> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kAudienceId = 0;       // tag 1, int32
  static constexpr int32_t kPropertyFilters = 1;  // tag 2, repeated APMPBPropertyFilter
  static constexpr int32_t kEventFilters = 2;     // tag 3, repeated APMPBEventFilter
  static constexpr int32_t kField4 = 3;           // tag 4, bool
  static constexpr int32_t kField5 = 4;           // tag 5, bool
};

class APMPBAudienceLeafFilterResult final : public NANOMessage<APMPBAudienceLeafFilterResult> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kAudienceId = 0;    // tag 1, int32
  static constexpr int32_t kCurrentData = 1;   // tag 2, APMPBResultData
  static constexpr int32_t kPreviousData = 2;  // tag 3, APMPBResultData
  static constexpr int32_t kNewAudience = 3;   // tag 4, bool
};

class APMPBClientProperty final : public NANOMessage<APMPBClientProperty> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kName = 0;              // tag 1, string
  static constexpr int32_t kDiversionId = 1;       // tag 2, string
  static constexpr int32_t kVersion = 2;           // tag 3, int64
  static constexpr int32_t kAppId = 3;             // tag 4, string
  static constexpr int32_t kCustomProperties = 4;  // tag 5, repeated APMPBCustomProperty
};

class APMPBConsentConfig final : public NANOMessage<APMPBConsentConfig> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kDefaults = 0;     // tag 1, repeated APMPBConsentDefaultEntry
  static constexpr int32_t kDelegations = 1;  // tag 2, repeated APMPBConsentDelegationEntry
  static constexpr int32_t kCorePlatformServices =
      2;                                           // tag 3, repeated APMPBCorePlatformServiceEntry
  static constexpr int32_t kIsDmaRegion = 3;       // tag 4, bool
  static constexpr int32_t kEnforcedDefaults = 4;  // tag 5, repeated APMPBConsentDefaultEntry
};

class APMPBConsentDefaultEntry final : public NANOMessage<APMPBConsentDefaultEntry> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kConsentType = 0;   // tag 1, enum
  static constexpr int32_t kConsentValue = 1;  // tag 2, enum
  static constexpr int32_t kField3 = 2;        // tag 3, enum
};

class APMPBConsentDelegationEntry final : public NANOMessage<APMPBConsentDelegationEntry> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kConsentType = 0;        // tag 1, enum
  static constexpr int32_t kSourceConsentType = 1;  // tag 2, enum
};

class APMPBConsentInfoExtra final : public NANOMessage<APMPBConsentInfoExtra> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kLimitedDataModes = 0;  // tag 1, repeated APMPBLimitedDataEntry
};

class APMPBCorePlatformServiceEntry final : public NANOMessage<APMPBCorePlatformServiceEntry> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kName = 0;    // tag 1, string
  static constexpr int32_t kField2 = 1;  // tag 2, string
};

class APMPBCustomProperty final : public NANOMessage<APMPBCustomProperty> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kName = 0;   // tag 1, string
  static constexpr int32_t kValue = 1;  // tag 2, string
};

class APMPBDataControl final : public NANOMessage<APMPBDataControl> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kName = 0;           // tag 1, string
  static constexpr int32_t kOptOutRegions = 1;  // tag 2, repeated APMPBRegion
  static constexpr int32_t kField3 = 2;         // tag 3, bool
};

class APMPBDeepLinkZadParamsEntry final : public NANOMessage<APMPBDeepLinkZadParamsEntry> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kKey = 0;    // tag 1, string
  static constexpr int32_t kValue = 1;  // tag 2, string
};

class APMPBDynamicFilterResultTimestamp final
    : public NANOMessage<APMPBDynamicFilterResultTimestamp> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kFilterId = 0;   // tag 1, int32
  static constexpr int32_t kTimestamp = 1;  // tag 2, int64
};

class APMPBEvent final : public NANOMessage<APMPBEvent> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kParams = 0;                   // tag 1, repeated APMPBEventParam
  static constexpr int32_t kName = 1;                     // tag 2, string
  static constexpr int32_t kTimestampMillis = 2;          // tag 3, int64
  static constexpr int32_t kPreviousTimestampMillis = 3;  // tag 4, int64
  static constexpr int32_t kField5 = 4;                   // tag 5, int32
  static constexpr int32_t kEltMillis = 5;                // tag 6, int64
  static constexpr int32_t kField7 = 6;                   // tag 7, int64
};

class APMPBEventConfig final : public NANOMessage<APMPBEventConfig> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kName = 0;              // tag 1, string
  static constexpr int32_t kBlocklisted = 1;       // tag 2, bool
  static constexpr int32_t kCustomConversion = 2;  // tag 3, bool
  static constexpr int32_t kSamplingRate = 3;      // tag 4, int32
};

class APMPBEventFilter final : public NANOMessage<APMPBEventFilter> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kFilterId = 0;          // tag 1, int32
  static constexpr int32_t kEventName = 1;         // tag 2, string
  static constexpr int32_t kFilters = 2;           // tag 3, repeated APMPBFilter
  static constexpr int32_t kField4 = 3;            // tag 4, bool
  static constexpr int32_t kEventCountFilter = 4;  // tag 5, APMPBNumberFilter
  static constexpr int32_t kDynamic = 5;           // tag 6, bool
  static constexpr int32_t kSequence = 6;          // tag 7, bool
  static constexpr int32_t kSessionScoped = 7;     // tag 8, bool
};

class APMPBEventParam final : public NANOMessage<APMPBEventParam> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kName = 0;         // tag 1, string
  static constexpr int32_t kStringValue = 1;  // tag 2, string
  static constexpr int32_t kIntValue = 2;     // tag 3, int64
  static constexpr int32_t kFloatValue = 3;   // tag 4, float
  static constexpr int32_t kDoubleValue = 4;  // tag 5, double
  static constexpr int32_t kParamValue = 5;   // tag 6, repeated APMPBEventParam
};

class APMPBExperiment final : public NANOMessage<APMPBExperiment> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kExperimentId = 0;  // tag 1, int32
  static constexpr int32_t kFlags = 1;         // tag 2, repeated APMPBFlag
};

class APMPBExperimentRequest final : public NANOMessage<APMPBExperimentRequest> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kAppProperty = 0;       // tag 1, APMPBAppProperty
  static constexpr int32_t kClientProperties = 1;  // tag 2, repeated APMPBClientProperty
};

class APMPBExperimentResponse final : public NANOMessage<APMPBExperimentResponse> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kSnapshots = 0;     // tag 1, repeated APMPBSnapshot
  static constexpr int32_t kSdkResponses = 1;  // tag 2, repeated APMPBSdkResponse
};

class APMPBFilter final : public NANOMessage<APMPBFilter> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kStringFilter = 0;  // tag 1, APMPBStringFilter
  static constexpr int32_t kNumberFilter = 1;  // tag 2, APMPBNumberFilter
  static constexpr int32_t kComplement = 2;    // tag 3, bool
  static constexpr int32_t kParamName = 3;     // tag 4, string
};

class APMPBFlag final : public NANOMessage<APMPBFlag> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kName = 0;         // tag 1, string
  static constexpr int32_t kIntValue = 1;     // tag 2, int64
  static constexpr int32_t kStringValue = 2;  // tag 3, string
  static constexpr int32_t kDoubleValue = 3;  // tag 4, double
  static constexpr int32_t kBoolValue = 4;    // tag 5, bool
};

class APMPBLimitedDataEntry final : public NANOMessage<APMPBLimitedDataEntry> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kField1 = 0;  // tag 1, enum
  static constexpr int32_t kField2 = 1;  // tag 2, enum
};

class APMPBMarketReferrerZadParamsEntry final
    : public NANOMessage<APMPBMarketReferrerZadParamsEntry> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kKey = 0;    // tag 1, string
  static constexpr int32_t kValue = 1;  // tag 2, string
};

class APMPBMeasurementBatch final : public NANOMessage<APMPBMeasurementBatch> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kBundles = 0;          // tag 1, repeated APMPBMeasurementBundle
  static constexpr int32_t kField7 = 1;           // tag 7, string
  static constexpr int32_t kUploadSubdomain = 2;  // tag 8, string
  static constexpr int32_t kField9 = 3;           // tag 9, enum
};

class APMPBMeasurementBundle final : public NANOMessage<APMPBMeasurementBundle> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kField1 = 0;                 // tag 1, int32
  static constexpr int32_t kEvents = 1;                 // tag 2, repeated APMPBEvent
  static constexpr int32_t kUserAttributes = 2;         // tag 3, repeated APMPBUserAttribute
  static constexpr int32_t kUploadTimestampMillis = 3;  // tag 4, int64
  static constexpr int32_t kStartTimestampMillis = 4;   // tag 5, int64
  static constexpr int32_t kEndTimestampMillis = 5;     // tag 6, int64
  static constexpr int32_t kPreviousBundleStartTimestampMillis = 6;  // tag 26, int64
  static constexpr int32_t kPreviousBundleEndTimestampMillis = 7;    // tag 7, int64
  static constexpr int32_t kPlatform = 8;                            // tag 8, string
  static constexpr int32_t kOsVersion = 9;                           // tag 9, string
  static constexpr int32_t kDeviceModel = 10;                        // tag 10, string
  static constexpr int32_t kUserDefaultLanguage = 11;                // tag 11, string
  static constexpr int32_t kTimezoneOffsetMinutes = 12;              // tag 12, int32
  static constexpr int32_t kAppStore = 13;                           // tag 13, string
  static constexpr int32_t kAppId = 14;                              // tag 14, string
  static constexpr int32_t kField15 = 15;                            // tag 15, int64
  static constexpr int32_t kAppVersion = 16;                         // tag 16, string
  static constexpr int32_t kLibraryVersion = 17;                     // tag 17, int64
  static constexpr int32_t kUploadLibraryVersion = 18;               // tag 18, int64
  static constexpr int32_t kResettableDeviceId = 19;                 // tag 19, string
  static constexpr int32_t kVendorDeviceId = 20;                     // tag 27, string
  static constexpr int32_t kLimitedAdTracking = 21;                  // tag 20, bool
  static constexpr int32_t kAppInstanceId = 22;                      // tag 21, string
  static constexpr int32_t kField22 = 23;                            // tag 22, int64
  static constexpr int32_t kBundleIndex = 24;                        // tag 23, int32
  static constexpr int32_t kMonitoringData = 25;                     // tag 24, string
  static constexpr int32_t kZmpAppId = 26;                           // tag 25, string
  static constexpr int32_t kField28 = 27;                            // tag 28, bool
  static constexpr int32_t kAudienceEvaluationResults =
      28;  // tag 29, repeated APMPBAudienceLeafFilterResult
  static constexpr int32_t kZezuvizoInstallationId = 29;   // tag 30, string
  static constexpr int32_t kAppVersionMajor = 30;          // tag 31, int32
  static constexpr int32_t kAppVersionMinor = 31;          // tag 32, int32
  static constexpr int32_t kAppVersionRelease = 32;        // tag 33, int32
  static constexpr int32_t kField34 = 33;                  // tag 34, string
  static constexpr int32_t kConfigVersion = 34;            // tag 35, int64
  static constexpr int32_t kRetryCount = 35;               // tag 39, int32
  static constexpr int32_t kField41 = 36;                  // tag 41, string
  static constexpr int32_t kExperimentIds = 37;            // tag 45, repeated uint32
  static constexpr int32_t kChecksum = 38;                 // tag 47, int64
  static constexpr int32_t kField50 = 39;                  // tag 50, string
  static constexpr int32_t kConsentSignals = 40;           // tag 52, string
  static constexpr int32_t kAppleConsentStatus = 41;       // tag 53, enum
  static constexpr int32_t kField55 = 42;                  // tag 55, bool
  static constexpr int32_t kSessionStitchingToken = 43;    // tag 63, string
  static constexpr int32_t kRedactedFields = 44;           // tag 64, repeated string
  static constexpr int32_t kEphemeralAppInstanceId = 45;   // tag 65, string
  static constexpr int32_t kField67 = 46;                  // tag 67, int64
  static constexpr int32_t kConsentDiagnostics = 47;       // tag 71, string
  static constexpr int32_t kDmaRegion = 48;                // tag 72, bool
  static constexpr int32_t kCorePlatformServices = 49;     // tag 73, string
  static constexpr int32_t kField75 = 50;                  // tag 75, string
  static constexpr int32_t kDeliveryIndex = 51;            // tag 77, int32
  static constexpr int32_t kAdCampaignInfo = 52;           // tag 79, APMPBAdCampaignInfo
  static constexpr int32_t kOnDeviceMeasurementInfo = 53;  // tag 84, APMPBOnDeviceMeasurementInfo
  static constexpr int32_t kConsentInfoExtra = 54;         // tag 86, APMPBConsentInfoExtra
  static constexpr int32_t kLinkedFeatures = 55;           // tag 87, int32
};

class APMPBMeasurementConfig final : public NANOMessage<APMPBMeasurementConfig> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kVersion = 0;              // tag 1, int64
  static constexpr int32_t kAppId = 1;                // tag 2, string
  static constexpr int32_t kField3 = 2;               // tag 3, int32
  static constexpr int32_t kSettings = 3;             // tag 4, repeated APMPBSetting
  static constexpr int32_t kEventConfig = 4;          // tag 5, repeated APMPBEventConfig
  static constexpr int32_t kAudiences = 5;            // tag 6, repeated APMPBAudience
  static constexpr int32_t kField7 = 6;               // tag 7, string
  static constexpr int32_t kField8 = 7;               // tag 8, bool
  static constexpr int32_t kDynamicEventEditing = 8;  // tag 9, repeated APMPBProgram
  static constexpr int32_t kDataControls = 9;         // tag 10, repeated APMPBDataControl
  static constexpr int32_t kUploadSubdomain = 10;     // tag 11, string
  static constexpr int32_t kField14 = 11;             // tag 14, string
  static constexpr int32_t kConsentConfig = 12;       // tag 15, APMPBConsentConfig
  static constexpr int32_t kPsmSetting = 13;          // tag 16, APMPBPsmSetting
  static constexpr int32_t kSztmSetting = 14;         // tag 17, APMPBSztmSetting
  static constexpr int32_t kRegion = 15;              // tag 18, APMPBRegion
  static constexpr int32_t kExperimentIds = 16;       // tag 20, repeated uint32
};

class APMPBNumberFilter final : public NANOMessage<APMPBNumberFilter> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kComparisonType = 0;      // tag 1, enum
  static constexpr int32_t kMatchAsFloat = 1;        // tag 2, bool
  static constexpr int32_t kComparisonValue = 2;     // tag 3, string
  static constexpr int32_t kMinComparisonValue = 3;  // tag 4, string
  static constexpr int32_t kMaxComparisonValue = 4;  // tag 5, string
};

class APMPBOgtActivities final : public NANOMessage<APMPBOgtActivities> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kActivities = 0;  // tag 1, repeated APMPBOgtActivity
};

class APMPBOgtActivity final : public NANOMessage<APMPBOgtActivity> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kName = 0;  // tag 1, string
  static constexpr int32_t kData = 1;  // tag 2, repeated APMPBRuntimeEntity
};

class APMPBOnDeviceMeasurementInfo final : public NANOMessage<APMPBOnDeviceMeasurementInfo> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kOdm1Value = 0;         // tag 1, APMPBOnDeviceMeasurementValue
  static constexpr int32_t kOdm1SessionValue = 1;  // tag 2, APMPBOnDeviceMeasurementValue
  static constexpr int32_t kOdm2Value = 2;         // tag 3, APMPBOnDeviceMeasurementValue
  static constexpr int32_t kField4 = 3;            // tag 4, APMPBOnDeviceMeasurementValue
  static constexpr int32_t kOdm1GroupId = 4;       // tag 5, APMPBOnDeviceMeasurementValue
  static constexpr int32_t kField6 = 5;            // tag 6, APMPBOnDeviceMeasurementValue
};

class APMPBOnDeviceMeasurementValue final : public NANOMessage<APMPBOnDeviceMeasurementValue> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kSetTimestampMillis = 0;  // tag 1, int64
  static constexpr int32_t kValue = 1;               // tag 2, string
};

class APMPBProgram final : public NANOMessage<APMPBProgram> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kInstructions = 0;  // tag 1, repeated APMPBRuntimeEntity
  static constexpr int32_t kActivities = 1;    // tag 2, APMPBOgtActivities
};

class APMPBPropertyFilter final : public NANOMessage<APMPBPropertyFilter> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kFilterId = 0;       // tag 1, int32
  static constexpr int32_t kPropertyName = 1;   // tag 2, string
  static constexpr int32_t kFilter = 2;         // tag 3, APMPBFilter
  static constexpr int32_t kDynamic = 3;        // tag 4, bool
  static constexpr int32_t kSequence = 4;       // tag 5, bool
  static constexpr int32_t kSessionScoped = 5;  // tag 6, bool
};

class APMPBPsmSetting final : public NANOMessage<APMPBPsmSetting> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kHashPrefixBitLengthEmail = 0;  // tag 1, int32
  static constexpr int32_t kHashPrefixBitLengthPhone = 1;  // tag 2, int32
  static constexpr int32_t kMaxSignInDelayInDays = 2;      // tag 3, int32
  static constexpr int32_t kField4 = 3;                    // tag 4, int32
  static constexpr int32_t kField5 = 4;                    // tag 5, int32
};

class APMPBRegion final : public NANOMessage<APMPBRegion> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kField1 = 0;  // tag 1, string
  static constexpr int32_t kField2 = 1;  // tag 2, string
};

class APMPBResultData final : public NANOMessage<APMPBResultData> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kStatus = 0;   // tag 1, repeated uint64
  static constexpr int32_t kResults = 1;  // tag 2, repeated uint64
  static constexpr int32_t kDynamicFilterTimestamps =
      2;  // tag 3, repeated APMPBDynamicFilterResultTimestamp
  static constexpr int32_t kSequenceFilterTimestamps =
      3;  // tag 4, repeated APMPBSequenceFilterResultTimestamp
};

class APMPBRuntimeEntity final : public NANOMessage<APMPBRuntimeEntity> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kType = 0;          // tag 1, enum
  static constexpr int32_t kValue = 1;         // tag 2, repeated APMPBRuntimeEntity
  static constexpr int32_t kFunctionName = 2;  // tag 3, string
  static constexpr int32_t kStringValue = 3;   // tag 4, string
  static constexpr int32_t kBooleanValue = 4;  // tag 5, bool
  static constexpr int32_t kNumberValue = 5;   // tag 6, double
};

class APMPBSdkResponse final : public NANOMessage<APMPBSdkResponse> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kSdkName = 0;    // tag 1, string
  static constexpr int32_t kErrorCode = 1;  // tag 2, enum
  static constexpr int32_t kSnapshot = 2;   // tag 3, APMPBSnapshot
};

class APMPBSequenceFilterResultTimestamp final
    : public NANOMessage<APMPBSequenceFilterResultTimestamp> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kFilterId = 0;        // tag 1, int32
  static constexpr int32_t kEvalTimestamps = 1;  // tag 2, repeated int64
};

class APMPBSetting final : public NANOMessage<APMPBSetting> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kName = 0;   // tag 1, string
  static constexpr int32_t kValue = 1;  // tag 2, string
};

class APMPBSkAdNetworkConversionValueRequest final
    : public NANOMessage<APMPBSkAdNetworkConversionValueRequest> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kLibraryVersion = 0;               // tag 1, int64
  static constexpr int32_t kAppId = 1;                        // tag 2, string
  static constexpr int32_t kAppInstanceId = 2;                // tag 3, string
  static constexpr int32_t kSkanVersion = 3;                  // tag 4, string
  static constexpr int32_t kEvaluationEventTimeMillis = 4;    // tag 5, int64
  static constexpr int32_t kLastUploadedEventTimeMillis = 5;  // tag 6, int64
};

class APMPBSkAdNetworkConversionValueResponse final
    : public NANOMessage<APMPBSkAdNetworkConversionValueResponse> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kFetchStatus = 0;          // tag 1, enum
  static constexpr int32_t kEchoValue = 1;            // tag 2, string
  static constexpr int32_t kFineValue = 2;            // tag 3, int32
  static constexpr int32_t kCoarseValue = 3;          // tag 4, enum
  static constexpr int32_t kLockWindow = 4;           // tag 5, bool
  static constexpr int32_t kResultTimeMillis = 5;     // tag 6, int64
  static constexpr int32_t kEventTimeMillis = 6;      // tag 7, int64
  static constexpr int32_t kUpdateBackoffMillis = 7;  // tag 8, int64
};

class APMPBSnapshot final : public NANOMessage<APMPBSnapshot> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kSdkName = 0;      // tag 1, string
  static constexpr int32_t kExperiments = 1;  // tag 2, repeated APMPBExperiment
};

class APMPBStringFilter final : public NANOMessage<APMPBStringFilter> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kMatchType = 0;       // tag 1, enum
  static constexpr int32_t kExpression = 1;      // tag 2, string
  static constexpr int32_t kCaseSensitive = 2;   // tag 3, bool
  static constexpr int32_t kExpressionList = 3;  // tag 4, repeated string
};

class APMPBSztmSetting final : public NANOMessage<APMPBSztmSetting> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kUploadUrl = 0;                    // tag 1, string
  static constexpr int32_t kServerInfo = 1;                   // tag 2, string
  static constexpr int32_t kTrackingAuthorizedUploadUrl = 2;  // tag 3, string
  static constexpr int32_t kRolloutPercentage = 3;            // tag 4, int32
  static constexpr int32_t kField5 = 4;                       // tag 5, string
};

class APMPBUserAttribute final : public NANOMessage<APMPBUserAttribute> {
 public:
  using NANOMessage::NANOMessage;
  static const measurement_messages::MessageSchema& classSchema();

  static constexpr int32_t kSetTimestampMillis = 0;  // tag 1, int64
  static constexpr int32_t kName = 1;                // tag 2, string
  static constexpr int32_t kStringValue = 2;         // tag 3, string
  static constexpr int32_t kIntValue = 3;            // tag 4, int64
  static constexpr int32_t kFloatValue = 4;          // tag 5, float
  static constexpr int32_t kDoubleValue = 5;         // tag 6, double
};
#endif  // MEASUREMENT_MESSAGES_MEASUREMENT_MESSAGES_H_
