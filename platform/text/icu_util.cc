#include "platform/text/icu_util.h"

#include "absl/strings/str_cat.h"

namespace platform::text {

absl::Status checkIcuLength(size_t length) {
  if (length <= kMaxIcuLength) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("text of ", length, " bytes is too long"));
}

absl::Status icuError(std::string_view what, UErrorCode status) {
  const std::string message =
      absl::StrCat(absl::string_view(what.data(), what.size()), ": ", u_errorName(status));
  switch (status) {
    case U_REGEX_TIME_OUT:
      return absl::DeadlineExceededError(message);
    case U_REGEX_STACK_OVERFLOW:
    case U_MEMORY_ALLOCATION_ERROR:
    case U_BUFFER_OVERFLOW_ERROR:
      return absl::ResourceExhaustedError(message);
    case U_ILLEGAL_ARGUMENT_ERROR:
    case U_INVALID_CHAR_FOUND:
    case U_ILLEGAL_CHAR_FOUND:
      return absl::InvalidArgumentError(message);
    default:
      break;
  }
  if ((status >= U_REGEX_ERROR_START && status < U_REGEX_ERROR_LIMIT) ||
      (status >= U_PARSE_ERROR_START && status < U_PARSE_ERROR_LIMIT)) {
    return absl::InvalidArgumentError(message);
  }
  return absl::InternalError(message);
}

}  // namespace platform::text
