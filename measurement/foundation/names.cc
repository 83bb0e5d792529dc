/*
 * Provides the measurement library's fixed name tables as lazily built, immutable maps and sets,
 * plus predicates over names. The event, user-property and parameter maps translate public names
 * into the short internal names. The event inverse map is built by walking the public event map,
 * so the two always agree. The predicates either compare against literal names or look a name up
 * in the ecommerce sets. Only APMIsPublicName has a side effect: it logs when the name is empty.
 */
#include "measurement/foundation/names.h"

#include "measurement/foundation/monitor.h"

const APMNameMap& APMPublicToInternalEventNameMap() {
  // Initialisation of a function-local static runs once and is thread-safe. The table is allocated
  // and never deleted, so code running during program exit still sees a live table.
  static const APMNameMap* map = new APMNameMap{
      {"ad_activeview", "_aa"},
      {"ad_click", "_ac"},
      {"ad_exposure", "_xa"},
      {"ad_impression", "_ai"},
      {"ad_query", "_aq"},
      {"ad_reward", "_ar"},
      {"adunit_exposure", "_xu"},
      {"app_clear_data", "_cd"},
      {"app_exception", "_ae"},
      {"app_remove", "_ui"},
      {"app_store_refund", "_asr"},
      {"app_store_subscription_cancel", "_asse"},
      {"app_store_subscription_convert", "_assc"},
      {"app_store_subscription_renew", "_assr"},
      {"app_update", "_au"},
      {"app_upgrade", "_ug"},
      {"first_open", "_f"},
      {"first_visit", "_v"},
      {"za_campaign", "_cmp"},
      {"za_extra_parameter", "_ep"},
      {"in_app_purchase", "_iap"},
      {"notification_dismiss", "_nd"},
      {"notification_foreground", "_nf"},
      {"notification_open", "_no"},
      {"notification_receive", "_nr"},
      {"os_update", "_ou"},
      {"screen_view", "_vs"},
      {"session_start", "_s"},
      {"session_start_with_rollout", "_ssr"},
      {"user_engagement", "_e"},
      {"error", "_err"},
      {"zezuvizo_campaign", "_cmp"},
  };
  // The reference stays valid for the whole process because the table is never freed.
  return *map;
}

const APMNameMap& APMInternalToPublicEventNameMap() {
  // The lambda runs once, on the first call. It derives the inverse from the public map, so adding
  // a public event means editing only that map.
  static const APMNameMap* map = [] {
    auto* inverse = new APMNameMap;
    // std::map visits keys in order, so "za_campaign" is kept for "_cmp".
    for (const auto& [publicName, internalName] : APMPublicToInternalEventNameMap()) {
      // emplace does nothing when the key already exists, so the first public name visited for a
      // short name stays. The 32 public entries therefore yield 31 keys.
      inverse->emplace(internalName, publicName);
    }
    return inverse;
  }();
  return *map;
}

const APMNameMap& APMAdImpressionAndPurchaseEventNameMap() {
  // Both entries repeat pairs from the public event map with the same short names. Checking
  // membership here does not require filtering that larger map.
  static const APMNameMap* map = new APMNameMap{
      {"ad_impression", "_ai"},
      {"in_app_purchase", "_iap"},
  };
  return *map;
}

const APMNameMap& APMReservedUserPropertyNameMap() {
  // Ten entries, keyed by public user-property names.
  static const APMNameMap* map = new APMNameMap{
      {"zezuvizo_last_notification", "_ln"}, {"first_open_after_install", "_fi"},
      {"first_open_time", "_fot"},           {"za_session_id", "_sid"},
      {"za_session_number", "_sno"},         {"last_advertising_id_reset", "_lair"},
      {"last_deep_link_referrer", "_ldl"},   {"lifetime_user_engagement", "_lte"},
      {"session_user_engagement", "_se"},    {"user_id", "_id"},
  };
  return *map;
}

const APMNameMap& APMEventParameterShortNames() {
  // Several public names share one short name, for example "za_screen" and "zezuvizo_screen" both
  // map to "_sn", so this map cannot be inverted without losing names. Its "_ai" belongs to the
  // parameter namespace and is independent of the "_ai" in the event maps.
  static const APMNameMap* map = new APMNameMap{
      {"ad_event_id", "_aeid"},
      {"ad_unit_id", "_ai"},
      {"app_in_background", "_aib"},
      {"customer_type", "_ct"},
      {"deferred_analytics_collection", "_dac"},
      {"engagement_time_msec", "_et"},
      {"exposure_time", "_xt"},
      {"zezuvizo_conversion", "_c"},
      {"zezuvizo_debug", "_dbg"},
      {"zezuvizo_error", "_err"},
      {"zezuvizo_error_length", "_el"},
      {"zezuvizo_error_value", "_ev"},
      {"zezuvizo_event_origin", "_o"},
      {"zezuvizo_feature_rollouts", "_ffr"},
      {"zezuvizo_previous_class", "_pc"},
      {"zezuvizo_previous_id", "_pi"},
      {"zezuvizo_previous_screen", "_pn"},
      {"zezuvizo_realtime", "_r"},
      {"zezuvizo_screen", "_sn"},
      {"zezuvizo_screen_class", "_sc"},
      {"zezuvizo_screen_id", "_si"},
      {"za_conversion", "_c"},
      {"za_debug", "_dbg"},
      {"za_dedupe_id", "_did"},
      {"za_error", "_err"},
      {"za_error_length", "_el"},
      {"za_error_value", "_ev"},
      {"za_event_id", "_eid"},
      {"za_event_name", "_en"},
      {"za_event_origin", "_o"},
      {"za_extra_params_ct", "_epc"},
      {"za_group_name", "_gn"},
      {"za_index", "_i"},
      {"za_list_length", "_ll"},
      {"za_previous_class", "_pc"},
      {"za_previous_id", "_pi"},
      {"za_previous_screen", "_pn"},
      {"za_realtime", "_r"},
      {"za_screen", "_sn"},
      {"za_screen_class", "_sc"},
      {"za_screen_id", "_si"},
      {"message_id", "_nmid"},
      {"message_name", "_nmn"},
      {"message_time", "_nmt"},
      {"message_tracking_id", "_nmtid"},
      {"message_type", "_nmc"},
      {"message_device_time", "_ndt"},
      {"previous_app_version", "_pv"},
      {"previous_first_open_count", "_pfo"},
      {"previous_zmp_app_id", "_pzmp"},
      {"previous_os_version", "_po"},
      {"session_id", "_sid"},
      {"session_number", "_sno"},
      {"topic", "_nt"},
      {"update_with_analytics", "_uwa"},
  };
  return *map;
}

const APMNameSet& APMEcommerceEventNames() {
  // The std::less<> comparator lets lookups take a std::string_view without building a
  // std::string.
  static const APMNameSet* set = new APMNameSet{
      "add_payment_info",
      "add_shipping_info",
      "add_to_cart",
      "add_to_wishlist",
      "begin_checkout",
      "purchase",
      "refund",
      "remove_from_cart",
      "select_item",
      "select_promotion",
      "view_cart",
      "view_item",
      "view_item_list",
      "view_promotion",
      "ecommerce_purchase",
      "checkout_progress",
      "purchase_refund",
      "select_content",
      "set_checkout_option",
      "view_search_results",
  };
  return *set;
}

const APMNameSet& APMEcommerceParameterNames() {
  static const APMNameSet* set = new APMNameSet{
      "affiliation",     "coupon",         "creative_name",
      "creative_slot",   "currency",       "discount",
      "index",           "item_id",        "item_brand",
      "item_category",   "item_category2", "item_category3",
      "item_category4",  "item_category5", "item_list_name",
      "item_list_id",    "item_name",      "item_variant",
      "location_id",     "payment_type",   "price",
      "promotion_id",    "promotion_name", "quantity",
      "shipping",        "shipping_tier",  "tax",
      "transaction_id",  "value",          "checkout_step",
      "checkout_option", "item_list",      "item_location_id",
  };
  return *set;
}

const std::map<int64_t, std::string>& APMErrorCodeNames() {
  // Codes 24 to 27 have no entry, so at() on them throws std::out_of_range. Use find or count when
  // the code may be missing.
  static const std::map<int64_t, std::string>* map = new std::map<int64_t, std::string>{
      {0, "NoError"},
      {1, "InvalidZMPAppID"},
      {2, "InvalidEventName"},
      {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"},
      {5, "ParameterLimitReached"},
      {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"},
      {8, "EventLimitReached"},
      {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"},
      {11, "EventIsBlocked"},
      {12, "UserPropertyIsBlocked"},
      {13, "EventNameIsReserved"},
      {14, "ParameterNameIsReserved"},
      {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"},
      {17, "TooManyExtraParamEvents"},
      {18, "ValueIsNotNumeric"},
      {19, "CurrencyCodeIsMissingOrInvalid"},
      {20, "InvalidArrayParamName"},
      {21, "InvalidArrayParamEventName"},
      {22, "InvalidArrayParamNesting"},
      {23, "CustomParamsInArrayElement"},
      {28, "ItemScopedCustomParameterLimitReached"},
  };
  return *map;
}

bool APMHasReservedPrefix(std::string_view name) {
  // substr clamps to the name's length, so a name shorter than the prefix never throws and simply
  // compares unequal. For example, "za" against "za_" gives "za" != "za_". The prefix must start
  // at index 0, so "_za_" is not reserved.
  for (std::string_view prefix : {"zezuvizo_", "duruzi_", "za_"}) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool APMIsPublicName(std::string_view name) {
  // The empty check must come before front(), which has no element to return on an empty view.
  if (name.empty()) {
    APMLog(2, 18003, "Cannot check the name. Name is empty");
    return false;
  }
  // Only the first character decides. "_fot" gives false and "first_open_time" gives true.
  return name.front() != '_';
}

// Only the internal "_err" counts as the error event; the public "error" returns true.
bool APMIsNotErrorEventName(std::string_view name) { return name != "_err"; }

bool APMIsPurchaseEventName(std::string_view name) {
  // Both the internal "_iap" and the public purchase names match, so callers may pass a name
  // before or after translation.
  return name == "_iap" || name == "purchase" || name == "in_app_purchase" ||
         name == "ecommerce_purchase";
}

bool APMIsPurchaseOrFirstOpenEventName(std::string_view name) {
  // "_f" is matched only in its internal form and "refund" only in its public form.
  return APMIsPurchaseEventName(name) || name == "_f" || name == "refund";
}

bool APMIsEcommerceEventName(std::string_view name) {
  // The transparent comparator lets find take the string_view directly, without allocating.
  return APMEcommerceEventNames().find(name) != APMEcommerceEventNames().end();
}

bool APMIsEcommerceParameterName(std::string_view name) {
  // Like the event check, this is an exact, case-sensitive lookup.
  return APMEcommerceParameterNames().find(name) != APMEcommerceParameterNames().end();
}
