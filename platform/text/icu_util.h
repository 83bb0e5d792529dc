// Small helpers shared by the ICU wrappers of this folder (not for use outside platform/text).
#ifndef PLATFORM_TEXT_ICU_UTIL_H_
#define PLATFORM_TEXT_ICU_UTIL_H_

#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "absl/status/status.h"

namespace platform::text {

// ICU takes lengths as int32_t.
inline constexpr size_t kMaxIcuLength = static_cast<size_t>(std::numeric_limits<int32_t>::max());

absl::Status checkIcuLength(size_t length);

// Runs once per process before the helpers of this folder first use ICU: one pass through each of
// them. ICU fills its shared caches lazily behind atomics; Debian's ICU is built without the
// thread sanitizer, which therefore sees no ordering between the thread that filled a cache and
// the threads that read it later. Filling them inside std::call_once gives every later caller that
// ordering. Cheap after the first call.
void ensureIcuReady();

// An error status for a failed ICU call: "<what>: <ICU error name>".
absl::Status icuError(std::string_view what, UErrorCode status);

}  // namespace platform::text

#endif  // PLATFORM_TEXT_ICU_UTIL_H_
