// Base64 decoding for text that comes from outside: the one decoder of the tree.
#ifndef PLATFORM_FOUNDATION_BASE64_H_
#define PLATFORM_FOUNDATION_BASE64_H_

#include <string>
#include <string_view>

namespace platform {

// The bytes of URL-safe Base64 text (RFC 4648 section 5: A-Z a-z 0-9 - _), with or without '='
// padding. Anything else (whitespace, the standard alphabet's + and /, padding in the middle or
// of the wrong length, a length no encoding has) gives false and leaves `out` empty.
bool decodeURLSafeBase64(std::string_view text, std::string* out);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_BASE64_H_
