// The search-ad attribution reply, read without the reporter's state: the test answer, an
// attribution, or a refusal that says why. The reporter that asks for it and logs its campaign is
// in search_ad_reporter.cc; the reader stands apart so that the fuzz target that drives it links it
// alone.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/strings/ascii.h"
#include "measurement/data/search_ad_reporter.h"
#include "platform/foundation/json.h"
#include "platform/foundation/value.h"

namespace {

using platform::Value;

// The text of a reply field as the service's numbers and strings read: "" when absent or null.
std::string stringForm(const Value::Dictionary& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->second.isNull()) return "";
  const Value& value = it->second;
  if (const std::string* text = value.asString()) return *text;
  if (auto b = value.asBool()) return *b ? "1" : "0";
  if (auto i = value.asInt()) return std::to_string(*i);
  if (auto d = value.asDouble()) {
    if (*d == std::floor(*d) && std::fabs(*d) < 1e15) {
      return std::to_string(static_cast<int64_t>(*d));
    }
  }
  return value.description();
}

// The yes/no of a reply field: true, a non-zero number, or a text that reads as yes.
bool boolValue(const Value::Dictionary& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  const Value& value = it->second;
  if (value.isNumber()) return value.toBool().value_or(false);
  if (const std::string* raw = value.asString()) {
    std::string text = absl::AsciiStrToLower(absl::StripAsciiWhitespace(*raw));
    return text == "true" || text == "yes" || (!text.empty() && text[0] >= '1' && text[0] <= '9');
  }
  return false;
}

}  // namespace

std::optional<APMSearchAdReporter::Reply> APMSearchAdReporter::replyFromData(
    const std::string& data, std::string* reason) {
  if (data.size() > kMaxReplyBytes) {
    if (reason != nullptr) *reason = "reply too long";
    return std::nullopt;
  }
  platform::JSONReadError readError;
  const std::optional<Value> parsed = platform::valueFromJSON(data, &readError, kReplyLimits);
  const Value::Dictionary* object = parsed ? parsed->asDictionary() : nullptr;
  if (object == nullptr) {
    if (reason != nullptr) *reason = parsed ? std::string("not a JSON object") : readError.reason;
    return std::nullopt;
  }
  Reply reply;
  if (object->empty()) return reply;
  if (stringForm(*object, "adId") == kTestDataID &&
      stringForm(*object, "campaignId") == kTestDataID) {
    reply.kind = Reply::Kind::kTestData;
    return reply;
  }
  reply.kind = Reply::Kind::kAnswer;
  reply.attribution = boolValue(*object, "attribution");
  reply.campaign = stringForm(*object, "campaignId");
  reply.term = stringForm(*object, "keywordId");
  return reply;
}
