/*
 * Implements Value's accessors, its number conversions, deep equality, the type names and the
 * readable text form that description() builds. Accessors read the variant directly. Data, arrays
 * and dictionaries sit behind shared pointers, so the pointer accessors return the shared object,
 * and equality compares those pointers before it compares contents. description() walks the value
 * recursively through appendDescription, which hands strings to appendQuoted, doubles to
 * appendDouble and dates to appendDate, all writing into one output string.
 */
#include "platform/foundation/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace platform {
namespace {

// Wraps s in double quotes. Quote, backslash, newline, carriage return and tab get backslash
// escapes, and any other control byte or DEL becomes \xNN, so byte 0x01 prints as \x01. Bytes 0x80
// and above pass through, so UTF-8 text stays readable.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Iterating as unsigned char keeps bytes at or above 0x80 from being negative when compared with
  // 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
        if (c < 0x20 || c == 0x7f) {
          absl::StrAppendFormat(&out, "\\x%02x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Writes the shortest text that std::to_chars gives for a round trip, with NaN and the two
// infinities spelled as fixed words.
void appendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  // For example, 2.0 comes out of to_chars as "2" and gets ".0" appended below, while 0.5 and
  // 1e+300 keep their form.
  out += text;
  // Keep doubles recognisable next to integers.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Prints the date as UTC in ISO 8601 form with an optional microsecond fraction. When gmtime_r
// cannot convert the seconds, it prints the raw microsecond count instead.
void appendDate(std::string& out, Date date) {
  const int64_t micros = date.time_since_epoch().count();
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  // Division truncates toward zero, so a negative remainder is moved into the previous second. For
  // -1,500,000 us, seconds -1 and fraction -500,000 become seconds -2 and fraction 500,000, which
  // prints as 1969-12-31T23:59:58.500000Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) {
    absl::StrAppend(&out, "date(", micros, "us)");
    return;
  }
  absl::StrAppendFormat(&out, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Whole seconds print with no fraction; otherwise all six digits are kept, so 5 us prints as
  // .000005.
  if (fraction != 0) absl::StrAppendFormat(&out, ".%06d", static_cast<int>(fraction));
  out += "Z";
}

// Appends v's readable form to out. Arrays and dictionaries recurse into their elements, and
// dictionary entries come out in the map's sorted key order.
void appendDescription(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      out += "null";
      return;
    case Value::Type::kBool:
      out += *v.asBool() ? "true" : "false";
      return;
    case Value::Type::kInt:
      absl::StrAppend(&out, *v.asInt());
      return;
    case Value::Type::kDouble:
      appendDouble(out, *v.asDouble());
      return;
    case Value::Type::kString:
      appendQuoted(out, *v.asString());
      return;
    case Value::Type::kData:
      out += "<";
      // Each byte becomes two lowercase hex digits, so bytes 0x00 0xff print as <00ff>.
      for (uint8_t b : *v.asData()) absl::StrAppendFormat(&out, "%02x", b);
      out += ">";
      return;
    case Value::Type::kDate:
      appendDate(out, *v.asDate());
      return;
    case Value::Type::kArray: {
      out += "[";
      bool first = true;
      for (const Value& element : *v.asArray()) {
        if (!first) out += ", ";
        first = false;
        appendDescription(out, element);
      }
      out += "]";
      return;
    }
    case Value::Type::kDictionary: {
      out += "{";
      bool first = true;
      for (const auto& [key, element] : *v.asDictionary()) {
        if (!first) out += ", ";
        first = false;
        appendQuoted(out, key);
        out += ": ";
        appendDescription(out, element);
      }
      out += "}";
      return;
    }
  }
}

}  // namespace

// Copies the view's bytes into a new Data vector; the text may hold zero bytes or bytes that are
// not UTF-8.
Value Value::data(std::string_view bytes) {
  return Value(Data(reinterpret_cast<const uint8_t*>(bytes.data()),
                    reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()));
}

std::optional<bool> Value::asBool() const {
  if (const bool* b = std::get_if<bool>(&storage_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> Value::asInt() const {
  if (const int64_t* i = std::get_if<int64_t>(&storage_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::asDouble() const {
  if (const double* d = std::get_if<double>(&storage_)) return *d;
  return std::nullopt;
}

std::optional<Date> Value::asDate() const {
  if (const Date* d = std::get_if<Date>(&storage_)) return *d;
  return std::nullopt;
}

const std::string* Value::asString() const { return std::get_if<std::string>(&storage_); }

const Value::Data* Value::asData() const {
  // The returned pointer refers to the shared storage and stays valid while this Value keeps
  // holding it.
  const auto* p = std::get_if<std::shared_ptr<const Data>>(&storage_);
  return p ? p->get() : nullptr;
}

const Value::Array* Value::asArray() const {
  const auto* p = std::get_if<std::shared_ptr<const Array>>(&storage_);
  return p ? p->get() : nullptr;
}

const Value::Dictionary* Value::asDictionary() const {
  const auto* p = std::get_if<std::shared_ptr<const Dictionary>>(&storage_);
  return p ? p->get() : nullptr;
}

std::optional<bool> Value::toBool() const {
  switch (type()) {
    case Type::kBool:
      return *asBool();
    case Type::kInt:
      return *asInt() != 0;
    case Type::kDouble:
      return *asDouble() != 0.0;
    default:
      return std::nullopt;
  }
}

// Bools give 0 or 1. Doubles truncate toward zero, so -2.7 gives -2. NaN gives 0, and out-of-range
// values saturate, so 1e19 gives the int64 maximum.
std::optional<int64_t> Value::toInt64() const {
  switch (type()) {
    case Type::kBool:
      return *asBool() ? 1 : 0;
    case Type::kInt:
      return *asInt();
    case Type::kDouble: {
      const double d = *asDouble();
      if (std::isnan(d)) return 0;
      // 2^63 is exactly representable; anything at or above it does not fit.
      if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      // -2^63 is exactly the int64 minimum, so returning min for it is exact, and anything lower
      // is clamped.
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      // Here d lies strictly between -2^63 and 2^63, so the cast cannot overflow.
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> Value::toDouble() const {
  switch (type()) {
    case Type::kBool:
      return *asBool() ? 1.0 : 0.0;
    case Type::kInt:
      return static_cast<double>(*asInt());
    case Type::kDouble:
      return *asDouble();
    default:
      return std::nullopt;
  }
}

// The dictionary's transparent comparator lets the string_view key be looked up without building a
// std::string.
const Value* Value::find(std::string_view key) const {
  const Dictionary* d = asDictionary();
  if (d == nullptr) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

size_t Value::size() const {
  if (const Array* a = asArray()) return a->size();
  if (const Dictionary* d = asDictionary()) return d->size();
  return 0;
}

std::string Value::description() const {
  std::string out;
  appendDescription(out, *this);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return *a.asBool() == *b.asBool();
    case Value::Type::kInt:
      return *a.asInt() == *b.asInt();
    case Value::Type::kDouble: {
      const double x = *a.asDouble(), y = *b.asDouble();
      // Unlike plain double comparison, NaN equals NaN here, and 0.0 equals -0.0. This matches
      // canonicalDoubleBits, so equal values hash alike.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Value::Type::kString:
      return *a.asString() == *b.asString();
    case Value::Type::kData:
      // Comparing the shared pointers first lets two copies of the same value match without
      // walking their contents.
      return a.asData() == b.asData() || *a.asData() == *b.asData();
    case Value::Type::kDate:
      return *a.asDate() == *b.asDate();
    case Value::Type::kArray:
      return a.asArray() == b.asArray() || *a.asArray() == *b.asArray();
    case Value::Type::kDictionary:
      return a.asDictionary() == b.asDictionary() || *a.asDictionary() == *b.asDictionary();
  }
  return false;
}

// Maps every NaN to one quiet-NaN bit pattern and negative zero to positive zero. As a result, all
// doubles that operator== treats as equal give the same bits for hashing.
uint64_t Value::canonicalDoubleBits(double d) {
  if (std::isnan(d)) return 0x7ff8000000000000ULL;
  // -0.0 == 0.0 is true, so this assignment replaces negative zero with positive zero's bit
  // pattern.
  if (d == 0.0) d = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Returns string literals, so the views stay valid for the whole program.
std::string_view valueTypeName(Value::Type type) {
  switch (type) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kInt:
      return "integer";
    case Value::Type::kDouble:
      return "double";
    case Value::Type::kString:
      return "string";
    case Value::Type::kData:
      return "data";
    case Value::Type::kDate:
      return "date";
    case Value::Type::kArray:
      return "array";
    case Value::Type::kDictionary:
      return "dictionary";
  }
  // Reached only for a Type value outside the enumerators, such as one cast from an out-of-range
  // integer.
  return "unknown";
}

}  // namespace platform
