// The field table of every measurement message, written out by hand from the message definitions
// (field id, tag, kind, name, item or sub-message class): the generated schema must agree with it
// row for row. A tag, kind or order changed in measurement.proto, or a field added or dropped,
// fails here before any stored bundle or server reply is read with the wrong table.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/messages/measurement_messages.h"

namespace {

using measurement_messages::MessageSchema;

// One hand-written field of a message: the values here are compared one by one against the entry
// the generated schema holds for the same field id.
struct FieldRow {
  // Position of the field in the schema's per-field arrays, counted from 0; the test requires it
  // to equal the row's index in its message, so rows must be listed in id order with no gaps.
  int32_t id;
  // Tag the schema must store for the field. It is independent of the id: in the bundle, id 6
  // carries tag 26 and the next row, id 7, carries tag 7.
  uint32_t tag;
  // Cardinality flag OR'd with a type flag, e.g. KindRepeated | KindMessage. The test compares the
  // whole combined value, so a wrong cardinality alone fails even when the type flag matches.
  int32_t kind;
  const char* name;
  // Left nullptr for every field that is not a message field; the test then insists that the
  // schema's sub-message pointer for that field is null too.
  const char* messageClass;  // the sub-message or item class of a message field
};

// One generated message as the table expects it: its class, its message ID and its complete field
// list.
struct MessageRow {
  // Key used to find the generated schema by exact string match; the test also rejects a class
  // listed twice.
  const char* className;
  // Must equal the schema's messageID string exactly.
  const char* messageID;
  // Every field of the message in id order; its length must equal the schema's fieldCount.
  std::vector<FieldRow> fields;
};

// Builds the expected table once, on the first call, and hands the same vector to every later
// caller. Rows are grouped by message, and each message lists its fields by id. Several rows point
// back into the table: EventParam and RuntimeEntity name their own class, and ResultData is the
// class of two fields of AudienceLeafFilterResult.
const std::vector<MessageRow>& Table() {
  // A function-local static pointer to a heap vector is initialised once, safely even if first
  // called from several threads, and is never destroyed at exit, so the table stays valid whenever
  // it is read.
  static const auto* table = new std::vector<MessageRow>{
      {"APMPBMeasurementBatch",
       "MeasurementBatch",
       {
           {0, 1, KindRepeated | KindMessage, "bundles", "APMPBMeasurementBundle"},
           {1, 7, KindOptional | KindString, "field_7", nullptr},
           {2, 8, KindOptional | KindString, "upload_subdomain", nullptr},
           {3, 9, KindOptional | KindEnum, "field_9", nullptr},
       }},
      {"APMPBMeasurementBundle",
       "MeasurementBundle",
       {
           {0, 1, KindOptional | KindInt32, "field_1", nullptr},
           {1, 2, KindRepeated | KindMessage, "events", "APMPBEvent"},
           {2, 3, KindRepeated | KindMessage, "user_attributes", "APMPBUserAttribute"},
           {3, 4, KindOptional | KindInt64, "upload_timestamp_millis", nullptr},
           {4, 5, KindOptional | KindInt64, "start_timestamp_millis", nullptr},
           {5, 6, KindOptional | KindInt64, "end_timestamp_millis", nullptr},
           {6, 26, KindOptional | KindInt64, "previous_bundle_start_timestamp_millis", nullptr},
           {7, 7, KindOptional | KindInt64, "previous_bundle_end_timestamp_millis", nullptr},
           {8, 8, KindOptional | KindString, "platform", nullptr},
           {9, 9, KindOptional | KindString, "os_version", nullptr},
           {10, 10, KindOptional | KindString, "device_model", nullptr},
           {11, 11, KindOptional | KindString, "user_default_language", nullptr},
           {12, 12, KindOptional | KindInt32, "timezone_offset_minutes", nullptr},
           {13, 13, KindOptional | KindString, "app_store", nullptr},
           {14, 14, KindOptional | KindString, "app_id", nullptr},
           {15, 15, KindOptional | KindInt64, "field_15", nullptr},
           {16, 16, KindOptional | KindString, "app_version", nullptr},
           {17, 17, KindOptional | KindInt64, "library_version", nullptr},
           {18, 18, KindOptional | KindInt64, "upload_library_version", nullptr},
           {19, 19, KindOptional | KindString, "resettable_device_id", nullptr},
           {20, 27, KindOptional | KindString, "vendor_device_id", nullptr},
           {21, 20, KindOptional | KindBool, "limited_ad_tracking", nullptr},
           {22, 21, KindOptional | KindString, "app_instance_id", nullptr},
           {23, 22, KindOptional | KindInt64, "field_22", nullptr},
           {24, 23, KindOptional | KindInt32, "bundle_index", nullptr},
           {25, 24, KindOptional | KindString, "monitoring_data", nullptr},
           {26, 25, KindOptional | KindString, "zmp_app_id", nullptr},
           {27, 28, KindOptional | KindBool, "field_28", nullptr},
           {28, 29, KindRepeated | KindMessage, "audience_evaluation_results",
            "APMPBAudienceLeafFilterResult"},
           {29, 30, KindOptional | KindString, "zezuvizo_installation_id", nullptr},
           {30, 31, KindOptional | KindInt32, "app_version_major", nullptr},
           {31, 32, KindOptional | KindInt32, "app_version_minor", nullptr},
           {32, 33, KindOptional | KindInt32, "app_version_release", nullptr},
           {33, 34, KindOptional | KindString, "field_34", nullptr},
           {34, 35, KindOptional | KindInt64, "config_version", nullptr},
           {35, 39, KindOptional | KindInt32, "retry_count", nullptr},
           {36, 41, KindOptional | KindString, "field_41", nullptr},
           {37, 45, KindRepeated | KindUInt32, "experiment_ids", nullptr},
           {38, 47, KindOptional | KindInt64, "checksum", nullptr},
           {39, 50, KindOptional | KindString, "field_50", nullptr},
           {40, 52, KindOptional | KindString, "consent_signals", nullptr},
           {41, 53, KindOptional | KindEnum, "apple_consent_status", nullptr},
           {42, 55, KindOptional | KindBool, "field_55", nullptr},
           {43, 63, KindOptional | KindString, "session_stitching_token", nullptr},
           {44, 64, KindRepeated | KindString, "redacted_fields", nullptr},
           {45, 65, KindOptional | KindString, "ephemeral_app_instance_id", nullptr},
           {46, 67, KindOptional | KindInt64, "field_67", nullptr},
           {47, 71, KindOptional | KindString, "consent_diagnostics", nullptr},
           {48, 72, KindOptional | KindBool, "dma_region", nullptr},
           {49, 73, KindOptional | KindString, "core_platform_services", nullptr},
           {50, 75, KindOptional | KindString, "field_75", nullptr},
           {51, 77, KindOptional | KindInt32, "delivery_index", nullptr},
           {52, 79, KindOptional | KindMessage, "ad_campaign_info", "APMPBAdCampaignInfo"},
           {53, 84, KindOptional | KindMessage, "on_device_measurement_info",
            "APMPBOnDeviceMeasurementInfo"},
           {54, 86, KindOptional | KindMessage, "consent_info_extra", "APMPBConsentInfoExtra"},
           {55, 87, KindOptional | KindInt32, "linked_features", nullptr},
       }},
      {"APMPBConsentInfoExtra",
       "ConsentInfoExtra",
       {
           {0, 1, KindRepeated | KindMessage, "limited_data_modes", "APMPBLimitedDataEntry"},
       }},
      {"APMPBLimitedDataEntry",
       "LimitedDataEntry",
       {
           {0, 1, KindOptional | KindEnum, "field_1", nullptr},
           {1, 2, KindOptional | KindEnum, "field_2", nullptr},
       }},
      {"APMPBRegion",
       "Region",
       {
           {0, 1, KindOptional | KindString, "field_1", nullptr},
           {1, 2, KindOptional | KindString, "field_2", nullptr},
       }},
      {"APMPBEvent",
       "Event",
       {
           {0, 1, KindRepeated | KindMessage, "params", "APMPBEventParam"},
           {1, 2, KindOptional | KindString, "name", nullptr},
           {2, 3, KindOptional | KindInt64, "timestamp_millis", nullptr},
           {3, 4, KindOptional | KindInt64, "previous_timestamp_millis", nullptr},
           {4, 5, KindOptional | KindInt32, "field_5", nullptr},
           {5, 6, KindOptional | KindInt64, "elt_millis", nullptr},
           {6, 7, KindOptional | KindInt64, "field_7", nullptr},
       }},
      {"APMPBEventParam",
       "EventParam",
       {
           {0, 1, KindOptional | KindString, "name", nullptr},
           {1, 2, KindOptional | KindString, "string_value", nullptr},
           {2, 3, KindOptional | KindInt64, "int_value", nullptr},
           {3, 4, KindOptional | KindFloat, "float_value", nullptr},
           {4, 5, KindOptional | KindDouble, "double_value", nullptr},
           {5, 6, KindRepeated | KindMessage, "param_value", "APMPBEventParam"},
       }},
      {"APMPBUserAttribute",
       "UserAttribute",
       {
           {0, 1, KindOptional | KindInt64, "set_timestamp_millis", nullptr},
           {1, 2, KindOptional | KindString, "name", nullptr},
           {2, 3, KindOptional | KindString, "string_value", nullptr},
           {3, 4, KindOptional | KindInt64, "int_value", nullptr},
           {4, 5, KindOptional | KindFloat, "float_value", nullptr},
           {5, 6, KindOptional | KindDouble, "double_value", nullptr},
       }},
      {"APMPBAudienceLeafFilterResult",
       "AudienceLeafFilterResult",
       {
           {0, 1, KindOptional | KindInt32, "audience_id", nullptr},
           {1, 2, KindOptional | KindMessage, "current_data", "APMPBResultData"},
           {2, 3, KindOptional | KindMessage, "previous_data", "APMPBResultData"},
           {3, 4, KindOptional | KindBool, "new_audience", nullptr},
       }},
      {"APMPBResultData",
       "ResultData",
       {
           {0, 1, KindRepeated | KindUInt64, "status", nullptr},
           {1, 2, KindRepeated | KindUInt64, "results", nullptr},
           {2, 3, KindRepeated | KindMessage, "dynamic_filter_timestamps",
            "APMPBDynamicFilterResultTimestamp"},
           {3, 4, KindRepeated | KindMessage, "sequence_filter_timestamps",
            "APMPBSequenceFilterResultTimestamp"},
       }},
      {"APMPBDynamicFilterResultTimestamp",
       "DynamicFilterResultTimestamp",
       {
           {0, 1, KindOptional | KindInt32, "filter_id", nullptr},
           {1, 2, KindOptional | KindInt64, "timestamp", nullptr},
       }},
      {"APMPBSequenceFilterResultTimestamp",
       "SequenceFilterResultTimestamp",
       {
           {0, 1, KindOptional | KindInt32, "filter_id", nullptr},
           {1, 2, KindRepeated | KindInt64, "eval_timestamps", nullptr},
       }},
      {"APMPBAdCampaignInfo",
       "AdCampaignInfo",
       {
           {0, 1, KindOptional | KindString, "zclid", nullptr},
           {1, 2, KindOptional | KindString, "zbraid", nullptr},
           {2, 3, KindOptional | KindString, "zad_source", nullptr},
           {3, 4, KindOptional | KindInt64, "campaign_timestamp_millis", nullptr},
           {4, 5, KindOptional | KindString, "field_5", nullptr},
           {5, 6, KindOptional | KindString, "field_6", nullptr},
           {6, 7, KindOptional | KindString, "field_7", nullptr},
           {7, 8, KindOptional | KindInt64, "field_8", nullptr},
           {8, 9, KindRepeated | KindMessage, "deep_link_zad_params",
            "APMPBDeepLinkZadParamsEntry"},
           {9, 10, KindRepeated | KindMessage, "market_referrer_zad_params",
            "APMPBMarketReferrerZadParamsEntry"},
       }},
      {"APMPBDeepLinkZadParamsEntry",
       "DeepLinkZadParamsEntry",
       {
           {0, 1, KindOptional | KindString, "key", nullptr},
           {1, 2, KindOptional | KindString, "value", nullptr},
       }},
      {"APMPBMarketReferrerZadParamsEntry",
       "MarketReferrerZadParamsEntry",
       {
           {0, 1, KindOptional | KindString, "key", nullptr},
           {1, 2, KindOptional | KindString, "value", nullptr},
       }},
      {"APMPBOnDeviceMeasurementInfo",
       "OnDeviceMeasurementInfo",
       {
           {0, 1, KindOptional | KindMessage, "odm1_value", "APMPBOnDeviceMeasurementValue"},
           {1, 2, KindOptional | KindMessage, "odm1_session_value",
            "APMPBOnDeviceMeasurementValue"},
           {2, 3, KindOptional | KindMessage, "odm2_value", "APMPBOnDeviceMeasurementValue"},
           {3, 4, KindOptional | KindMessage, "field_4", "APMPBOnDeviceMeasurementValue"},
           {4, 5, KindOptional | KindMessage, "odm1_group_id", "APMPBOnDeviceMeasurementValue"},
           {5, 6, KindOptional | KindMessage, "field_6", "APMPBOnDeviceMeasurementValue"},
       }},
      {"APMPBOnDeviceMeasurementValue",
       "OnDeviceMeasurementValue",
       {
           {0, 1, KindOptional | KindInt64, "set_timestamp_millis", nullptr},
           {1, 2, KindOptional | KindString, "value", nullptr},
       }},
      {"APMPBSkAdNetworkConversionValueRequest",
       "SkAdNetworkConversionValueRequest",
       {
           {0, 1, KindOptional | KindInt64, "library_version", nullptr},
           {1, 2, KindOptional | KindString, "app_id", nullptr},
           {2, 3, KindOptional | KindString, "app_instance_id", nullptr},
           {3, 4, KindOptional | KindString, "skan_version", nullptr},
           {4, 5, KindOptional | KindInt64, "evaluation_event_time_millis", nullptr},
           {5, 6, KindOptional | KindInt64, "last_uploaded_event_time_millis", nullptr},
       }},
      {"APMPBSkAdNetworkConversionValueResponse",
       "SkAdNetworkConversionValueResponse",
       {
           {0, 1, KindOptional | KindEnum, "fetch_status", nullptr},
           {1, 2, KindOptional | KindString, "echo_value", nullptr},
           {2, 3, KindOptional | KindInt32, "fine_value", nullptr},
           {3, 4, KindOptional | KindEnum, "coarse_value", nullptr},
           {4, 5, KindOptional | KindBool, "lock_window", nullptr},
           {5, 6, KindOptional | KindInt64, "result_time_millis", nullptr},
           {6, 7, KindOptional | KindInt64, "event_time_millis", nullptr},
           {7, 8, KindOptional | KindInt64, "update_backoff_millis", nullptr},
       }},
      {"APMPBMeasurementConfig",
       "MeasurementConfig",
       {
           {0, 1, KindOptional | KindInt64, "version", nullptr},
           {1, 2, KindOptional | KindString, "app_id", nullptr},
           {2, 3, KindOptional | KindInt32, "field_3", nullptr},
           {3, 4, KindRepeated | KindMessage, "settings", "APMPBSetting"},
           {4, 5, KindRepeated | KindMessage, "event_config", "APMPBEventConfig"},
           {5, 6, KindRepeated | KindMessage, "audiences", "APMPBAudience"},
           {6, 7, KindOptional | KindString, "field_7", nullptr},
           {7, 8, KindOptional | KindBool, "field_8", nullptr},
           {8, 9, KindRepeated | KindMessage, "dynamic_event_editing", "APMPBProgram"},
           {9, 10, KindRepeated | KindMessage, "data_controls", "APMPBDataControl"},
           {10, 11, KindOptional | KindString, "upload_subdomain", nullptr},
           {11, 14, KindOptional | KindString, "field_14", nullptr},
           {12, 15, KindOptional | KindMessage, "consent_config", "APMPBConsentConfig"},
           {13, 16, KindOptional | KindMessage, "psm_setting", "APMPBPsmSetting"},
           {14, 17, KindOptional | KindMessage, "sztm_setting", "APMPBSztmSetting"},
           {15, 18, KindOptional | KindMessage, "region", "APMPBRegion"},
           {16, 20, KindRepeated | KindUInt32, "experiment_ids", nullptr},
       }},
      {"APMPBSetting",
       "Setting",
       {
           {0, 1, KindOptional | KindString, "name", nullptr},
           {1, 2, KindOptional | KindString, "value", nullptr},
       }},
      {"APMPBEventConfig",
       "EventConfig",
       {
           {0, 1, KindOptional | KindString, "name", nullptr},
           {1, 2, KindOptional | KindBool, "blocklisted", nullptr},
           {2, 3, KindOptional | KindBool, "custom_conversion", nullptr},
           {3, 4, KindOptional | KindInt32, "sampling_rate", nullptr},
       }},
      {"APMPBDataControl",
       "DataControl",
       {
           {0, 1, KindOptional | KindString, "name", nullptr},
           {1, 2, KindRepeated | KindMessage, "opt_out_regions", "APMPBRegion"},
           {2, 3, KindOptional | KindBool, "field_3", nullptr},
       }},
      {"APMPBConsentConfig",
       "ConsentConfig",
       {
           {0, 1, KindRepeated | KindMessage, "defaults", "APMPBConsentDefaultEntry"},
           {1, 2, KindRepeated | KindMessage, "delegations", "APMPBConsentDelegationEntry"},
           {2, 3, KindRepeated | KindMessage, "core_platform_services",
            "APMPBCorePlatformServiceEntry"},
           {3, 4, KindOptional | KindBool, "is_dma_region", nullptr},
           {4, 5, KindRepeated | KindMessage, "enforced_defaults", "APMPBConsentDefaultEntry"},
       }},
      {"APMPBConsentDefaultEntry",
       "ConsentDefaultEntry",
       {
           {0, 1, KindOptional | KindEnum, "consent_type", nullptr},
           {1, 2, KindOptional | KindEnum, "consent_value", nullptr},
           {2, 3, KindOptional | KindEnum, "field_3", nullptr},
       }},
      {"APMPBConsentDelegationEntry",
       "ConsentDelegationEntry",
       {
           {0, 1, KindOptional | KindEnum, "consent_type", nullptr},
           {1, 2, KindOptional | KindEnum, "source_consent_type", nullptr},
       }},
      {"APMPBCorePlatformServiceEntry",
       "CorePlatformServiceEntry",
       {
           {0, 1, KindOptional | KindString, "name", nullptr},
           {1, 2, KindOptional | KindString, "field_2", nullptr},
       }},
      {"APMPBAudience",
       "Audience",
       {
           {0, 1, KindOptional | KindInt32, "audience_id", nullptr},
           {1, 2, KindRepeated | KindMessage, "property_filters", "APMPBPropertyFilter"},
           {2, 3, KindRepeated | KindMessage, "event_filters", "APMPBEventFilter"},
           {3, 4, KindOptional | KindBool, "field_4", nullptr},
           {4, 5, KindOptional | KindBool, "field_5", nullptr},
       }},
      {"APMPBEventFilter",
       "EventFilter",
       {
           {0, 1, KindOptional | KindInt32, "filter_id", nullptr},
           {1, 2, KindOptional | KindString, "event_name", nullptr},
           {2, 3, KindRepeated | KindMessage, "filters", "APMPBFilter"},
           {3, 4, KindOptional | KindBool, "field_4", nullptr},
           {4, 5, KindOptional | KindMessage, "event_count_filter", "APMPBNumberFilter"},
           {5, 6, KindOptional | KindBool, "dynamic", nullptr},
           {6, 7, KindOptional | KindBool, "sequence", nullptr},
           {7, 8, KindOptional | KindBool, "session_scoped", nullptr},
       }},
      {"APMPBPropertyFilter",
       "PropertyFilter",
       {
           {0, 1, KindOptional | KindInt32, "filter_id", nullptr},
           {1, 2, KindOptional | KindString, "property_name", nullptr},
           {2, 3, KindOptional | KindMessage, "filter", "APMPBFilter"},
           {3, 4, KindOptional | KindBool, "dynamic", nullptr},
           {4, 5, KindOptional | KindBool, "sequence", nullptr},
           {5, 6, KindOptional | KindBool, "session_scoped", nullptr},
       }},
      {"APMPBFilter",
       "Filter",
       {
           {0, 1, KindOptional | KindMessage, "string_filter", "APMPBStringFilter"},
           {1, 2, KindOptional | KindMessage, "number_filter", "APMPBNumberFilter"},
           {2, 3, KindOptional | KindBool, "complement", nullptr},
           {3, 4, KindOptional | KindString, "param_name", nullptr},
       }},
      {"APMPBNumberFilter",
       "NumberFilter",
       {
           {0, 1, KindOptional | KindEnum, "comparison_type", nullptr},
           {1, 2, KindOptional | KindBool, "match_as_float", nullptr},
           {2, 3, KindOptional | KindString, "comparison_value", nullptr},
           {3, 4, KindOptional | KindString, "min_comparison_value", nullptr},
           {4, 5, KindOptional | KindString, "max_comparison_value", nullptr},
       }},
      {"APMPBStringFilter",
       "StringFilter",
       {
           {0, 1, KindOptional | KindEnum, "match_type", nullptr},
           {1, 2, KindOptional | KindString, "expression", nullptr},
           {2, 3, KindOptional | KindBool, "case_sensitive", nullptr},
           {3, 4, KindRepeated | KindString, "expression_list", nullptr},
       }},
      {"APMPBProgram",
       "Program",
       {
           {0, 1, KindRepeated | KindMessage, "instructions", "APMPBRuntimeEntity"},
           {1, 2, KindOptional | KindMessage, "activities", "APMPBOgtActivities"},
       }},
      {"APMPBOgtActivities",
       "OgtActivities",
       {
           {0, 1, KindRepeated | KindMessage, "activities", "APMPBOgtActivity"},
       }},
      {"APMPBOgtActivity",
       "OgtActivity",
       {
           {0, 1, KindOptional | KindString, "name", nullptr},
           {1, 2, KindRepeated | KindMessage, "data", "APMPBRuntimeEntity"},
       }},
      {"APMPBRuntimeEntity",
       "RuntimeEntity",
       {
           {0, 1, KindOptional | KindEnum, "type", nullptr},
           {1, 2, KindRepeated | KindMessage, "value", "APMPBRuntimeEntity"},
           {2, 3, KindOptional | KindString, "function_name", nullptr},
           {3, 4, KindOptional | KindString, "string_value", nullptr},
           {4, 5, KindOptional | KindBool, "boolean_value", nullptr},
           {5, 6, KindOptional | KindDouble, "number_value", nullptr},
       }},
      {"APMPBSztmSetting",
       "SztmSetting",
       {
           {0, 1, KindOptional | KindString, "upload_url", nullptr},
           {1, 2, KindOptional | KindString, "server_info", nullptr},
           {2, 3, KindOptional | KindString, "tracking_authorized_upload_url", nullptr},
           {3, 4, KindOptional | KindInt32, "rollout_percentage", nullptr},
           {4, 5, KindOptional | KindString, "field_5", nullptr},
       }},
      {"APMPBPsmSetting",
       "PsmSetting",
       {
           {0, 1, KindOptional | KindInt32, "hash_prefix_bit_length_email", nullptr},
           {1, 2, KindOptional | KindInt32, "hash_prefix_bit_length_phone", nullptr},
           {2, 3, KindOptional | KindInt32, "max_sign_in_delay_in_days", nullptr},
           {3, 4, KindOptional | KindInt32, "field_4", nullptr},
           {4, 5, KindOptional | KindInt32, "field_5", nullptr},
       }},
      {"APMPBExperimentRequest",
       "ExperimentRequest",
       {
           {0, 1, KindOptional | KindMessage, "app_property", "APMPBAppProperty"},
           {1, 2, KindRepeated | KindMessage, "client_properties", "APMPBClientProperty"},
       }},
      {"APMPBAppProperty",
       "AppProperty",
       {
           {0, 1, KindOptional | KindString, "platform", nullptr},
           {1, 2, KindOptional | KindString, "field_2", nullptr},
           {2, 3, KindOptional | KindString, "field_3", nullptr},
           {3, 4, KindOptional | KindString, "language", nullptr},
           {4, 5, KindOptional | KindString, "bundle_id", nullptr},
           {5, 6, KindOptional | KindBool, "is_from_app_store", nullptr},
           {6, 7, KindOptional | KindInt64, "client_version", nullptr},
       }},
      {"APMPBClientProperty",
       "ClientProperty",
       {
           {0, 1, KindOptional | KindString, "name", nullptr},
           {1, 2, KindOptional | KindString, "diversion_id", nullptr},
           {2, 3, KindOptional | KindInt64, "version", nullptr},
           {3, 4, KindOptional | KindString, "app_id", nullptr},
           {4, 5, KindRepeated | KindMessage, "custom_properties", "APMPBCustomProperty"},
       }},
      {"APMPBCustomProperty",
       "CustomProperty",
       {
           {0, 1, KindOptional | KindString, "name", nullptr},
           {1, 2, KindOptional | KindString, "value", nullptr},
       }},
      {"APMPBExperimentResponse",
       "ExperimentResponse",
       {
           {0, 1, KindRepeated | KindMessage, "snapshots", "APMPBSnapshot"},
           {1, 2, KindRepeated | KindMessage, "sdk_responses", "APMPBSdkResponse"},
       }},
      {"APMPBSdkResponse",
       "SdkResponse",
       {
           {0, 1, KindOptional | KindString, "sdk_name", nullptr},
           {1, 2, KindOptional | KindEnum, "error_code", nullptr},
           {2, 3, KindOptional | KindMessage, "snapshot", "APMPBSnapshot"},
       }},
      {"APMPBSnapshot",
       "Snapshot",
       {
           {0, 1, KindOptional | KindString, "sdk_name", nullptr},
           {1, 2, KindRepeated | KindMessage, "experiments", "APMPBExperiment"},
       }},
      {"APMPBExperiment",
       "Experiment",
       {
           {0, 1, KindOptional | KindInt32, "experiment_id", nullptr},
           {1, 2, KindRepeated | KindMessage, "flags", "APMPBFlag"},
       }},
      {"APMPBFlag",
       "Flag",
       {
           {0, 1, KindOptional | KindString, "name", nullptr},
           {1, 2, KindOptional | KindInt64, "int_value", nullptr},
           {2, 3, KindOptional | KindString, "string_value", nullptr},
           {3, 4, KindOptional | KindDouble, "double_value", nullptr},
           {4, 5, KindOptional | KindBool, "bool_value", nullptr},
       }},
  };
  // Every call returns a reference to this one vector, so the loops in the test iterate it without
  // copying the 48 message rows.
  return *table;
}

// Looks up a generated schema by class name by walking the full list from APMPBAllMessageSchemas
// and comparing with strcmp. It returns the first schema that matches, or nullptr when no schema
// has that name, e.g. for a misspelt or removed class.
const MessageSchema* SchemaNamed(const char* className) {
  // A linear scan is enough here: it runs once per table row, 48 times in all.
  for (const MessageSchema* schema : APMPBAllMessageSchemas()) {
    // strcmp compares the characters, not the pointers, so a name held in a different string
    // literal from the schema's still matches.
    if (std::strcmp(schema->className, className) == 0) return schema;
  }
  // Returning null lets the caller's ASSERT_NE report the missing class instead of crashing on a
  // null schema.
  return nullptr;
}

// Walks the expected table message by message and field by field, checking each schema's ID, field
// count, tags, kinds, names and sub-message classes. It also checks that no class is listed twice
// and that the table covers exactly as many classes as the generated schema list.
TEST(FieldTableTest, EveryMessageHasItsFieldIdsTagsAndKinds) {
  // Guards the table against a dropped or pasted-twice message block: adding a message means
  // adding its rows and raising this count. ASSERT stops the test here, before any per-message
  // checks run.
  ASSERT_EQ(Table().size(), 48u);
  // Class names already checked, so that a repeated block is reported and the final count compares
  // distinct classes only.
  std::set<std::string> seen;
  // Messages are checked in table order. An ASSERT failure inside the loop returns from the whole
  // test, so the messages after it and the final count check are skipped.
  for (const MessageRow& message : Table()) {
    // Every failure inside this iteration is tagged with the class name, so a report names the
    // message it came from.
    SCOPED_TRACE(message.className);
    // set::insert returns false in .second when the name is already present, so a second block for
    // the same class is flagged while the loop goes on.
    EXPECT_TRUE(seen.insert(message.className).second) << "listed twice";
    // May be null when the class has no generated schema; the next line turns that into a failure.
    const MessageSchema* schema = SchemaNamed(message.className);
    // ASSERT rather than EXPECT, because every later line dereferences schema.
    ASSERT_NE(schema, nullptr);
    // EXPECT_STREQ compares the contents of the two C strings, so the test only needs equal text,
    // not the same pointer.
    EXPECT_STREQ(schema->messageID, message.messageID);
    // Equal counts keep every fields[row.id] and kinds[row.id] read below within the schema's
    // fieldCount entries. With an added or dropped field, the test stops here, before comparing
    // rows that are misaligned.
    ASSERT_EQ(schema->fieldCount, static_cast<int32_t>(message.fields.size()));
    // Rows are visited by position, and the next checks tie that position to the row's own id.
    for (size_t i = 0; i < message.fields.size(); ++i) {
      const FieldRow& row = message.fields[i];
      // Adds the field name to the class name already traced, so a failure reads like
      // "APMPBMeasurementBundle" then "vendor_device_id".
      SCOPED_TRACE(row.name);
      // A row written out of order, such as two rows swapped, fails here. Without this check the
      // comparisons below would read a different field's entry and report misleading mismatches.
      ASSERT_EQ(row.id, static_cast<int32_t>(i)) << "rows are in field-id order";
      // Indexed by id, which the previous line has just made equal to i, so this is the generated
      // entry for the same position as the row.
      const auto& field = schema->fields[row.id];
      // Catches a renumbered tag even when name and kind still agree. For example, if
      // vendor_device_id (id 20) moved from tag 27 to a different tag, only this line would fail.
      EXPECT_EQ(field.tag, row.tag);
      // The kind stored on the field entry must equal the combined flags exactly.
      EXPECT_EQ(field.kind, row.kind);
      // The schema holds kinds a second time, in a separate per-id array; both copies are checked
      // against the same expected value so they cannot drift apart.
      EXPECT_EQ(schema->kinds[row.id], row.kind);
      // Also catches two fields swapped between ids, since the names would then appear at the
      // wrong positions.
      EXPECT_STREQ(field.name, row.name);
      // A class in the row means the field must link to a generated sub-message schema; no class
      // means it must not link to one.
      if (row.messageClass != nullptr) {
        // Checked before the className dereference below, and the ASSERT ends the test if the link
        // is missing.
        ASSERT_NE(field.message, nullptr);
        // Compares the class of the linked schema by name, so a field pointing at the wrong schema
        // fails. Self-links such as param_value of APMPBEventParam are compared the same way.
        EXPECT_STREQ(field.message->className, row.messageClass);
      } else {
        // A scalar, string, enum or bool field that carries a sub-message link fails here.
        EXPECT_EQ(field.message, nullptr);
      }
    }
  }
  // Each class in the table was found among the generated schemas; equal counts then mean no
  // generated schema is missing from the table. For example, a 49th schema added without a block
  // would leave seen at 48 and fail this line.
  EXPECT_EQ(seen.size(), APMPBAllMessageSchemas().size());
}

}  // namespace
