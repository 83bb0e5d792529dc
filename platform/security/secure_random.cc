#include "platform/security/secure_random.h"

#include <sodium.h>

namespace platform::security {

absl::Status ensureSodium() {
  // sodium_init is itself safe to call from several threads and more than once.
  static const int result = sodium_init();
  if (result < 0) return absl::InternalError("the random generator could not be initialised");
  return absl::OkStatus();
}

absl::Status secureRandomBytes(void* out, size_t count) {
  if (absl::Status s = ensureSodium(); !s.ok()) return s;
  if (count > 0) randombytes_buf(out, count);
  return absl::OkStatus();
}

absl::StatusOr<std::string> secureRandomData(size_t count) {
  std::string out(count, '\0');
  if (absl::Status s = secureRandomBytes(out.data(), count); !s.ok()) return s;
  return out;
}

}  // namespace platform::security
