/*
 * Makes the per-run access token and checks each request's Host and Origin against the loopback
 * names and the server's port. generate encodes 32 random bytes and wipes them; matches compares
 * in constant time; hostAllowed leaves the port text to portMatches.
 */
#include "web/access.h"

#include <sodium.h>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "platform/security/secure_random.h"

namespace web {

namespace {

// Only one to five digits with no leading zero pass, so "08123", "+8123" and "8123 " are refused;
// the largest, 99999, fits uint32_t before it is compared with the 16-bit port.
bool portMatches(std::string_view text, uint16_t port) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  uint32_t value = 0;
  if (!absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &value)) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return value == port;
}

}  // namespace

absl::StatusOr<AccessToken> AccessToken::generate() {
  absl::StatusOr<std::string> bytes = platform::security::secureRandomData(32);
  if (!bytes.ok()) return bytes.status();
  // 32 bytes encode to 43 characters, so 64 leaves room for them and the terminating NUL.
  char encoded[64];
  sodium_bin2base64(encoded, sizeof encoded, reinterpret_cast<const unsigned char*>(bytes->data()),
                    bytes->size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes->data(), bytes->size());
  return AccessToken(encoded);
}

bool AccessToken::matches(std::string_view candidate) const {
  // The length is public (always 43); only the content must not leak through timing.
  if (value_.empty() || candidate.size() != value_.size()) return false;
  return sodium_memcmp(value_.data(), candidate.data(), value_.size()) == 0;
}

bool hostAllowed(std::string_view host, uint16_t port) {
  size_t colon = host.rfind(':');
  // The last colon splits off the port, so "[::1]:8123" leaves the name "[::1]", which is refused,
  // as is a Host with no port at all.
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon);
  if (!portMatches(host.substr(colon + 1), port)) return false;
  return name == "127.0.0.1" ||
         absl::EqualsIgnoreCase(absl::string_view(name.data(), name.size()), "localhost");
}

bool originAllowed(std::string_view origin, uint16_t port) {
  return origin == absl::StrCat("http://127.0.0.1:", port) ||
         origin == absl::StrCat("http://localhost:", port);
}

}  // namespace web
