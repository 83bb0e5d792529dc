/*
 * Formats names, dictionaries and arrays for log lines. Every entry point first checks whether
 * debug display applies: debug mode is on and the runtime class "ZOZOvuzadudi" exists. If it does
 * not apply, the entry point returns the plain name or description. If it does, names are shown as
 * "public (internal)" through the name maps. Dictionaries go through describeEntries, which
 * renders each value with valueText. Array values go to APMDescriptionOfArrayWithIndent, which
 * formats each element again as a dictionary, so nesting recurses through these functions.
 */
#include "measurement/foundation/description_helpers.h"

#include <algorithm>
#include <vector>

#include "absl/strings/str_join.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/runtime_classes.h"
#include "platform/text/unicode.h"

namespace {

constexpr std::string_view kNestedIndent = "    ";

// This is checked on every call, so switching debug mode or unregistering the class takes effect
// at once.
bool isDebugDisplay() {
  return APMMonitor::shared()->isDebugModeEnabled() && APMClassExists("ZOZOvuzadudi");
}

// Plain strings come out bare, without quotes, so a dictionary line reads "za_screen (_sn) =
// Home;".
std::string plainDescription(const APMObject& object) {
  if (const APMValue* value = std::get_if<APMValue>(&object)) return value->description();
  const platform::Value& plain = std::get<platform::Value>(object);
  if (const std::string* text = plain.asString()) return *text;
  return plain.description();
}

// The array an object holds, plain or as an array value; null otherwise.
const platform::Value::Array* arrayOf(const APMObject& object) {
  if (const APMValue* value = std::get_if<APMValue>(&object)) return value->arrayValue();
  return std::get<platform::Value>(object).asArray();
}

// Arrays are checked first, so an array under "_err" is expanded rather than named. Otherwise an
// int64 "_err" code with a non-empty name prints as "ConversionEventLimitReached (10)", and an
// unnamed code such as 99 prints as just "99".
std::string valueText(std::string_view key, const APMObject& value) {
  if (arrayOf(value)) return APMDescriptionOfArrayWithIndent(value);
  if (key == "_err") {
    const APMValue* code = std::get_if<APMValue>(&value);
    if (code && code->isInt64()) {
      auto it = APMErrorCodeNames().find(code->int64Value());
      if (it != APMErrorCodeNames().end() && !it->second.empty()) {
        return it->second + " (" + code->description() + ")";
      }
    }
  }
  return plainDescription(value);
}

std::string describeEntries(const std::vector<std::pair<std::string, APMObject>>& entries,
                            std::string_view indent) {
  // Each line is indent, four spaces, display name, " = ", value and ";\n". A nested array ignores
  // the outer indent because it always uses kNestedIndent.
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    std::string line(indent);
    line += kNestedIndent;
    line += APMParameterNameForDisplay(key);
    line += " = ";
    line += valueText(key, value);
    line += ";\n";
    lines.push_back(std::move(line));
  }
  // Whole lines are sorted case-insensitively, so the order follows the display name, not the raw
  // key. For example, "_err" sorts under "za_error". The sort is stable, so equal lines keep
  // insertion order.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return platform::text::compareCaseInsensitive(a, b) < 0;
  });
  return std::string(indent) + "{\n" + absl::StrJoin(lines, "") + std::string(indent) + "}";
}

}  // namespace

std::string APMNameForDisplayWithMap(std::string_view name, const APMNameMap& map) {
  // Empty names, empty maps, names already public and non-debug display all return the name
  // unchanged.
  if (name.empty() || map.empty()) return std::string(name);
  if (APMIsPublicName(name)) return std::string(name);
  if (!isDebugDisplay()) return std::string(name);
  std::string_view found;
  // The map is keyed by public name, so this scans for entries whose internal name matches. The
  // last match seen is kept, but the scan stops at the first public name without the "zezuvizo_"
  // prefix. A prefixed public name is therefore shown only when no unprefixed one maps to the same
  // internal name.
  for (const auto& [publicName, internalName] : map) {
    if (internalName != name) continue;
    found = publicName;
    // A rfind at position 0 is a prefix test.
    if (publicName.rfind("zezuvizo_", 0) != 0) break;
  }
  if (found.empty()) return std::string(name);
  return std::string(found) + " (" + std::string(name) + ")";
}

std::string APMEventNameForDisplay(std::string_view name) {
  return APMNameForDisplayWithMap(name, APMPublicToInternalEventNameMap());
}

std::string APMParameterNameForDisplay(std::string_view name) {
  return APMNameForDisplayWithMap(name, APMEventParameterShortNames());
}

std::string APMUserPropertyNameForDisplay(std::string_view name) {
  // This check comes before the mode check, so experiment names get the "experiment_id" form even
  // outside debug mode. substr is safe on names shorter than five characters.
  if (name.substr(0, 5) == "_exp_") return "experiment_id (" + std::string(name) + ")";
  return APMNameForDisplayWithMap(name, APMReservedUserPropertyNameMap());
}

std::string APMDescriptionOfObject(const APMObject& object) {
  return APMDescriptionOfDictionaryWithIndent(object, "");
}

std::string APMDescriptionOfObject(const APMParameters& parameters) {
  return APMDescriptionOfDictionaryWithIndent(parameters, "");
}

std::string APMDescriptionOfDictionaryWithIndent(const APMObject& object, std::string_view indent) {
  const platform::Value* plain = std::get_if<platform::Value>(&object);
  // Only a plain dictionary gets the block form; an APMValue, a non-dictionary or non-debug
  // display falls back to the plain description.
  if (!plain || !plain->isDictionary() || !isDebugDisplay()) return plainDescription(object);
  std::vector<std::pair<std::string, APMObject>> entries;
  for (const auto& [key, value] : *plain->asDictionary()) entries.emplace_back(key, value);
  return describeEntries(entries, indent);
}

std::string APMDescriptionOfDictionaryWithIndent(const APMParameters& parameters,
                                                 std::string_view indent) {
  // Outside debug display, the parameters are converted to one value and described as a whole.
  if (!isDebugDisplay()) return APMParametersAsValue(parameters).description();
  std::vector<std::pair<std::string, APMObject>> entries;
  for (const auto& [key, value] : parameters) entries.emplace_back(key, value);
  return describeEntries(entries, indent);
}

std::string APMDescriptionOfArrayWithIndent(const APMObject& object) {
  const platform::Value::Array* array = arrayOf(object);
  if (!array || !isDebugDisplay()) return plainDescription(object);
  std::vector<std::string> elements;
  elements.reserve(array->size());
  for (const platform::Value& element : *array) {
    // Elements that are not dictionaries fall through to their plain description inside the call.
    elements.push_back(APMDescriptionOfDictionaryWithIndent(element, kNestedIndent));
  }
  // The opening bracket has no indent but the closing one gets kNestedIndent, matching the nested
  // "items = [" layout the tests expect.
  return "[\n" + absl::StrJoin(elements, ",\n") + "\n" + std::string(kNestedIndent) + "]";
}
