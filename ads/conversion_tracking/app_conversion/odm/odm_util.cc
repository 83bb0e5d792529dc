/*
 * Shared helpers of the on-device conversion module: log lines tagged with a module message code,
 * errors that are logged as they are made, JSON reading with fixed limits for server replies, a
 * compact JSON writer for request bodies, the store's file path and a date comparison at
 * whole-second precision. Reading goes through ZIRValueFromReplyJSON, so ZIRParseJSONDictionary
 * inherits its depth and value-count bounds. Writing uses the anonymous AppendValue and
 * AppendString pair, which recurse together under the same depth bound the reader uses. Nothing
 * here keeps state between calls.
 */
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "absl/strings/str_format.h"
#include "platform/foundation/container.h"
#include "platform/foundation/json.h"
#include "platform/utilities/logging.h"

namespace {

// The writer shares the reader's depth bound, so it refuses to emit nesting that the module's own
// reader would reject.
constexpr int kMaxJSONDepth = platform::kMaxJSONDepth;

// forceLog is false, so the logger's configured level decides whether the line appears; the tests
// lower it to debug to capture all three levels.
void Log(DOZLoggerLevel level, int64_t code, std::string_view message) {
  DOZOSLogBasic(level, kZIRLogServiceTag, kZIRLogCategory, /*forceLog=*/false,
                ZIRMessageCodeString(code), message);
}

// The parser's own error, as the platform's JSON reader reports one: a fixed text and where.
platform::Error JSONParseError(size_t offset) {
  // Only the byte offset goes into the text, never the body, so reply contents cannot leak into
  // error descriptions or logs. Unlike ZIRMakeError, this path writes no log line.
  return platform::Error::withDescription(
      "NSCocoaErrorDomain", 3840,
      absl::StrFormat("The data couldn't be read because it isn't valid JSON (at byte %d).",
                      offset));
}

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      // "/" is escaped even though JSON does not require it. The tests pin this form, and it still
      // reads back as "/".
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += absl::StrFormat("\\u%04x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// On a false return, out may hold partial text. The only caller discards it, so every failure from
// the root down ends as nullopt.
bool AppendValue(std::string& out, const platform::Value& value, int depth) {
  if (depth > kMaxJSONDepth) return false;
  switch (value.type()) {
    case platform::Value::Type::kNull:
      out += "null";
      return true;
    case platform::Value::Type::kBool:
      out += *value.asBool() ? "true" : "false";
      return true;
    case platform::Value::Type::kInt:
      out += std::to_string(*value.asInt());
      return true;
    case platform::Value::Type::kDouble: {
      const double d = *value.asDouble();
      // NaN and the infinities have no JSON spelling, so the whole body is refused rather than
      // written with a bad value.
      if (!std::isfinite(d)) return false;
      char buffer[32];
      // std::to_chars with no format gives the shortest text that reads back as the same double,
      // so 0.5 becomes "0.5". Thirty-two bytes is more than any double needs this way.
      auto result = std::to_chars(buffer, buffer + sizeof(buffer), d);
      out.append(buffer, result.ptr);
      return true;
    }
    case platform::Value::Type::kString:
      AppendString(out, *value.asString());
      return true;
    case platform::Value::Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const platform::Value& item : *value.asArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendValue(out, item, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case platform::Value::Type::kDictionary: {
      out.push_back('{');
      bool first = true;
      // Keys come out in the dictionary's iteration order, which the tests show is sorted, so
      // equal dictionaries always give identical text.
      for (const auto& [key, item] : *value.asDictionary()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, key);
        out.push_back(':');
        if (!AppendValue(out, item, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
    default:  // data and dates have no JSON form
      return false;
  }
}

}  // namespace

// %06d pads to six digits: 1 gives "I-ZIR000001". A code above 999999 would simply print more
// digits.
std::string ZIRMessageCodeString(int64_t code) { return absl::StrFormat("I-ZIR%06d", code); }

void ZIRLogError(int64_t code, std::string_view message) {
  Log(DOZLoggerLevel::kError, code, message);
}
void ZIRLogWarning(int64_t code, std::string_view message) {
  Log(DOZLoggerLevel::kWarning, code, message);
}
void ZIRLogDebug(int64_t code, std::string_view message) {
  Log(DOZLoggerLevel::kDebug, code, message);
}

platform::Error ZIRMakeError(int64_t code, std::string_view message) {
  // Logging happens before the error is built, so every error the module makes is in the log. This
  // includes an empty message, which still logs a line.
  ZIRLogError(code, message);
  return platform::Error::withDescription(std::string(kZIRErrorDomain), code, message);
}

std::optional<platform::Value> ZIRValueFromReplyJSON(std::string_view text,
                                                     platform::JSONReadError* error) {
  return platform::valueFromJSON(
      text, error,
      platform::JSONLimits{.maxDepth = kMaxJSONDepth, .maxValues = kZIRMaxReplyJSONValues});
}

std::optional<platform::Value::Dictionary> ZIRParseJSONDictionary(
    const std::optional<std::string>& data, platform::Error* error) {
  // The caller may pass a null error. In that case failures only return nullopt, although
  // ZIRMakeError has already logged them.
  auto fail = [&](platform::Error e) -> std::optional<platform::Value::Dictionary> {
    if (error != nullptr) *error = std::move(e);
    return std::nullopt;
  };
  if (!data.has_value()) return fail(ZIRMakeError(kZIRCodeDataNil, "Data is nil."));
  platform::JSONReadError readError;
  std::optional<platform::Value> value = ZIRValueFromReplyJSON(*data, &readError);
  // Every reader failure, whether syntax, depth or too many values, is reported as the same 3840
  // error. The reader's kind is dropped here and is visible only through ZIRValueFromReplyJSON.
  if (!value.has_value()) return fail(JSONParseError(readError.byteOffset));
  const platform::Value::Dictionary* dictionary = value->asDictionary();
  if (dictionary == nullptr) {
    return fail(ZIRMakeError(kZIRCodeJSONRootNotDictionary, "JSON root is not a dictionary."));
  }
  // The dictionary is copied out, because the parsed value that owns it goes out of scope on
  // return.
  return *dictionary;
}

std::optional<std::string> ODCJSONDataFromDictionary(
    const std::optional<platform::Value::Dictionary>& dictionary) {
  if (!dictionary.has_value()) return std::nullopt;
  std::string out;
  // The root dictionary counts as depth 1, so its members are checked at depth 2.
  if (!AppendValue(out, platform::Value(*dictionary), 1)) return std::nullopt;
  return out;
}

std::string ZIRConversionStorePath() {
  const std::filesystem::path support = platform::Container::applicationSupport();
  // Callers must treat "" as "no store". The path is never built from an empty base.
  if (support.empty()) {
    ZIRLogError(kZIRCodeNoApplicationSupport, "Cannot find ApplicationSupport directory.");
    return "";
  }
  return (support / kZIRConversionStoreFolder / kZIRConversionStoreFileName).string();
}

bool ZIRStoreDatesEqual(const std::optional<platform::Date>& a,
                        const std::optional<platform::Date>& b) {
  if (!a.has_value() && !b.has_value()) return true;
  if (!a.has_value() || !b.has_value()) return false;
  // std::chrono::floor rounds toward negative infinity, not toward zero. So one microsecond before
  // second N falls in second N−1, and sub-second differences inside one second compare equal.
  return std::chrono::floor<std::chrono::seconds>(a->time_since_epoch()) ==
         std::chrono::floor<std::chrono::seconds>(b->time_since_epoch());
}
