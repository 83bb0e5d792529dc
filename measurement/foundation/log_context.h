// The context objects that go with a monitor message (APMMonitor in monitor.h).
//
// A message may carry any number of contexts: the name that failed a check, a count, an error, a
// caught exception. The console shows each one's description; the sampled health-monitoring data
// keeps only a privacy-reduced encoding of it (a string becomes "-", a number its decade range), so
// that no user text leaves the device through monitoring.
#ifndef MEASUREMENT_FOUNDATION_LOG_CONTEXT_H_
#define MEASUREMENT_FOUNDATION_LOG_CONTEXT_H_

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

// A caught exception as a log context: its name, its reason and, when known, the call stack lines
// (one symbol per line, in the platform's "index image address symbol + offset" form).
struct APMException {
  std::string name;
  std::string reason;
  std::vector<std::string> callStackSymbols;

  // The exception being handled (call inside a catch block): a std::exception gives its type name
  // and what(); anything else gives "unknown exception".
  static APMException fromCurrentException();
  static APMException fromException(const std::exception& e);
};

class APMLogContext {
 public:
  enum class Kind { kNull, kString, kInteger, kDouble, kError, kException, kObject };

  // The null object (shown as "(nil)", encoded as "").
  APMLogContext() = default;
  APMLogContext(std::nullptr_t) {}      // NOLINT(google-explicit-constructor)
  APMLogContext(std::string_view text)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kString), text_(text) {}
  APMLogContext(const std::string& text)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kString), text_(text) {}
  APMLogContext(const char* text)  // NOLINT(google-explicit-constructor)
      : kind_(text ? Kind::kString : Kind::kNull), text_(text ? text : "") {}
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  APMLogContext(T value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kInteger), integer_(saturate(value)) {}
  APMLogContext(double value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kDouble), double_(value) {}
  APMLogContext(float value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kDouble), double_(value) {}
  APMLogContext(APMException exception)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kException), exception_(std::move(exception)) {}
  APMLogContext(platform::Error error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kError), error_(std::move(error)) {}

  // A platform value as a context: a string, a number (a bool counts as 0 or 1), null, or any other
  // kind as an object named by its type.
  static APMLogContext fromValue(const platform::Value& value);

  // Any other object: its class name and its description. Encoded as "?".
  static APMLogContext object(std::string_view className, std::string_view description);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  const std::string& text() const { return text_; }  // string
  int64_t integerValue() const { return integer_; }  // integer
  double doubleValue() const { return double_; }     // double
  const APMException& exception() const { return exception_; }
  const platform::Error& error() const { return error_; }      // error
  const std::string& className() const { return className_; }  // object

  // The text the console shows for this context.
  std::string description() const;

 private:
  template <typename T>
  static int64_t saturate(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      return value > static_cast<T>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
    } else {
      return static_cast<int64_t>(value);
    }
  }

  Kind kind_ = Kind::kNull;
  std::string text_;  // string text, or an object's description
  int64_t integer_ = 0;
  double double_ = 0;
  APMException exception_;
  platform::Error error_;
  std::string className_;
};

// The shortest text that reads back as the same double ("2.5", "1e+21", "nan").
std::string APMDoubleDescription(double value);

// `text` with its control characters written out (\n, \r, \t, other C0 characters and DEL as
// \xHH), so that text from outside (a link's parameters, a server's reply) cannot break or forge
// a log line.
std::string APMEscapedLogText(std::string_view text);

#endif  // MEASUREMENT_FOUNDATION_LOG_CONTEXT_H_
