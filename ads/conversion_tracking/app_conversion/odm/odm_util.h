// What every part of the on-device conversion module shares: its message codes and logging, its
// errors, the JSON bodies of its requests and replies, the store's path and the store's date
// comparison.
//
// Message codes are grouped by thousands (1000 paths, 2000 JSON, 3000 store, 4000 HTTP, 5000 config
// task, 6000 candidate task, 7000 validation task, 8000 service, 9000 environment) and appear in
// the log as "I-ZIR" followed by six digits. Every error the module makes is also logged at error
// level. Server replies are outside input: JSON that does not parse gives an error naming a fixed
// text and the byte offset, never the body.
#ifndef ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_ODM_UTIL_H_
#define ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_ODM_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/json.h"
#include "platform/foundation/value.h"

inline constexpr std::string_view kZIRErrorDomain = "com.duruzi.ads.OnDeviceConversion";
inline constexpr std::string_view kZIRLogServiceTag = "com.duruzi.ads.OnDeviceConversion";
inline constexpr std::string_view kZIRLogCategory = "<OnDeviceConversion>";
// The store's folder below Application Support, and its file.
inline constexpr std::string_view kZIRConversionStoreFolder = "Duruzi/Ads/OnDeviceConversion";
inline constexpr std::string_view kZIRConversionStoreFileName =
    "com.duruzi.ads.OnDeviceConversion.plist";

// The module's message codes.
enum ZIRMessageCode : int64_t {
  kZIRCodeNoApplicationSupport = 1000,
  kZIRCodeDataNil = 2000,
  kZIRCodeJSONRootNotDictionary = 2001,
  kZIRCodeCannotCreateStoreFolder = 3000,
  kZIRCodeInvalidFirstLaunchTimestamp = 3001,
  kZIRCodeInvalidMatchFoundTimestamp = 3002,
  kZIRCodeInvalidConversionInfo = 3003,  // both result strings
  kZIRCodeFailedToPersist = 3004,
  kZIRCodeFailedToExcludeFromBackup = 3005,
  kZIRCodeInvalidRetryCount = 3006,
  kZIRCodeHTTPStatusNotOK = 4000,
  kZIRCodeFailedToCreatePSMClient = 5000,
  kZIRCodeFailedToCreatePSMRequest = 5001,
  kZIRCodeMatchingIdNotString = 5002,
  kZIRCodeBucketedDateNotString = 5003,
  kZIRCodePrefixLengthNotNumber = 5004,
  kZIRCodeFetchingConfig = 5005,
  kZIRCodeEmptyConfig = 5006,
  kZIRCodeFailedToConvertPSMRequest = 5007,
  kZIRCodeFailedToCreateCandidatePayload = 5008,
  kZIRCodeExtensionDataNotString = 5009,
  kZIRCodeEmptyPSMRequest = 5010,
  kZIRCodeFailedToDeserializePSMResponse = 6000,
  kZIRCodeFailedToProcessPSMResponse = 6001,
  kZIRCodePSMResponseNotString = 6002,
  kZIRCodeFailedToUnescapePSMResponse = 6003,
  kZIRCodeFetchingCandidates = 6004,
  kZIRCodeFailedToConvertToMVs = 6005,
  kZIRCodeFailedToCreateValidationData = 6006,
  kZIRCodeEmptyMVs = 6007,
  kZIRCodeMeasurementInfoNotString = 7000,
  kZIRCodeAggregateInfoNotString = 7001,
  kZIRCodeValidatingMatches = 7002,
  kZIRCodeUnknownInteractionForAggregate = 8000,
  kZIRCodeUnknownInteractionForMeasurement = 8001,
  kZIRCodeMatchAlreadyFound = 8002,
  kZIRCodeNoFirstLaunchTimestamp = 8003,
  kZIRCodeFirstLaunchTooOld = 8004,
  kZIRCodePSMValuesAlreadyStored = 8005,
  kZIRCodeNoPreferredLanguage = 9001,
};

// "I-ZIR" and the code in six zero-padded digits (5005 gives "I-ZIR005005").
std::string ZIRMessageCodeString(int64_t code);

// One log line of the module at error (3), warning (4) or debug (7) level. The message is final
// text: callers format their values into it first.
void ZIRLogError(int64_t code, std::string_view message);
void ZIRLogWarning(int64_t code, std::string_view message);
void ZIRLogDebug(int64_t code, std::string_view message);

// Logs `message` at error level under `code`, then answers the module's error with that code and,
// when the message is not empty, the message as its description.
platform::Error ZIRMakeError(int64_t code, std::string_view message);

// The most JSON values a reply of the membership or conversion service may hold. Their replies are
// objects of a few strings and numbers; a reply of many small values ([{},{},...], 1 MiB of it
// under the network's cap) is refused as the value past this bound is met, before the reader
// builds its tree.
inline constexpr size_t kZIRMaxReplyJSONValues = 1024;

// The value of a JSON reply of the membership or conversion service, read with the bounds every
// reply of theirs is read with (depth 512, kZIRMaxReplyJSONValues values); nullopt with `error`
// (when given) set.
std::optional<platform::Value> ZIRValueFromReplyJSON(std::string_view text,
                                                     platform::JSONReadError* error);

// The dictionary a JSON body holds. No data: error 2000; JSON that does not parse: an error of the
// "NSCocoaErrorDomain" (code 3840) whose description names the byte offset; a root that is not an
// object (top-level scalars parse): error 2001. Numbers become integers when they are whole and fit
// 64 bits, doubles otherwise. Nesting beyond 512 levels or more than kZIRMaxReplyJSONValues values
// count as not parsing.
std::optional<platform::Value::Dictionary> ZIRParseJSONDictionary(
    const std::optional<std::string>& data, platform::Error* error);

// The compact JSON text of a dictionary (keys in sorted order, "/" written as "\/"), or nullopt
// when it has no JSON form (data, dates, non-finite numbers).
std::optional<std::string> ODCJSONDataFromDictionary(
    const std::optional<platform::Value::Dictionary>& dictionary);

// Application Support / "Duruzi/Ads/OnDeviceConversion" / the store's file name; "" (with the 1000
// log) when there is no Application Support folder.
std::string ZIRConversionStorePath();

// Both absent: equal; one absent: unequal; else equal when the whole seconds since 1970 (rounded
// down) are equal.
bool ZIRStoreDatesEqual(const std::optional<platform::Date>& a,
                        const std::optional<platform::Date>& b);

#endif  // ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_ODM_UTIL_H_
