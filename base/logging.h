// Small logging and invariant-check runtime for the membership cryptography.
//
// LOG(severity) writes one line to stderr; LOG(FATAL) then aborts. CHECK(condition) and the
// comparison forms CHECK_EQ, CHECK_NE, CHECK_LT, CHECK_LE, CHECK_GT, CHECK_GE stop the process when
// an invariant is broken; they are for programming errors, never for bad input, which gets a
// status. Every form accepts a streamed message:
//
//   CHECK(1 == BN_add(r, a, b));
//       // "Check failed: 1 == BN_add(r, a, b) "
//   CHECK_GE(num_bytes, 0) << "must be non-negative";
//       // "Check failed: num_bytes >= 0 (-1 vs. 0) must be non-negative"
//
// The comparison forms print both operands; a null pointer operand prints as "(null)".
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace base {

enum LogSeverity : int { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

// "INFO", "WARNING", "ERROR" or "FATAL"; values outside 0..3 print as "ERROR".
const char* LogSeverityName(int severity);

// One log line, written when the object is destroyed. A FATAL line aborts the process after it is
// written.
class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 private:
  int severity_;
  std::ostringstream stream_;
};

// The message of a failed check; aborts the process when destroyed.
class CheckFailure {
 public:
  CheckFailure(const char* file, int line, const std::string& text);
  CheckFailure(const CheckFailure&) = delete;
  CheckFailure& operator=(const CheckFailure&) = delete;
  [[noreturn]] ~CheckFailure();

  std::ostream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
};

// Turns a streamed message into void so that the check macros can be used as statements.
struct Voidify {
  void operator&(std::ostream&) {}
};

namespace internal {

template <typename T>
void PrintCheckOperand(std::ostream& os, const T& value) {
  if constexpr (std::is_null_pointer_v<T>) {
    os << "(null)";
  } else if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) {
      os << "(null)";
    } else if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
      os << value;
    } else {
      os << static_cast<const void*>(value);
    }
  } else if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>) {
    os << static_cast<int>(value);
  } else {
    os << value;
  }
}

// Null when the comparison holds, else the text "expr (a vs. b)".
template <typename A, typename B>
std::unique_ptr<std::string> MakeCheckOpString(const A& a, const B& b, const char* expr) {
  std::ostringstream os;
  os << expr << " (";
  PrintCheckOperand(os, a);
  os << " vs. ";
  PrintCheckOperand(os, b);
  os << ")";
  return std::make_unique<std::string>(os.str());
}

#define BASE_DEFINE_CHECK_OP(name, op)                                          \
  template <typename A, typename B>                                             \
  std::unique_ptr<std::string> name(const A& a, const B& b, const char* expr) { \
    if (a op b) return nullptr;                                                 \
    return MakeCheckOpString(a, b, expr);                                       \
  }
BASE_DEFINE_CHECK_OP(CheckEqImpl, ==)
BASE_DEFINE_CHECK_OP(CheckNeImpl, !=)
BASE_DEFINE_CHECK_OP(CheckLtImpl, <)
BASE_DEFINE_CHECK_OP(CheckLeImpl, <=)
BASE_DEFINE_CHECK_OP(CheckGtImpl, >)
BASE_DEFINE_CHECK_OP(CheckGeImpl, >=)
#undef BASE_DEFINE_CHECK_OP

}  // namespace internal
}  // namespace base

#define LOG(severity) ::base::LogMessage(__FILE__, __LINE__, ::base::severity).stream()
#define LOG_AT(severity_value) ::base::LogMessage(__FILE__, __LINE__, (severity_value)).stream()

#define CHECK(condition)             \
  (condition) ? static_cast<void>(0) \
              : ::base::Voidify() & ::base::CheckFailure(__FILE__, __LINE__, #condition).stream()

// A loop rather than an if, so that a following else cannot attach to it; the failure aborts, so
// the body runs at most once.
#define BASE_CHECK_OP(impl, op, a, b)                             \
  while (std::unique_ptr<std::string> base_check_failed_ =        \
             ::base::internal::impl((a), (b), #a " " #op " " #b)) \
  ::base::CheckFailure(__FILE__, __LINE__, *base_check_failed_).stream()

#define CHECK_EQ(a, b) BASE_CHECK_OP(CheckEqImpl, ==, a, b)
#define CHECK_NE(a, b) BASE_CHECK_OP(CheckNeImpl, !=, a, b)
#define CHECK_LT(a, b) BASE_CHECK_OP(CheckLtImpl, <, a, b)
#define CHECK_LE(a, b) BASE_CHECK_OP(CheckLeImpl, <=, a, b)
#define CHECK_GT(a, b) BASE_CHECK_OP(CheckGtImpl, >, a, b)
#define CHECK_GE(a, b) BASE_CHECK_OP(CheckGeImpl, >=, a, b)

#endif  // BASE_LOGGING_H_
