#include "web/access.h"

#include <sodium.h>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "platform/security/secure_random.h"

namespace web {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool portMatches(std::string_view text, uint16_t port) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  uint32_t value = 0;
  if (!absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &value)) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return value == port;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

absl::StatusOr<AccessToken> AccessToken::generate() {
  absl::StatusOr<std::string> bytes = platform::security::secureRandomData(32);
  if (!bytes.ok()) return bytes.status();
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

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(pair.substr(0, eq)) != name) continue;
    std::string_view value = trim(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::optional<std::string> key = percentDecode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    return percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace web
