/*
 * Out-of-line helpers for down_cast: a readable type name and the fatal report of a failed cast.
 */
#include "base/casts.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace base {

std::string Demangle(const char* mangled_name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled_name, nullptr, nullptr, &status), std::free);
  // Any demangling failure falls back to the mangled text. The unique_ptr frees the buffer that
  // __cxa_demangle allocated.
  if (status != 0 || demangled == nullptr) return mangled_name;
  return demangled.get();
}

void DownCastFailed(const char* function, const std::type_info& actual) {
  LOG(FATAL) << absl::StrFormat("%s: down_cast failed (actual type = %s)", function,
                                Demangle(actual.name()));
  std::abort();  // Not reached: a FATAL line aborts.
}

}  // namespace base
