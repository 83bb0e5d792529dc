/*
 * Parses, builds and edits URLs, keeping each part in its raw percent-encoded form alongside the
 * full text. URL::parse splits text into scheme, authority (user info, host, port), path, query
 * and fragment, and checks each part against the character set componentSet gives for that
 * component. fromComponents percent-encodes decoded pieces, joins them, and then runs the result
 * back through parse. Accessors decode a part on demand and fall back to the part as written when
 * decoding fails. Edit methods copy the parts, change one, and build a new URL whose text
 * serialize rebuilds, while parse keeps the caller's exact text.
 */
#include "platform/foundation/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "platform/foundation/absl_view.h"
#include "platform/text/unicode.h"

namespace platform {
namespace {

constexpr char kUnreserved[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr char kSubDelims[] = "!$&'()*+,;=";
// Every escape emitted uses these uppercase digits, so a space encodes as "%20" and byte 0xE9 as
// "%E9".
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Builds the table once, on first call, and never frees it, so references stay valid for the
// program's life; the enum value indexes an 8-entry array.
const URLAllowedCharacters& componentSet(URLComponent component) {
  static const auto* sets = [] {
    const URLAllowedCharacters base =
        URLAllowedCharacters::fromCharacters(kUnreserved).adding(kSubDelims);
    // pchar is the base set plus ':' and '@', shared by the path, path segment, query, query item
    // and fragment sets.
    const URLAllowedCharacters pchar = base.adding(":@");
    auto* s = new std::array<URLAllowedCharacters, 8>();
    (*s)[static_cast<size_t>(URLComponent::kUser)] = base;
    (*s)[static_cast<size_t>(URLComponent::kPassword)] = base.adding(":");
    (*s)[static_cast<size_t>(URLComponent::kHost)] = base;
    (*s)[static_cast<size_t>(URLComponent::kPath)] = pchar.adding("/");
    (*s)[static_cast<size_t>(URLComponent::kPathSegment)] = pchar;
    (*s)[static_cast<size_t>(URLComponent::kQuery)] = pchar.adding("/?");
    (*s)[static_cast<size_t>(URLComponent::kQueryItem)] = pchar.adding("/?").removing("&=+");
    (*s)[static_cast<size_t>(URLComponent::kFragment)] = pchar.adding("/?");
    return s;
  }();
  return (*sets)[static_cast<size_t>(component)];
}

bool isHex(char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); }

bool wellFormedEscapeAt(std::string_view text, size_t i) {
  // True only when two characters follow the '%' and both are hex; "%4" at the end of the text
  // fails, so callers never read past the end.
  return i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Callers have already checked isHex, so a non-digit is a letter a to f in either case: 'B'
  // becomes 'b', giving 11.
  return absl::ascii_tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// "%G1" at `offset`: the escape as written, escaped for the message.
absl::Status malformedEscape(std::string_view text, size_t offset, std::string_view context) {
  // Takes at most three bytes and fewer near the end: for "ab%4" at offset 2 the message shows
  // "%4".
  const std::string_view escape = text.substr(offset, std::min<size_t>(3, text.size() - offset));
  return absl::InvalidArgumentError(absl::StrCat(toAbsl(context), "malformed percent escape \"",
                                                 absl::CHexEscape(toAbsl(escape)), "\" at offset ",
                                                 offset));
}

// Names a byte for error messages: a space in words, control and non-ASCII bytes in hex such as
// "byte 0x0A", and anything else in quotes.
std::string describeChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == ' ') return "a space";
  if (u < 0x21 || u > 0x7E) {
    return absl::StrCat("byte 0x", std::string{kHexDigits[u >> 4], kHexDigits[u & 0xF]});
  }
  return absl::StrCat("'", std::string(1, c), "'");
}

// Checks that `part` (found at `offset` of the whole text) holds only characters of `allowed` and
// well-formed escapes.
absl::Status checkComponent(std::string_view part, size_t offset,
                            const URLAllowedCharacters& allowed, std::string_view what,
                            std::string_view whole) {
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      // Offsets are into the whole text, so the message points at the byte's real position in the
      // URL.
      if (!wellFormedEscapeAt(part, i)) return malformedEscape(whole, offset + i, "invalid URL: ");
      // Skips both hex digits, and the loop's ++i then steps past the escape.
      i += 2;
      continue;
    }
    if (!allowed.contains(c)) {
      return absl::InvalidArgumentError(absl::StrCat("invalid URL: ", describeChar(c),
                                                     " at offset ", offset + i,
                                                     " is not allowed in the ", toAbsl(what)));
    }
  }
  return absl::OkStatus();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(toAbsl(a), toAbsl(b));
}

bool schemeNeedsHost(std::string_view scheme) {
  // parse rejects a URL with one of these schemes when its host is empty.
  for (std::string_view s : {"http", "https", "ws", "wss", "ftp"}) {
    if (equalsIgnoringCase(scheme, s)) return true;
  }
  return false;
}

// Calls `visit(name, value)` for each non-empty '&'-separated piece of a percent-encoded query;
// `value` is nullopt for a piece without '='. Stops at the first error `visit` returns.
template <typename Visit>
absl::Status forEachQueryPiece(std::string_view query, Visit visit) {
  size_t start = 0;
  // Using <= lets the piece after the last '&' be visited. For example, "a=1&&b" visits "a" with
  // "1", skips the empty piece, then visits "b" with nullopt.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Only the first '=' splits, so "k=a=b" gives name "k" and value "a=b".
    const size_t eq = piece.find('=');
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = piece.substr(eq + 1);
    // When eq is npos, substr(0, npos) makes the whole piece the name.
    if (absl::Status s = visit(piece.substr(0, eq), value); !s.ok()) return s;
  }
  return absl::OkStatus();
}

// Accessors use this so a part with bad escapes, or escapes that aren't UTF-8, is still returned
// verbatim rather than lost.
std::string decodedOrAsWritten(std::string_view encoded) {
  absl::StatusOr<std::string> decoded = percentDecode(encoded);
  return decoded.ok() ? *std::move(decoded) : std::string(encoded);
}

}  // namespace

URLAllowedCharacters URLAllowedCharacters::forComponent(URLComponent component) {
  return componentSet(component);
}

URLAllowedCharacters URLAllowedCharacters::fromCharacters(std::string_view ascii) {
  return URLAllowedCharacters().adding(ascii);
}

// Bytes 128 and above are skipped, and contains rejects them too, so percentEncode always escapes
// non-ASCII bytes.
URLAllowedCharacters URLAllowedCharacters::adding(std::string_view ascii) const {
  URLAllowedCharacters copy = *this;
  for (char c : ascii) {
    if (static_cast<unsigned char>(c) < 128) copy.bits_.set(static_cast<size_t>(c));
  }
  return copy;
}

URLAllowedCharacters URLAllowedCharacters::removing(std::string_view ascii) const {
  URLAllowedCharacters copy = *this;
  for (char c : ascii) {
    if (static_cast<unsigned char>(c) < 128) copy.bits_.reset(static_cast<size_t>(c));
  }
  return copy;
}

bool URLAllowedCharacters::contains(char c) const {
  const auto u = static_cast<unsigned char>(c);
  return u < 128 && bits_.test(u);
}

std::string percentEncode(std::string_view text, URLComponent component) {
  return percentEncode(text, componentSet(component));
}

// '%' is escaped even when the set holds it, so the output decodes back to the input; "a b%" with
// the path set gives "a%20b%25".
std::string percentEncode(std::string_view text, const URLAllowedCharacters& allowed) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '%' && allowed.contains(c)) {
      out.push_back(c);
    } else {
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHexDigits[u >> 4]);
      out.push_back(kHexDigits[u & 0xF]);
    }
  }
  return out;
}

// Decodes to raw bytes with no UTF-8 check. With plus_as_space, '+' becomes a space, but "%2B"
// still gives '+' because escapes are handled before the plus branch.
absl::StatusOr<std::string> percentDecodeBytes(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (!wellFormedEscapeAt(text, i)) return malformedEscape(text, i, "");
      // "%41" gives 4*16+1 = 65, which is 'A'.
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Adds a UTF-8 check on top of percentDecodeBytes, so "%FF" decodes there but fails here.
absl::StatusOr<std::string> percentDecode(std::string_view text, bool plus_as_space) {
  absl::StatusOr<std::string> bytes = percentDecodeBytes(text, plus_as_space);
  if (!bytes.ok()) return bytes.status();
  if (!text::isValidUtf8(*bytes)) {
    return absl::InvalidArgumentError("percent escapes do not decode to UTF-8 text");
  }
  return bytes;
}

// An item with no value gets no '=', while an empty value gives "name=", so parseQueryItems can
// still tell the two apart.
std::string percentEncodeQueryItems(const std::vector<URLQueryItem>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    const URLQueryItem& item = items[i];
    if (i > 0) out.push_back('&');
    out += percentEncode(item.name, URLComponent::kQueryItem);
    if (item.value) {
      out.push_back('=');
      out += percentEncode(*item.value, URLComponent::kQueryItem);
    }
  }
  return out;
}

// Empty pieces are skipped. The first piece that fails to decode fails the whole call, unlike
// queryItems, which keeps such pieces as written.
absl::StatusOr<std::vector<URLQueryItem>> parseQueryItems(std::string_view query,
                                                          bool plus_as_space) {
  std::vector<URLQueryItem> items;
  absl::Status status = forEachQueryPiece(
      query, [&](std::string_view name, std::optional<std::string_view> value) -> absl::Status {
        URLQueryItem item;
        absl::StatusOr<std::string> decoded_name = percentDecode(name, plus_as_space);
        if (!decoded_name.ok()) return decoded_name.status();
        item.name = *std::move(decoded_name);
        if (value) {
          absl::StatusOr<std::string> decoded_value = percentDecode(*value, plus_as_space);
          if (!decoded_value.ok()) return decoded_value.status();
          item.value = *std::move(decoded_value);
        }
        items.push_back(std::move(item));
        return absl::OkStatus();
      });
  if (!status.ok()) return status;
  return items;
}

// The text is derived from the parts, so every URL built by an edit method has a matching
// serialization.
URL::URL(Parts parts) : parts_(std::move(parts)), text_(serialize(parts_)) {}

std::string URL::serialize(const Parts& p) {
  std::string out = p.scheme + ":";
  if (p.has_authority) {
    out += "//";
    if (p.userinfo) out += *p.userinfo + "@";
    out += p.host;
    if (p.port_text) out += ":" + *p.port_text;
  }
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

absl::StatusOr<URL> URL::parse(std::string_view text) {
  if (text.empty()) return absl::InvalidArgumentError("invalid URL: the text is empty");
  Parts parts;

  // Scheme.
  const size_t colon = text.find(':');
  // A '/', '?' or '#' before the first ':' means the colon belongs to a later part, as in "/a:b"
  // or "a?b:c", so there is no scheme.
  const size_t first_delimiter = text.find_first_of("/?#");
  if (colon == std::string_view::npos || colon == 0 ||
      (first_delimiter != std::string_view::npos && first_delimiter < colon)) {
    return absl::InvalidArgumentError("invalid URL: it has no scheme");
  }
  parts.scheme = std::string(text.substr(0, colon));
  for (size_t i = 0; i < parts.scheme.size(); ++i) {
    const auto c = static_cast<unsigned char>(parts.scheme[i]);
    // The first character must be a letter; later ones may also be digits, '+', '-' or '.'.
    const bool ok = absl::ascii_isalpha(c) ||
                    (i > 0 && (absl::ascii_isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) {
      return absl::InvalidArgumentError(absl::StrCat("invalid URL: ", describeChar(char(c)),
                                                     " at offset ", i,
                                                     " is not allowed in the scheme"));
    }
  }

  // Fragment and query.
  size_t end = text.size();
  // The fragment is split off first because it runs to the end and may itself hold '?'; the query
  // search then stops at the '#'.
  const size_t hash = text.find('#', colon + 1);
  if (hash != std::string_view::npos) {
    const std::string_view fragment = text.substr(hash + 1);
    if (absl::Status s = checkComponent(fragment, hash + 1, componentSet(URLComponent::kFragment),
                                        "fragment", text);
        !s.ok()) {
      return s;
    }
    parts.fragment = std::string(fragment);
    end = hash;
  }
  const size_t question = text.substr(0, end).find('?', colon + 1);
  if (question != std::string_view::npos) {
    const std::string_view query = text.substr(question + 1, end - question - 1);
    if (absl::Status s =
            checkComponent(query, question + 1, componentSet(URLComponent::kQuery), "query", text);
        !s.ok()) {
      return s;
    }
    parts.query = std::string(query);
    end = question;
  }

  // Authority and path.
  size_t path_start = colon + 1;
  if (text.substr(colon + 1, 2) == "//") {
    parts.has_authority = true;
    const size_t authority_start = colon + 3;
    size_t authority_end = text.find('/', authority_start);
    if (authority_end == std::string_view::npos || authority_end > end) authority_end = end;
    std::string_view authority = text.substr(authority_start, authority_end - authority_start);
    size_t host_start = authority_start;
    // The first '@' ends the user info, which is checked with the password set so that a ':'
    // between user and password is allowed.
    if (const size_t at = authority.find('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (absl::Status s = checkComponent(userinfo, authority_start,
                                          componentSet(URLComponent::kPassword), "user info", text);
          !s.ok()) {
        return s;
      }
      parts.userinfo = std::string(userinfo);
      host_start = authority_start + at + 1;
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    bool has_port = false;
    // A bracketed host is checked with inet_pton and kept with its brackets, so the colons inside
    // it aren't taken as the port separator.
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        return absl::InvalidArgumentError(absl::StrCat("invalid URL: the IPv6 address at offset ",
                                                       host_start, " has no closing ']'"));
      }
      const std::string address(authority.substr(1, close - 1));
      in6_addr parsed;
      if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
        return absl::InvalidArgumentError(
            absl::StrCat("invalid URL: the IPv6 address at offset ", host_start, " is not valid"));
      }
      parts.host = std::string(authority.substr(0, close + 1));
      const std::string_view after = authority.substr(close + 1);
      // Only a ':' starting a port may follow the closing bracket.
      if (!after.empty() && after[0] != ':') {
        return absl::InvalidArgumentError(absl::StrCat("invalid URL: ", describeChar(after[0]),
                                                       " at offset ", host_start + close + 1,
                                                       " may not follow an IPv6 address"));
      }
      if (!after.empty()) {
        has_port = true;
        port = after.substr(1);
      }
    } else {
      // For any other host, the first ':' starts the port.
      const size_t port_colon = authority.find(':');
      const std::string_view host = authority.substr(0, port_colon);
      if (absl::Status s =
              checkComponent(host, host_start, componentSet(URLComponent::kHost), "host", text);
          !s.ok()) {
        return s;
      }
      parts.host = std::string(host);
      if (port_colon != std::string_view::npos) {
        has_port = true;
        port = authority.substr(port_colon + 1);
      }
    }
    if (has_port) {
      parts.port_text = std::string(port);
      uint32_t value = 0;
      for (char c : port) {
        if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) {
          return absl::InvalidArgumentError(absl::StrCat(
              "invalid URL: the port \"", absl::CHexEscape(toAbsl(port)), "\" is not a number"));
        }
        // The range is checked after each digit, so the value is rejected before it can pass
        // 655359; "65536" fails on its last digit, and "080" gives 80.
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) {
          return absl::InvalidArgumentError(absl::StrCat("invalid URL: the port \"", toAbsl(port),
                                                         "\" is out of range (0 to 65535)"));
        }
      }
      if (!port.empty()) parts.port = static_cast<uint16_t>(value);
    }
    // The path starts at the '/' that ended the authority, or is empty when the authority ran to
    // end.
    path_start = authority_end;
  }
  const std::string_view path = text.substr(path_start, end - path_start);
  if (absl::Status s =
          checkComponent(path, path_start, componentSet(URLComponent::kPath), "path", text);
      !s.ok()) {
    return s;
  }
  parts.path = std::string(path);
  if (schemeNeedsHost(parts.scheme) && parts.host.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid URL: a ", toAbsl(parts.scheme), " URL needs a host"));
  }
  URL url(std::move(parts));
  // Replaces the serialized text with the input, so text_ keeps the caller's own spelling.
  url.text_ = std::string(text);
  return url;
}

absl::StatusOr<URL> URL::fromComponents(const URLComponents& c) {
  std::string text = c.scheme + ":";
  const bool authority = !c.host.empty() || !c.user.empty() || !c.password.empty() ||
                         c.port.has_value() || equalsIgnoringCase(c.scheme, "file");
  const std::string path = percentEncode(c.path, URLComponent::kPath);
  if (authority) {
    // Without a leading '/', the path would run straight into the host or port.
    if (!path.empty() && path[0] != '/') {
      return absl::InvalidArgumentError(
          "invalid URL: the path must start with '/' when the URL has a host");
    }
    text += "//";
    if (!c.user.empty() || !c.password.empty()) {
      text += percentEncode(c.user, URLComponent::kUser);
      if (!c.password.empty()) text += ":" + percentEncode(c.password, URLComponent::kPassword);
      text += "@";
    }
    // A host containing ':' is treated as an IPv6 literal and bracketed without escaping; parse
    // then validates it with inet_pton.
    text += c.host.find(':') != std::string::npos ? "[" + c.host + "]"
                                                  : percentEncode(c.host, URLComponent::kHost);
    if (c.port) text += absl::StrCat(":", *c.port);
  } else if (path.substr(0, 2) == "//") {
    return absl::InvalidArgumentError(
        "invalid URL: a path starting with \"//\" needs a host before it");
  }
  text += path;
  // percent_encoded_query takes precedence over query_items and is passed through unchanged for
  // parse to check.
  if (c.percent_encoded_query) {
    text += "?" + *c.percent_encoded_query;
  } else if (c.query_items) {
    text += "?" + percentEncodeQueryItems(*c.query_items);
  }
  if (c.fragment) text += "#" + percentEncode(*c.fragment, URLComponent::kFragment);
  // Reparsing validates the assembled text and reports errors in the same form as parse.
  return parse(text);
}

absl::StatusOr<URL> URL::fileURL(const std::filesystem::path& path, bool is_directory) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return absl::InvalidArgumentError("a file path may not contain a NUL byte");
  }
  if (native.empty() || native[0] != '/') {
    return absl::InvalidArgumentError(
        absl::StrCat("a file URL needs an absolute path, not \"", absl::CHexEscape(native), "\""));
  }
  Parts parts;
  parts.scheme = "file";
  parts.has_authority = true;
  parts.path = percentEncode(native, URLComponent::kPath);
  // The path can't be empty here because native starts with '/', so back() is valid.
  if (is_directory && parts.path.back() != '/') parts.path.push_back('/');
  return URL(std::move(parts));
}

std::string URL::user() const {
  if (!parts_.userinfo) return "";
  // The user name is the user info before the first ':', or all of it when there is no ':'.
  return decodedOrAsWritten(
      std::string_view(*parts_.userinfo).substr(0, parts_.userinfo->find(':')));
}

std::string URL::password() const {
  if (!parts_.userinfo) return "";
  const size_t colon = parts_.userinfo->find(':');
  if (colon == std::string::npos) return "";
  return decodedOrAsWritten(std::string_view(*parts_.userinfo).substr(colon + 1));
}

std::string URL::host() const {
  if (!parts_.host.empty() && parts_.host.front() == '[') {
    // The brackets are stripped and the address is returned as written, without decoding.
    return parts_.host.substr(1, parts_.host.size() - 2);
  }
  return decodedOrAsWritten(parts_.host);
}

std::string URL::path() const { return decodedOrAsWritten(parts_.path); }

std::optional<std::string> URL::fragment() const {
  if (!parts_.fragment) return std::nullopt;
  return decodedOrAsWritten(*parts_.fragment);
}

std::vector<URLQueryItem> URL::queryItems() const {
  std::vector<URLQueryItem> items;
  if (!parts_.query) return items;
  absl::Status ignored = forEachQueryPiece(
      *parts_.query, [&](std::string_view name, std::optional<std::string_view> value) {
        URLQueryItem item{decodedOrAsWritten(name), std::nullopt};
        if (value) item.value = decodedOrAsWritten(*value);
        items.push_back(std::move(item));
        return absl::OkStatus();
      });
  (void)ignored;
  return items;
}

std::optional<std::string> URL::queryValue(std::string_view name) const {
  for (URLQueryItem& item : queryItems()) {
    // The first matching item wins. A name without '=' yields "" rather than nullopt, so nullopt
    // means only that the name is absent.
    if (item.name == name) return item.value.value_or("");
  }
  return std::nullopt;
}

// Trailing slashes are ignored: "/a/b/" gives "b", and "/" or "///" gives "/".
std::string URL::lastPathComponent() const {
  std::string_view path = parts_.path;
  if (path.empty()) return "";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  return decodedOrAsWritten(path.substr(path.rfind('/') + 1));
}

std::string URL::pathExtension() const {
  const std::string last = lastPathComponent();
  const size_t dot = last.rfind('.');
  // Takes the text after the last dot: "x.tar.gz" gives "gz", and ".bashrc" gives "bashrc".
  return dot == std::string::npos ? "" : last.substr(dot + 1);
}

bool URL::hasDirectoryPath() const { return !parts_.path.empty() && parts_.path.back() == '/'; }

bool URL::isFileURL() const { return equalsIgnoringCase(parts_.scheme, "file"); }

// Uses percentDecodeBytes rather than percentDecode, so a path whose bytes aren't UTF-8 still
// converts.
absl::StatusOr<std::filesystem::path> URL::filePath() const {
  if (!isFileURL()) {
    return absl::FailedPreconditionError(
        absl::StrCat("not a file URL (scheme \"", toAbsl(parts_.scheme), "\")"));
  }
  // An empty host and "localhost" in any case both name this machine.
  if (!parts_.host.empty() && !equalsIgnoringCase(parts_.host, "localhost")) {
    return absl::FailedPreconditionError("the file URL names another host");
  }
  absl::StatusOr<std::string> bytes = percentDecodeBytes(parts_.path);
  if (!bytes.ok()) return bytes.status();
  if (bytes->find('\0') != std::string::npos) {
    return absl::InvalidArgumentError("the file URL's path holds a NUL byte");
  }
  if (bytes->empty() || bytes->front() != '/') {
    return absl::InvalidArgumentError("the file URL's path is not absolute");
  }
  return std::filesystem::path(*std::move(bytes));
}

// Leading slashes are dropped so the component can't make an empty segment. A '/' separator is
// added unless the path already ends in one, except when a URL with no authority has an empty
// path, where the component goes in directly.
URL URL::appendingPathComponent(std::string_view component, bool is_directory) const {
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  Parts parts = parts_;
  if (parts.has_authority || !parts.path.empty()) {
    if (parts.path.empty() || parts.path.back() != '/') parts.path.push_back('/');
  }
  // The path set keeps '/', so a component of "a/b" adds two segments.
  parts.path += percentEncode(component, URLComponent::kPath);
  if (is_directory && !parts.path.empty() && parts.path.back() != '/') parts.path.push_back('/');
  return URL(std::move(parts));
}

URL URL::deletingLastPathComponent() const {
  Parts parts = parts_;
  std::string& path = parts.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash + 1);
  return URL(std::move(parts));
}

URL URL::settingQueryItems(const std::vector<URLQueryItem>& items) const {
  Parts parts = parts_;
  // An empty item list still sets a present, empty query, so the text ends with '?'.
  parts.query = percentEncodeQueryItems(items);
  return URL(std::move(parts));
}

URL URL::appendingQueryItems(const std::vector<URLQueryItem>& items) const {
  if (items.empty()) return *this;
  Parts parts = parts_;
  const std::string added = percentEncodeQueryItems(items);
  // '&' is inserted only after a non-empty existing query, so the result never starts with '&'.
  parts.query = parts.query && !parts.query->empty() ? *parts.query + "&" + added : added;
  return URL(std::move(parts));
}

absl::StatusOr<URL> URL::settingPercentEncodedQuery(std::optional<std::string_view> query) const {
  Parts parts = parts_;
  if (query) {
    // Offsets in error messages count from the start of the new query, not of the URL text.
    if (absl::Status s =
            checkComponent(*query, 0, componentSet(URLComponent::kQuery), "query", *query);
        !s.ok()) {
      return s;
    }
    parts.query = std::string(*query);
  } else {
    parts.query.reset();
  }
  return URL(std::move(parts));
}

URL URL::settingFragment(std::optional<std::string_view> fragment) const {
  Parts parts = parts_;
  if (fragment) {
    // The fragment is taken as decoded text and encoded here, unlike settingPercentEncodedQuery,
    // which takes text that is already encoded.
    parts.fragment = percentEncode(*fragment, URLComponent::kFragment);
  } else {
    parts.fragment.reset();
  }
  return URL(std::move(parts));
}

}  // namespace platform
