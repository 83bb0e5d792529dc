// Random bytes for secrets (salts, tokens, keys), from the operating system's generator through
// libsodium. Real implementation. Thread-safe.
#ifndef PLATFORM_SECURITY_SECURE_RANDOM_H_
#define PLATFORM_SECURITY_SECURE_RANDOM_H_

#include <cstddef>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform::security {

// Makes libsodium ready for use (once per process; later calls are cheap). Every user of libsodium
// in the system calls this first; an error means no secret may be made in this process.
absl::Status ensureSodium();

// Fills `out` with `count` random bytes.
absl::Status secureRandomBytes(void* out, size_t count);

// `count` random bytes as a string.
absl::StatusOr<std::string> secureRandomData(size_t count);

}  // namespace platform::security

#endif  // PLATFORM_SECURITY_SECURE_RANDOM_H_
