/*
 * Builds log contexts from exceptions and platform values, and renders each kind as console text.
 * Exception names come from the demangled type name. Doubles render through a shortest round-trip
 * conversion, with nan and the infinities spelled out.
 */
#include "measurement/foundation/log_context.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/utilities/logging.h"

namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, freed here through std::free; on any failure the
  // mangled name is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return (status == 0 && out) ? std::string(out.get()) : std::string(name);
}

}  // namespace

APMException APMException::fromException(const std::exception& e) {
  return APMException{demangle(typeid(e).name()), e.what(), {}};
}

APMException APMException::fromCurrentException() {
  try {
    // Rethrows the exception being handled so it can be sorted by type; with none active, the
    // rethrow calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return fromException(e);
  } catch (...) {
    return APMException{"unknown exception", "", {}};
  }
}

APMLogContext APMLogContext::object(std::string_view className, std::string_view description) {
  APMLogContext context;
  context.kind_ = Kind::kObject;
  context.className_ = std::string(className);
  context.text_ = std::string(description);
  return context;
}

APMLogContext APMLogContext::fromValue(const platform::Value& value) {
  switch (value.type()) {
    case platform::Value::Type::kNull:
      return APMLogContext();
    case platform::Value::Type::kBool:
      return APMLogContext(*value.asBool() ? 1 : 0);
    case platform::Value::Type::kInt:
      return APMLogContext(*value.asInt());
    case platform::Value::Type::kDouble:
      return APMLogContext(*value.asDouble());
    case platform::Value::Type::kString:
      return APMLogContext(*value.asString());
    default:
      return object(platform::valueTypeName(value.type()), value.description());
  }
}

std::string APMLogContext::description() const {
  switch (kind_) {
    case Kind::kNull:
      return "(nil)";
    case Kind::kString:
      return text_;
    case Kind::kInteger:
      return std::to_string(integer_);
    case Kind::kDouble:
      return APMDoubleDescription(double_);
    case Kind::kError:
      return error_.description();
    case Kind::kException:
      return exception_.reason;
    case Kind::kObject:
      // An object without a description shows its class name, as "<Name>".
      if (text_.empty()) return "<" + className_ + ">";
      return text_;
  }
  return "";
}

std::string APMEscapedLogText(std::string_view text) {
  std::string out;
  // The escaped text is at least as long as the input, so its size is reserved up front.
  out.reserve(text.size());
  DOZAppendEscapedLogText(out, text);
  return out;
}

std::string APMDoubleDescription(double value) {
  if (std::isnan(value)) return "nan";
  // Handled before to_chars so the spelling is fixed here: any NaN, signed or not, gives "nan".
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars writes the shortest form that reads back exactly; 64 bytes is
  // far more than any double needs.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "?";
  return std::string(buffer, end);
}
