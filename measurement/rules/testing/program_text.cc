/*
 * Turns a small parenthesised text into runtime entity messages, runs that text in a runtime and
 * renders the resulting value as a short string for test tables. Reader keeps one text view and
 * one read position, and every parse step moves that position forward. form calls itself for each
 * nested statement. ParseProgram and ParseEntities drive form over the top-level forms. RunProgram
 * parses, resets the runtime's instruction count, executes, and reports either the error domain
 * and code or the value through Show.
 */
#include "measurement/rules/testing/program_text.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "message_runtime/message_accessors.h"
#include "platform/text/unicode.h"

namespace rules_testing {
namespace {

// Each statement's arguments are handed to it rather than copied: a copy at every level made
// reading a program nested N deep N times the work (a program 90 deep took two thirds of its row).
class Reader {
 public:
  // Only a view is kept, so the text must outlive the Reader, and every entity is built from text
  // read through pos_.
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() {
    // Skipping spaces and ';' comments first means trailing blank or comment-only text counts as
    // the end and never becomes an empty form.
    skipSpace();
    return pos_ >= text_.size();
  }

  // One form: a literal or a parenthesised statement. `activity` receives a top-level activity.
  absl::StatusOr<APMPBRuntimeEntity> form(APMPBOgtActivity* activity, bool* isActivity) {
    // Nested calls pass null for both pointers, so an @activity below the top level hits the error
    // below. isActivity is only ever set to true, so the caller must start it at false.
    skipSpace();
    if (pos_ >= text_.size()) return error("unexpected end");
    char c = text_[pos_];
    if (c == '"') {
      auto s = quoted();
      if (!s.ok()) return s.status();
      return stringEntity(*s);
    }
    if (c == ')') return error("unexpected )");
    if (c != '(') return atom();
    ++pos_;
    skipSpace();
    std::string name;
    // A quoted name may hold spaces or parentheses that a bare token would stop at.
    if (pos_ < text_.size() && text_[pos_] == '"') {
      auto s = quoted();
      if (!s.ok()) return s.status();
      name = *s;
    } else {
      name = token();
    }
    // "()" and "( )" reach here because token returns nothing at a ')'.
    if (name.empty()) return error("statement without a name");
    if (name == "@activity") {
      if (activity == nullptr) return error("@activity only at top level");
      *isActivity = true;
      skipSpace();
      auto s = quoted();
      if (!s.ok()) return s.status();
      // The activity's name must be a quoted string, and every later form up to the ')' becomes
      // one of its rules.
      APMPBMessageSetString(*activity, APMPBOgtActivity::kName, *s);
      std::vector<APMPBRuntimeEntity> rules;
      while (true) {
        skipSpace();
        if (pos_ >= text_.size()) return error("missing )");
        if (text_[pos_] == ')') break;
        auto rule = form(nullptr, nullptr);
        if (!rule.ok()) return rule.status();
        rules.push_back(*std::move(rule));
      }
      // Consumes the ')' that ended the loop, so the next read starts after this statement.
      ++pos_;
      APMPBMessageSetArray(*activity, APMPBOgtActivity::kData, std::move(rules));
      // The returned entity is a placeholder; ParseProgram sees isActivity and keeps the filled
      // activity instead.
      return APMPBRuntimeEntity();
    }
    std::vector<APMPBRuntimeEntity> arguments;
    while (true) {
      skipSpace();
      if (pos_ >= text_.size()) return error("missing )");
      if (text_[pos_] == ')') break;
      auto argument = form(nullptr, nullptr);
      if (!argument.ok()) return argument.status();
      arguments.push_back(*std::move(argument));
    }
    // Consumes the closing ')'. For "(f 1 2)" the entity gets the name f and the two number
    // entities as its value array.
    ++pos_;
    APMPBRuntimeEntity entity;
    APMPBMessageSetInt32(entity, APMPBRuntimeEntity::kType, 4);
    APMPBMessageSetString(entity, APMPBRuntimeEntity::kFunctionName, name);
    APMPBMessageSetArray(entity, APMPBRuntimeEntity::kValue, std::move(arguments));
    return entity;
  }

 private:
  absl::Status error(std::string_view what) const {
    return absl::InvalidArgumentError(
        absl::StrCat("program text: ", std::string(what), " at ", pos_));
  }

  void skipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // A comment stops before its '\n', and the next pass of the loop consumes that newline as
      // whitespace.
      if (c == ';') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  std::string token() {
    size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // The token does not stop at '"', so a"b reads as one token, and it is empty when the
      // position already sits on a delimiter.
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '(' || c == ')' || c == ';') {
        break;
      }
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  absl::StatusOr<std::string> quoted() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return error("expected a string");
    ++pos_;
    std::string out;
    // \u escapes gather here as UTF-16 units, so a pair of them makes one character.
    std::u16string units;
    // Turns the pending UTF-16 units into UTF-8 without failing. A lone surrogate is converted on
    // its own once any other character or escape follows it.
    auto flush = [&] {
      out += platform::text::fromUtf16Lossy(units);
      units.clear();
    };
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        flush();
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return error("bad escape");
      char e = text_[pos_++];
      if (e != 'u') flush();
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          // Exactly four characters are taken as hex; strtoul reads only as far as they parse.
          if (pos_ + 4 > text_.size()) return error("bad \\u");
          units.push_back(static_cast<char16_t>(
              std::strtoul(std::string(text_.substr(pos_, 4)).c_str(), nullptr, 16)));
          pos_ += 4;
          break;
        }
        default:
          out.push_back(e);
      }
    }
    flush();
    // The loop also stops at the end of the text, so reaching here without a closing quote is an
    // error.
    if (pos_ >= text_.size()) return error("unterminated string");
    ++pos_;
    return out;
  }

  static APMPBRuntimeEntity stringEntity(const std::string& s) {
    APMPBRuntimeEntity entity;
    APMPBMessageSetInt32(entity, APMPBRuntimeEntity::kType, 1);
    APMPBMessageSetString(entity, APMPBRuntimeEntity::kStringValue, s);
    return entity;
  }

  absl::StatusOr<APMPBRuntimeEntity> atom() {
    std::string t = token();
    APMPBRuntimeEntity entity;
    if (t == "true" || t == "false") {
      APMPBMessageSetInt32(entity, APMPBRuntimeEntity::kType, 3);
      APMPBMessageSetBool(entity, APMPBRuntimeEntity::kBooleanValue, t == "true");
      return entity;
    }
    double value;
    if (t == "NaN") {
      value = NAN;
    } else if (t == "Infinity") {
      value = INFINITY;
    } else if (t == "-Infinity") {
      value = -INFINITY;
    } else {
      char* end = nullptr;
      // The whole token must parse: "1e21" passes, while "12abc" leaves end at 'a' and is refused.
      // strtod also accepts forms such as 0x10 and inf.
      value = std::strtod(t.c_str(), &end);
      if (t.empty() || end != t.c_str() + t.size()) return error("bad atom " + t);
    }
    APMPBMessageSetInt32(entity, APMPBRuntimeEntity::kType, 2);
    APMPBMessageSetDouble(entity, APMPBRuntimeEntity::kNumberValue, value);
    return entity;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

absl::StatusOr<APMPBProgram> ParseProgram(std::string_view text) {
  Reader reader(text);
  std::vector<APMPBRuntimeEntity> statements;
  std::vector<APMPBOgtActivity> activities;
  // Each top-level form gets a fresh activity message and flag, so one activity's fields never
  // carry into the next form.
  while (!reader.atEnd()) {
    APMPBOgtActivity activity;
    bool isActivity = false;
    auto entity = reader.form(&activity, &isActivity);
    if (!entity.ok()) return entity.status();
    if (isActivity) {
      activities.push_back(std::move(activity));
    } else {
      statements.push_back(*std::move(entity));
    }
  }
  APMPBProgram program;
  APMPBMessageSetArray(program, APMPBProgram::kInstructions, std::move(statements));
  // The activities field is set only when at least one activity was read; otherwise the program
  // carries instructions alone.
  if (!activities.empty()) {
    APMPBOgtActivities list;
    APMPBMessageSetArray(list, APMPBOgtActivities::kActivities, std::move(activities));
    APMPBMessageSetMessage(program, APMPBProgram::kActivities, list);
  }
  return program;
}

absl::StatusOr<std::vector<APMPBRuntimeEntity>> ParseEntities(std::string_view text) {
  Reader reader(text);
  std::vector<APMPBRuntimeEntity> statements;
  while (!reader.atEnd()) {
    // Passing null makes any @activity in this text an error.
    auto entity = reader.form(nullptr, nullptr);
    if (!entity.ok()) return entity.status();
    statements.push_back(*std::move(entity));
  }
  return statements;
}

}  // namespace rules_testing

namespace rules_testing {

std::string Show(const APMPRuntimeValue& value) {
  using Kind = APMPRuntimeValue::Kind;
  switch (value.kind()) {
    case Kind::kUndefined:
      return "undefined";
    case Kind::kNull:
      return "null";
    case Kind::kHole:
      return "<hole>";
    case Kind::kBoolean:
      return value.booleanPayload() ? "true" : "false";
    case Kind::kNumber:
      return APMPUtf8(APMPNumberToString(value.numberPayload()));
    case Kind::kString:
      return "\"" + APMPUtf8(value.stringPayload()) + "\"";
    case Kind::kArray: {
      std::string out = "[";
      const APMPArrayValue* array = value.asArray();
      for (size_t i = 0; i < array->count(); ++i) {
        if (i > 0) out += ",";
        // Nested arrays could hold themselves; one level is enough for a test's message.
        const APMPRuntimeValue& element = array->elementAt(i);
        out += element.isArray() && element.asArray() == array ? "<self>" : Show(element);
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      bool first = true;
      for (const APMPRuntimeValue& name : value.asMap()->allPropertyNames()) {
        if (!first) out += ",";
        first = false;
        // Each property is looked up again by its name, in the order allPropertyNames returns
        // them.
        APMPRuntimeValue v = value.asMap()->valueForProperty(name.stringPayload());
        out += APMPUtf8(name.stringPayload()) + ":" +
               (v.isMap() && v.asMap() == value.asMap() ? "<self>" : Show(v));
      }
      return out + "}";
    }
    case Kind::kFunction:
      return "function " + APMPUtf8(value.asFunction()->functionName());
    case Kind::kStatement:
      return "statement " + APMPUtf8(value.statementPayload()->name());
    case Kind::kControl:
      if (value.isBreak()) return "break";
      if (value.isContinue()) return "continue";
      // A control value that is neither break nor continue is shown as a return together with its
      // data, e.g. "return 5".
      return "return " + Show(value.controlData());
  }
  // Reached only for a kind value outside the cases above.
  return "?";
}

std::string RunProgram(APMPRuntime& runtime, std::string_view text) {
  absl::StatusOr<std::vector<APMPBRuntimeEntity>> entities = ParseEntities(text);
  // A parse failure comes back as text starting with "unparsed: " rather than as a status.
  if (!entities.ok()) return "unparsed: " + std::string(entities.status().message());
  // Resetting first gives each run the full instruction budget, even in a runtime reused across
  // calls.
  runtime.resetInstructionCount();
  APMPError error;
  APMPRuntimeValue value = runtime.executeStatements(*entities, &error);
  if (error) {
    // The regex domain gets "regex " and the editing domain "editing "; any other domain shows the
    // bare code, e.g. "error 7".
    std::string prefix = error.domain == kAPMPEventEditingErrorDomain ? "editing " : "";
    if (error.domain == kAPMPRegexErrorDomain) prefix = "regex ";
    return "error " + prefix + std::to_string(error.code);
  }
  return Show(value);
}

std::string RunProgram(std::string_view text) {
  // A fresh runtime each call, so no global names survive from earlier texts.
  APMPRuntime runtime;
  return RunProgram(runtime, text);
}

}  // namespace rules_testing
