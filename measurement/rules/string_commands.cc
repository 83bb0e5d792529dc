// String methods, reached through method calls on string values. Positions and lengths count
// UTF-16 units; no method changes its receiver. Regular expressions go through the text library's
// ICU wrapper under a budget of that layer holding the work the run has left, with the run's fuse:
// compiling is priced by the pattern (and refused past the layer's caps on length and cost),
// matching by its text and its steps (a back-reference's steps weighted by the text); the call is
// charged what it used, so a hostile pattern can hang neither one call nor many.
#include <algorithm>
#include <cmath>

#include "measurement/rules/evaluator.h"
#include "measurement/rules/text_search.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"

namespace apmp_string_commands {

using V = APMPRuntimeValue;
using Args = APMPValueList;

// A regular-expression call's own work besides what the regex layer counts: the call, and
// converting the pattern to UTF-8 (charged by its length too).
constexpr uint64_t kRegexCallWork = 2000;

struct Call {
  std::u16string_view text;
  const Args& args;
  APMPScope* scope;
  APMPError* error;
  APMPObjectManager* manager() const { return scope->objectManager(); }
  V string(std::u16string s, APMPTextMaker maker = APMPTextMaker::kOther) const {
    return manager()->makeString(std::move(s), error, maker);
  }
  // A part of a text (or a text whole), copied once into the new string's storage.
  V string(std::u16string_view s) const { return manager()->makeString(s, error); }
  V string(const char16_t* s) const { return manager()->makeString(s, error); }
  // A piece of split, copied once.
  V piece(std::u16string_view s) const {
    return manager()->makeConcatenation(s, {}, error, APMPTextMaker::kSplit);
  }
};

bool integerArgument(const Call& c, size_t i, double* out) {
  double n = c.args[i].doubleValueOrError(c.error);
  if (c.error->isSet()) return false;
  *out = APMPToInteger(n);
  return true;
}

bool stringArgument(const Call& c, size_t i, std::u16string* out) {
  *out = c.manager()->textOf(c.args[i], c.error).str();
  return !c.error->isSet();
}

double clampTo(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

V charAt(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 1, c.error)) return V();
  double index = 0;
  if (!c.args.empty() && !integerArgument(c, 0, &index)) return V();
  if (index < 0 || index >= static_cast<double>(c.text.size())) return c.string(u"");
  return c.string(std::u16string(1, c.text[static_cast<size_t>(index)]));
}

V concat(const Call& c) {
  std::u16string out(c.text);
  for (size_t i = 0; i < c.args.size(); ++i) {
    std::u16string piece;
    if (!stringArgument(c, i, &piece)) return V();
    if (out.size() + piece.size() > c.manager()->limits().stringLength) {
      APMPSetError(c.error, kAPMPErrorResourceLimit);
      return V();
    }
    out += piece;
  }
  return c.string(std::move(out), APMPTextMaker::kConcatMethod);
}

V hasOwnProperty(const Call& c) {
  if (!APMPArgumentCountEquals(c.args.size(), 1, c.error)) return V();
  std::u16string key;
  if (!stringArgument(c, 0, &key)) return V();
  if (key == u"length") return V::boolean(true);
  double n = c.args[0].doubleValueOrError(c.error);
  if (c.error->isSet()) return V();
  return V::boolean(n >= 0 && std::trunc(n) == n && n < static_cast<double>(c.text.size()));
}

// A plain-text search costs the text it scans and the needle's table (text_search.h): a long
// needle's search reads a unit of the text up to twice, at up to 2 ns a unit.
bool chargeSearch(const Call& c, const std::u16string& needle) {
  const uint64_t perUnit = needle.size() > kAPMPShortNeedle ? 2 : 1;
  return c.manager()->chargeWork(perUnit * c.text.size() + needle.size(), c.error);
}

// The search text: the first argument's string value, "undefined" when absent.
bool searchText(const Call& c, std::u16string* out) {
  if (c.args.empty()) {
    *out = u"undefined";
    return true;
  }
  return stringArgument(c, 0, out);
}

V indexOf(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 2, c.error)) return V();
  std::u16string search;
  if (!searchText(c, &search)) return V();
  double start = 0;
  if (c.args.size() > 1 && !integerArgument(c, 1, &start)) return V();
  if (!chargeSearch(c, search)) return V();
  if (search.empty()) return V::number(-1);
  size_t from = static_cast<size_t>(clampTo(start, 0, static_cast<double>(c.text.size())));
  size_t at = APMPTextSearch(search, APMPTextSearch::Direction::kForward).find(c.text, from);
  return V::number(at == std::u16string::npos ? -1 : static_cast<double>(at));
}

V lastIndexOf(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 2, c.error)) return V();
  std::u16string search;
  if (!searchText(c, &search)) return V();
  double position = INFINITY;
  if (c.args.size() > 1) {
    double n = c.args[1].doubleValueOrError(c.error);
    if (c.error->isSet()) return V();
    if (!std::isnan(n)) position = APMPToInteger(n);
  }
  if (!chargeSearch(c, search)) return V();
  if (search.empty()) return V::number(-1);
  double length = static_cast<double>(c.text.size());
  position = clampTo(position, 0, length);
  size_t end = static_cast<size_t>(std::min(position + static_cast<double>(search.size()), length));
  if (search.size() > end) return V::number(-1);
  size_t at = APMPTextSearch(search, APMPTextSearch::Direction::kBackward).findLast(c.text, end);
  return V::number(at == std::u16string::npos ? -1 : static_cast<double>(at));
}

// The first match of `pattern` in the receiver, as a range in UTF-16 units.
bool firstMatch(const Call& c, const std::u16string& pattern,
                std::optional<platform::text::TextRange>* out) {
  APMPObjectManager* manager = c.manager();
  if (!manager->chargeWork(kRegexCallWork + pattern.size(), c.error)) return false;
  // No step limit of the pattern's own: the run's work bounds each call. The call may use the
  // units the work left allows; running out of them (or a blown fuse) is running out of work.
  platform::text::RegexOptions options;
  options.step_limit = 0;
  absl::StatusOr<platform::text::Regex> regex = absl::InternalError("not compiled");
  absl::StatusOr<std::optional<platform::text::RegexMatch>> match = absl::InternalError("not run");
  int64_t unitsUsed = 0;
  {
    platform::text::RegexWorkBudget budget(
        platform::text::RegexWorkUnits{static_cast<int64_t>(
            manager->remainingWork() / APMPObjectManager::kWorkPerRegexUnit + 1)},
        manager->cpuFuse());
    regex = platform::text::Regex::compile(platform::text::fromUtf16Lossy(pattern), options);
    if (regex.ok()) match = regex->firstMatch(std::u16string_view(c.text));
    unitsUsed = budget.unitsUsed();
  }
  if (!manager->chargeWork(static_cast<uint64_t>(unitsUsed) * APMPObjectManager::kWorkPerRegexUnit,
                           c.error)) {
    return false;
  }
  if (!regex.ok()) {
    if (regex.status().code() == absl::StatusCode::kDeadlineExceeded) {
      // The compile did not fit in the work left.
      APMPSetError(c.error, kAPMPErrorResourceLimit);
    } else if (!c.error->isSet()) {
      // Does not compile, or is longer or costlier than the layer compiles.
      c.error->domain = kAPMPRegexErrorDomain;
      c.error->code = static_cast<int32_t>(regex.status().code());
      c.error->detail = std::string(regex.status().message());
    }
    return false;
  }
  if (!match.ok()) {
    // Over the work left, refused before it ran, or stopped by the fuse: a budget of the run.
    APMPSetError(c.error, kAPMPErrorResourceLimit);
    return false;
  }
  if (match->has_value()) {
    *out = (*match)->range;
  } else {
    out->reset();
  }
  return true;
}

V match(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 1, c.error)) return V();
  std::u16string pattern;
  if (!c.args.empty() && !stringArgument(c, 0, &pattern)) return V();
  APMPValueVector result = c.manager()->listStorage();
  if (pattern.empty()) {
    result.push_back(c.string(u""));
  } else {
    std::optional<platform::text::TextRange> range;
    if (!firstMatch(c, pattern, &range)) return V();
    if (!range.has_value()) return V::null();
    result.push_back(c.string(c.text.substr(range->begin, range->end - range->begin)));
  }
  if (c.error->isSet()) return V();
  return V::object(c.manager()->arrayValue(std::move(result), c.error));
}

V search(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 1, c.error)) return V();
  std::u16string pattern;
  if (!searchText(c, &pattern)) return V();
  if (pattern.empty()) return V::number(0);
  std::optional<platform::text::TextRange> range;
  if (!firstMatch(c, pattern, &range)) return V();
  return V::number(range.has_value() ? static_cast<double>(range->begin) : -1);
}

V replace(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 2, c.error)) return V();
  std::u16string pattern = u"undefined";
  std::u16string replacement = u"undefined";
  if (!c.args.empty() && !stringArgument(c, 0, &pattern)) return V();
  if (!chargeSearch(c, pattern)) return V();
  size_t at = pattern.empty()
                  ? 0
                  : APMPTextSearch(pattern, APMPTextSearch::Direction::kForward).find(c.text, 0);
  if (at == std::u16string::npos) return c.string(c.text);
  if (c.args.size() > 1) {
    if (APMPFunctionValue* function = c.args[1].asFunction()) {
      V patternValue = c.string(pattern);
      if (c.error->isSet()) return V();
      V callArgs[3] = {patternValue, V::number(static_cast<double>(at)), c.string(c.text)};
      if (c.error->isSet()) return V();
      V result = function->invokeWithArguments(callArgs, c.scope, c.error);
      if (c.error->isSet()) return V();
      replacement = c.manager()->textOf(result, c.error).str();
    } else {
      replacement = c.manager()->textOf(c.args[1], c.error).str();
    }
    if (c.error->isSet()) return V();
  }
  if (c.text.size() - pattern.size() + replacement.size() > c.manager()->limits().stringLength) {
    APMPSetError(c.error, kAPMPErrorResourceLimit);
    return V();
  }
  std::u16string out;
  out.reserve(c.text.size() - pattern.size() + replacement.size());
  out += c.text.substr(0, at);
  out += replacement;
  out += c.text.substr(at + pattern.size());
  return c.string(std::move(out));
}

V slice(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 2, c.error)) return V();
  double length = static_cast<double>(c.text.size());
  double start = 0, end = length;
  if (!c.args.empty() && !integerArgument(c, 0, &start)) return V();
  if (c.args.size() > 1 && !integerArgument(c, 1, &end)) return V();
  auto bound = [&](double x) { return std::min(x < 0 ? std::max(x + length, 0.0) : x, length); };
  start = bound(start);
  end = bound(end);
  if (end <= start) return c.string(u"");
  return c.string(c.text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

V substring(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 2, c.error)) return V();
  double length = static_cast<double>(c.text.size());
  double start = 0, end = length;
  if (!c.args.empty() && !integerArgument(c, 0, &start)) return V();
  if (c.args.size() > 1 && !integerArgument(c, 1, &end)) return V();
  start = clampTo(start, 0, length);
  end = clampTo(end, 0, length);
  if (start > end) std::swap(start, end);
  return c.string(c.text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

V split(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 2, c.error)) return V();
  APMPValueVector pieces = c.manager()->listStorage();
  if (c.text.empty() || c.args.empty()) {
    pieces.push_back(c.string(c.text));
    return V::object(c.manager()->arrayValue(std::move(pieces), c.error));
  }
  std::u16string separator;
  if (!stringArgument(c, 0, &separator)) return V();
  double limit = INFINITY;
  if (c.args.size() > 1) {
    double n = c.args[1].doubleValueOrError(c.error);
    if (c.error->isSet()) return V();
    limit = APMPToUint32(n);
  }
  if (!chargeSearch(c, separator)) return V();
  // Each piece is a new string, made under the budgets and the fuse: the loop ends at the first
  // that fails.
  auto full = [&] { return static_cast<double>(pieces.size()) >= limit || c.error->isSet(); };
  if (separator.empty()) {
    for (size_t i = 0; i < c.text.size() && !full(); ++i) {
      pieces.push_back(c.piece(c.text.substr(i, 1)));
    }
  } else {
    const APMPTextSearch finder(separator, APMPTextSearch::Direction::kForward);
    size_t from = 0;
    while (!full()) {
      size_t at = finder.find(c.text, from);
      if (at == std::u16string::npos) {
        pieces.push_back(c.piece(c.text.substr(from)));
        break;
      }
      pieces.push_back(c.piece(c.text.substr(from, at - from)));
      from = at + separator.size();
    }
  }
  if (c.error->isSet()) return V();
  return V::object(c.manager()->arrayValue(std::move(pieces), c.error));
}

V caseMapped(const Call& c, bool upper) {
  if (!APMPArgumentCountEquals(c.args.size(), 0, c.error)) return V();
  // Mapping takes about four times as long a unit as copying the result.
  if (!c.manager()->chargeWork(4 * c.text.size(), c.error)) return V();
  // Over the UTF-16 units themselves: a lone surrogate stays as it is.
  absl::StatusOr<std::u16string> mapped =
      upper ? platform::text::toUpper(c.text) : platform::text::toLower(c.text);
  if (!mapped.ok()) return c.string(c.text);
  return c.string(*std::move(mapped));
}

V toLowerCase(const Call& c) { return caseMapped(c, false); }
V toUpperCase(const Call& c) { return caseMapped(c, true); }

V toString(const Call& c) {
  if (!APMPArgumentCountEquals(c.args.size(), 0, c.error)) return V();
  return c.string(c.text);
}

V trim(const Call& c) {
  if (!APMPArgumentCountEquals(c.args.size(), 0, c.error)) return V();
  size_t begin = 0, end = c.text.size();
  while (begin < end && APMPIsWhitespaceOrNewline(c.text[begin])) ++begin;
  while (end > begin && APMPIsWhitespaceOrNewline(c.text[end - 1])) --end;
  // The units scanned away are work too; the rest is charged as the new string.
  if (!c.manager()->chargeWork(begin + (c.text.size() - end), c.error)) return V();
  return c.string(c.text.substr(begin, end - begin));
}

struct Method {
  std::u16string_view name;
  V (*handler)(const Call&);
};

constexpr Method kMethods[] = {
    {u"charAt", &charAt},
    {u"concat", &concat},
    {u"hasOwnProperty", &hasOwnProperty},
    {u"indexOf", &indexOf},
    {u"lastIndexOf", &lastIndexOf},
    {u"match", &match},
    {u"replace", &replace},
    {u"search", &search},
    {u"slice", &slice},
    {u"split", &split},
    {u"substring", &substring},
    {u"toLowerCase", &toLowerCase},
    // The locale forms use the root rules: the process has no user locale of its own.
    {u"toLocaleLowerCase", &toLowerCase},
    {u"toUpperCase", &toUpperCase},
    {u"toLocaleUpperCase", &toUpperCase},
    {u"toString", &toString},
    {u"trim", &trim},
};

}  // namespace apmp_string_commands

APMPRuntimeValue APMPEvaluateStringCommand(std::u16string_view name, std::u16string_view text,
                                           std::span<const APMPRuntimeValue> arguments,
                                           APMPScope* scope, APMPError* error) {
  using namespace apmp_string_commands;
  for (const Method& method : kMethods) {
    if (method.name != name) continue;
    Args values;
    if (!APMPEvaluateArguments(arguments, scope, &values, error)) return V();
    return method.handler(Call{text, values, scope, error});
  }
  APMPSetError(error, kAPMPErrorUnknownMethod);
  return V();
}
