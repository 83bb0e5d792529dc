// Debian's Abseil has its own string_view type, distinct from std::string_view. Our interfaces take
// std::string_view; this converts at the boundary where Abseil's string functions are called.
#ifndef PLATFORM_FOUNDATION_ABSL_VIEW_H_
#define PLATFORM_FOUNDATION_ABSL_VIEW_H_

#include <string_view>

#include "absl/strings/string_view.h"

namespace platform {

inline absl::string_view toAbsl(std::string_view s) {
  return absl::string_view(s.data(), s.size());
}
inline std::string_view fromAbsl(absl::string_view s) {
  return std::string_view(s.data(), s.size());
}

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_ABSL_VIEW_H_
