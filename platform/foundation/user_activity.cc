/*
 * Converts a user activity to and from a property-list dictionary so it can travel inside launch
 * options. toValue writes the type and whichever URLs are present. fromValue requires a string
 * type and reads each URL entry through urlEntry, which turns anything unusable into absent.
 */
#include "platform/foundation/user_activity.h"

namespace platform {

namespace {

constexpr char kActivityTypeKey[] = "activityType";
constexpr char kWebpageURLKey[] = "webpageURL";
constexpr char kReferrerURLKey[] = "referrerURL";

// Answers absent when the key is missing, when the entry is not a string, or when URL::parse
// rejects the text, so one bad URL never fails the whole activity.
std::optional<URL> urlEntry(const Value::Dictionary& dictionary, const char* key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  const std::string* text = it->second.asString();
  if (text == nullptr) return std::nullopt;
  absl::StatusOr<URL> url = URL::parse(*text);
  if (!url.ok()) return std::nullopt;
  return *std::move(url);
}

}  // namespace

Value UserActivity::toValue() const {
  Value::Dictionary dictionary;
  dictionary[kActivityTypeKey] = Value(activityType);
  if (webpageURL) dictionary[kWebpageURLKey] = Value(webpageURL->string());
  if (referrerURL) dictionary[kReferrerURLKey] = Value(referrerURL->string());
  return Value(std::move(dictionary));
}

std::optional<UserActivity> UserActivity::fromValue(const Value& value) {
  const Value::Dictionary* dictionary = value.asDictionary();
  if (dictionary == nullptr) return std::nullopt;
  auto type = dictionary->find(kActivityTypeKey);
  // A missing or non-string type is the one case that rejects the whole dictionary.
  if (type == dictionary->end() || type->second.asString() == nullptr) return std::nullopt;
  UserActivity activity;
  activity.activityType = *type->second.asString();
  activity.webpageURL = urlEntry(*dictionary, kWebpageURLKey);
  activity.referrerURL = urlEntry(*dictionary, kReferrerURLKey);
  return activity;
}

}  // namespace platform
