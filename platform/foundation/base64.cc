/*
 * Checks the text itself, then hands only the unpadded body to Abseil's web-safe decoder.
 */
#include "platform/foundation/base64.h"

#include "absl/strings/escaping.h"

namespace platform {

bool decodeURLSafeBase64(std::string_view text, std::string* out) {
  out->clear();
  size_t end = text.size();
  size_t padding = 0;
  // At most two '=' are stripped; a third stays in the body and fails the alphabet check.
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  if (padding > 0 && text.size() % 4 != 0) return false;
  const std::string_view body = text.substr(0, end);
  // A remainder of 1 holds no whole byte; remainders of 2 and 3 characters give 1 and 2 bytes.
  if (body.size() % 4 == 1) return false;
  for (char c : body) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  if (!absl::WebSafeBase64Unescape(absl::string_view(body.data(), body.size()), out)) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace platform
