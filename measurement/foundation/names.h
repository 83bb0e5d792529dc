// The measurement library's vocabulary: the maps between public names and the internal short names
// that are stored and uploaded, the reserved names and prefixes, the ecommerce lists, the error
// codes of rejected names and values, and small predicates on names.
//
// The tables are immutable and built once, on first use, thread-safely.
#ifndef MEASUREMENT_FOUNDATION_NAMES_H_
#define MEASUREMENT_FOUNDATION_NAMES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

using APMNameMap = std::map<std::string, std::string, std::less<>>;
using APMNameSet = std::set<std::string, std::less<>>;

// Public event name -> internal short name (32 entries; its keys are the reserved event names).
const APMNameMap& APMPublicToInternalEventNameMap();
// The inverse ("_cmp" maps to one of its two public names).
const APMNameMap& APMInternalToPublicEventNameMap();
// The two reserved event names that apps may log all the same.
const APMNameMap& APMAdImpressionAndPurchaseEventNameMap();
// Public user property name -> internal name (10 entries; apps may not use its keys).
const APMNameMap& APMReservedUserPropertyNameMap();
// Public event parameter name -> internal short name (55 entries).
const APMNameMap& APMEventParameterShortNames();
// The 20 events that may carry an array parameter, and the 33 parameters that inside an item do not
// count as custom parameters.
const APMNameSet& APMEcommerceEventNames();
const APMNameSet& APMEcommerceParameterNames();

// The error codes recorded in "_err" when a name or value is rejected or trimmed.
enum APMEventErrorCode : int64_t {
  kAPMErrorNoError = 0,
  kAPMErrorInvalidZMPAppID = 1,
  kAPMErrorInvalidEventName = 2,
  kAPMErrorInvalidParameterName = 3,
  kAPMErrorInvalidParameterValue = 4,
  kAPMErrorParameterLimitReached = 5,
  kAPMErrorInvalidUserPropertyName = 6,
  kAPMErrorUserPropertyValueTooLong = 7,
  kAPMErrorEventLimitReached = 8,
  kAPMErrorUserPropertyLimitReached = 9,
  kAPMErrorConversionEventLimitReached = 10,
  kAPMErrorEventIsBlocked = 11,
  kAPMErrorUserPropertyIsBlocked = 12,
  kAPMErrorEventNameIsReserved = 13,
  kAPMErrorParameterNameIsReserved = 14,
  kAPMErrorUserPropertyNameIsReserved = 15,
  kAPMErrorPublicEventLimitReached = 16,
  kAPMErrorTooManyExtraParamEvents = 17,
  kAPMErrorValueIsNotNumeric = 18,
  kAPMErrorCurrencyCodeIsMissingOrInvalid = 19,
  kAPMErrorInvalidArrayParamName = 20,
  kAPMErrorInvalidArrayParamEventName = 21,
  kAPMErrorInvalidArrayParamNesting = 22,
  kAPMErrorCustomParamsInArrayElement = 23,
  kAPMErrorItemScopedCustomParameterLimitReached = 28,
};
// Error code -> its name ("NoError", ...), for display only.
const std::map<int64_t, std::string>& APMErrorCodeNames();

// "zezuvizo_", "duruzi_" or "za_" begins the name.
bool APMHasReservedPrefix(std::string_view name);
// A non-empty name whose first character is not "_". An empty name logs 18003 and gives false.
bool APMIsPublicName(std::string_view name);
bool APMIsNotErrorEventName(std::string_view name);
// "_iap", "purchase", "in_app_purchase", "ecommerce_purchase".
bool APMIsPurchaseEventName(std::string_view name);
// The purchase names and "_f" and "refund".
bool APMIsPurchaseOrFirstOpenEventName(std::string_view name);
bool APMIsEcommerceEventName(std::string_view name);
bool APMIsEcommerceParameterName(std::string_view name);

#endif  // MEASUREMENT_FOUNDATION_NAMES_H_
