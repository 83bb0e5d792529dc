/*
 * Formats, then clears, this thread's BoringSSL error queue for status messages.
 */
#include "privacy/blinders/openssl_error.h"

#include <openssl/err.h>

namespace blinders {

std::string OpenSSLErrorString() {
  char buffer[256];
  ERR_error_string_n(ERR_get_error(), buffer, sizeof(buffer));
  ERR_clear_error();
  return buffer;
}

}  // namespace blinders
