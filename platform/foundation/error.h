// The error object of the system's Objective-C-style layers: a domain naming who made the error, an
// integer code meaningful within that domain, and a dictionary of further information. The
// human-readable text lives in the user info under kErrorDescriptionKey.
//
// Lower C++ layers report absl::Status instead; an Error is what crosses the layers that were
// designed around error out-parameters.
#ifndef PLATFORM_FOUNDATION_ERROR_H_
#define PLATFORM_FOUNDATION_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace platform {

// The user-info key of an error's description.
inline constexpr std::string_view kErrorDescriptionKey = "NSLocalizedDescription";

class Error {
 public:
  Error() = default;
  Error(std::string domain, int64_t code, Value::Dictionary userInfo = {});

  // An error whose user info holds only `description` (nothing when it is empty).
  static Error withDescription(std::string domain, int64_t code, std::string_view description);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const Value::Dictionary& userInfo() const { return userInfo_; }

  // The description from the user info when it holds a non-empty string; otherwise a generic
  // sentence naming the domain and the code.
  std::string localizedDescription() const;

  // "Error Domain=<domain> Code=<code> UserInfo={...}", for logs and test failures.
  std::string description() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && a.domain_ == b.domain_ && a.userInfo_ == b.userInfo_;
  }
  friend bool operator!=(const Error& a, const Error& b) { return !(a == b); }

 private:
  std::string domain_;
  int64_t code_ = 0;
  Value::Dictionary userInfo_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_ERROR_H_
