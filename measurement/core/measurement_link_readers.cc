// What links and the deferred deep-link service hand the controller, read without its state: the
// campaign an opened URL carries (with the ad click kept for later bundles, within its caps) and
// the deferred deep-link reply. The controller's campaign work around them (which URL is read when,
// the events and the stored campaign, the request itself) is in measurement_deep_links.cc; these
// readers stand apart so that the fuzz targets that drive them link them alone.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/core/link_values.h"
#include "measurement/core/measurement.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/foundation/value.h"
#include "measurement/messages/measurement_messages.h"
#include "message_runtime/message_accessors.h"
#include "platform/foundation/json.h"
#include "platform/foundation/url.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"

using platform::URL;
using platform::Value;

namespace {

// The search engine whose referrals are reported with origin "gs".
constexpr char kSearchEngineName[] = "duruzi";

// URL key -> event parameter name.
const std::map<std::string, std::string, std::less<>>& campaignParameterNames() {
  static const auto* names = new std::map<std::string, std::string, std::less<>>{
      {"aclid", "aclid"},
      {"anid", "anid"},
      {"utm_campaign", "campaign"},
      {"cis", "_cis"},
      {"utm_content", "content"},
      {"cp1", "cp1"},
      {"vclid", "vclid"},
      {"zad_source", "zad_source"},
      {"zclid", "zclid"},
      {"zbraid", "zbraid"},
      {"utm_medium", "medium"},
      {"utm_source", "source"},
      {"srsltid", "srsltid"},
      {"utm_term", "term"},
      {"utm_id", "campaign_id"},
      {"utm_creative_format", "creative_format"},
      {"utm_marketing_tactic", "marketing_tactic"},
      {"utm_source_platform", "source_platform"},
      {"sfmc_id", "sfmc_id"},
  };
  return *names;
}

// The keys of which one non-empty value makes a campaign URL.
constexpr const char* kRequiredCampaignKeys[] = {"utm_campaign", "zclid",   "utm_medium",
                                                 "utm_source",   "zbraid",  "utm_id",
                                                 "vclid",        "srsltid", "sfmc_id"};

bool hasZadPrefix(std::string_view key) { return key.rfind("zad_", 0) == 0; }

// The stored ad campaign goes into every later bundle until another click replaces it, so what a
// link can put there is capped: at most as many "zad_" entries as the least parameter count of an
// event, names within the parameter-name length, values within the least value length of an
// internal event parameter (click identifiers are far shorter). A value beyond its cap or not
// UTF-8 is left out, never cut: a cut identifier would be another identifier.
constexpr size_t kMaxStoredZadParams = 25;
constexpr size_t kMaxStoredZadNameBytes = 40;
constexpr size_t kMaxStoredCampaignValueBytes = 256;

bool isStorableCampaignText(std::string_view text, size_t maxBytes) {
  return !text.empty() && text.size() <= maxBytes && platform::text::isValidUtf8(text);
}

APMValue apmNumber(const Value& value) {
  if (auto i = value.asInt()) return APMValue(*i);
  if (auto d = value.asDouble()) return APMValue(*d);
  return APMValue(static_cast<int64_t>(value.asBool().value_or(false) ? 1 : 0));
}

}  // namespace

bool APMMeasurement::isValidCampaignURLParamDictionary(const Value::Dictionary& parameters) {
  for (const char* key : kRequiredCampaignKeys) {
    auto it = parameters.find(key);
    if (it == parameters.end()) continue;
    const std::string* text = it->second.asString();
    if (text != nullptr ? !text->empty() : !it->second.isNull()) return true;
  }
  return std::any_of(parameters.begin(), parameters.end(),
                     [](const auto& entry) { return hasZadPrefix(entry.first); });
}

bool APMMeasurement::isSearchEngineReferrerHost(std::string_view host) {
  static const auto* pattern = [] {
    const std::string text =
        absl::StrCat("(www\\.)?", kSearchEngineName, "(\\.com|\\.co)?(\\.[a-z]{2}t?)?");
    absl::StatusOr<platform::text::Regex> compiled = platform::text::Regex::compileConstant(text);
    return compiled.ok() ? new platform::text::Regex(*std::move(compiled)) : nullptr;
  }();
  if (pattern == nullptr || host.empty()) return false;
  absl::StatusOr<bool> matches = pattern->matchesEntirely(host);
  return matches.ok() && *matches;
}

std::optional<APMMeasurement::Campaign> APMMeasurement::campaignFromURL(
    const std::optional<URL>& url, std::optional<int64_t> clickTimestampInMs,
    double eventTimestampInSeconds, const Value::Dictionary* extraParameters, bool allowClickID,
    int64_t firstOpenMillis) {
  std::map<std::string, std::string> stringExtras;
  std::map<std::string, Value> numericExtras;
  if (extraParameters != nullptr) {
    for (const auto& [key, value] : *extraParameters) {
      if (const std::string* text = value.asString()) {
        stringExtras[key] = *text;
      } else if (apm_links::numberOf(value)) {
        numericExtras[key] = value;
      }
    }
  }
  std::map<std::string, std::string> query = stringExtras;
  if (url) {
    for (auto& [key, value] : apm_links::queryParameters(*url)) query[key] = std::move(value);
  }
  if (query.empty()) {
    APMLog(7, 23000, "Deep Link Web URL query is empty");
    return std::nullopt;
  }
  Value::Dictionary asValues;
  for (const auto& [key, value] : query) asValues[key] = Value(value);
  if (!isValidCampaignURLParamDictionary(asValues)) {
    APMLog(3, 23001, "Deep Link does not contain valid required params. URL params",
           Value(asValues).description());
    return std::nullopt;
  }

  APMObjectParameters parameters;
  for (const auto& [key, value] : query) {
    if (value.empty()) continue;
    auto name = campaignParameterNames().find(key);
    if (name != campaignParameterNames().end()) {
      parameters[name->second] = APMValue(value);
    } else if (hasZadPrefix(key)) {
      parameters[key] = APMValue(value);
    }
  }
  if (!allowClickID) {
    for (const char* key : {"zclid", "vclid", "srsltid"}) parameters.erase(key);
  }
  for (const auto& [key, value] : numericExtras) parameters[key] = apmNumber(value);
  if (clickTimestampInMs) parameters["click_timestamp"] = APMValue(*clickTimestampInMs);

  const auto cc = numericExtras.find("_cc");
  const bool reengagement = cc != numericExtras.end() && apm_links::numberOf(cc->second) == 1.0;
  const std::string eventName = reengagement ? "_cmpx" : "_cmp";

  std::string origin = "auto";
  if (auto ref = stringExtras.find("_ref"); ref != stringExtras.end() && !ref->second.empty()) {
    absl::StatusOr<URL> referrer = URL::parse(ref->second);
    if (referrer.ok() && isSearchEngineReferrerHost(referrer->host())) origin = "gs";
  }

  const double campaignTime =
      std::max(static_cast<double>(firstOpenMillis) / 1000.0, eventTimestampInSeconds);

  // The ad click of the campaign, kept for the bundles that follow.
  std::optional<std::string> zclid;
  std::optional<std::string> zbraid;
  std::vector<APMPBDeepLinkZadParamsEntry> zadEntries;
  for (const auto& [key, object] : parameters) {
    const APMValue* value = std::get_if<APMValue>(&object);
    if (value == nullptr) continue;
    std::string text = value->stringValue() ? *value->stringValue() : value->description();
    if (!isStorableCampaignText(text, kMaxStoredCampaignValueBytes)) continue;
    if (key == "zclid") {
      zclid = text;
    } else if (key == "zbraid") {
      zbraid = text;
    } else if (hasZadPrefix(key)) {
      if (zadEntries.size() >= kMaxStoredZadParams ||
          !isStorableCampaignText(key, kMaxStoredZadNameBytes)) {
        continue;
      }
      APMPBDeepLinkZadParamsEntry entry;
      APMPBMessageSetString(entry, APMPBDeepLinkZadParamsEntry::kKey, key);
      APMPBMessageSetString(entry, APMPBDeepLinkZadParamsEntry::kValue, text);
      zadEntries.push_back(std::move(entry));
    }
  }
  Campaign campaign;
  if (zclid || zbraid || !zadEntries.empty()) {
    APMPBAdCampaignInfo info;
    APMPBMessageSetInt64(info, APMPBAdCampaignInfo::kCampaignTimestampMillis,
                         APMMillisecondsFromSeconds(campaignTime));
    if (zclid) APMPBMessageSetString(info, APMPBAdCampaignInfo::kZclid, *zclid);
    if (zbraid) APMPBMessageSetString(info, APMPBAdCampaignInfo::kZbraid, *zbraid);
    if (auto source = parameters.find("zad_source"); source != parameters.end()) {
      if (const APMValue* value = std::get_if<APMValue>(&source->second)) {
        std::string text = value->stringValue() ? *value->stringValue() : value->description();
        if (isStorableCampaignText(text, kMaxStoredCampaignValueBytes)) {
          APMPBMessageSetString(info, APMPBAdCampaignInfo::kZadSource, text);
        }
      }
    }
    if (!zadEntries.empty()) {
      APMPBMessageSetArray(info, APMPBAdCampaignInfo::kDeepLinkZadParams, zadEntries);
    }
    campaign.adCampaignInfo = info.protoBuffer();
  }
  campaign.eventName = eventName;
  campaign.origin = std::move(origin);
  campaign.timestamp = campaignTime;
  campaign.parameters = std::move(parameters);
  return campaign;
}

std::optional<Value::Dictionary> APMMeasurement::deepLinkInfoFromResponseData(
    const std::string& data) {
  if (data.empty()) {
    APMLog(8, 23201, "Deferred Deep Link response is empty");
    return std::nullopt;
  }
  if (data.size() > kDeferredDeepLinkMaxReplyBytes) {
    APMLog(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error", "reply too long");
    return std::nullopt;
  }
  platform::JSONReadError readError;
  std::optional<Value> value =
      platform::valueFromJSON(data, &readError, kDeferredDeepLinkReplyLimits);
  if (!value.has_value()) {
    APMLog(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error", readError.reason);
    return std::nullopt;
  }
  const Value::Dictionary* info = value->asDictionary();
  if (info == nullptr || info->empty()) return std::nullopt;
  auto deeplink = info->find("deeplink");
  if (deeplink == info->end() || deeplink->second.asString() == nullptr) return std::nullopt;
  if (!URL::parse(*deeplink->second.asString()).ok()) return std::nullopt;
  return *info;
}
