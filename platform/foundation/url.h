// URLs as the system uses them: request URLs built from a host, a path and query items; links
// opened by the app ("https:", "mailto:"); campaign links whose query items are read; and file URLs
// of the files the vault imports and lists.
//
// A URL is an immutable value holding a well-formed absolute URI (RFC 3986): parse() refuses
// anything else with InvalidArgument naming the reason and the offset, never a partial result.
// Components are kept percent-encoded as written; the plain accessors decode them. Two URLs are
// equal when their texts are equal (no normalization: "HTTP://a" and "http://a" differ).
//
// Percent-encoding is done per component, with the characters RFC 3986 allows unencoded there.
// '%' itself is always encoded, so decoding gives back exactly what was encoded. A query item's
// name and value also encode '&', '=' and '+', so that a value can never split into two items or
// turn into a space when a server decodes the query as a form.
//
// Real implementation (no platform underneath).
#ifndef PLATFORM_FOUNDATION_URL_H_
#define PLATFORM_FOUNDATION_URL_H_

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform {

enum class URLComponent {
  kUser,
  kPassword,
  kHost,
  kPath,         // slashes kept
  kPathSegment,  // one segment: '/' encoded
  kQuery,        // a whole query: '&' and '=' kept
  kQueryItem,    // a query item's name or value: '&', '=', '+' encoded
  kFragment,
};

// A set of ASCII characters left unencoded by percentEncode(). Every other byte (controls, space,
// '%', non-ASCII) is always encoded.
class URLAllowedCharacters {
 public:
  constexpr URLAllowedCharacters() = default;
  static URLAllowedCharacters forComponent(URLComponent component);
  static URLAllowedCharacters fromCharacters(std::string_view ascii);

  URLAllowedCharacters adding(std::string_view ascii) const;
  URLAllowedCharacters removing(std::string_view ascii) const;
  bool contains(char c) const;

 private:
  std::bitset<128> bits_;
};

std::string percentEncode(std::string_view text, URLComponent component);
std::string percentEncode(std::string_view text, const URLAllowedCharacters& allowed);

// Decodes every "%XX" escape. A '%' not followed by two hex digits ("%G1", a final "%" or "%4")
// gives InvalidArgument naming its offset; so does a result that is not UTF-8 (use
// percentDecodeBytes for binary data). With `plus_as_space`, '+' decodes to a space first, as in
// HTML form data.
absl::StatusOr<std::string> percentDecode(std::string_view text, bool plus_as_space = false);
absl::StatusOr<std::string> percentDecodeBytes(std::string_view text, bool plus_as_space = false);

struct URLQueryItem {
  std::string name;
  // nullopt for an item without "=" ("?flag"), "" for "?flag=".
  std::optional<std::string> value;

  bool operator==(const URLQueryItem&) const = default;
};

// The percent-encoded query text of `items` ("a=1&b"), each name and value encoded as a query item.
std::string percentEncodeQueryItems(const std::vector<URLQueryItem>& items);
// Splits a percent-encoded query into decoded items, in order; empty pieces ("a=1&&b") are skipped.
// InvalidArgument on a malformed escape or a name or value that does not decode to UTF-8.
absl::StatusOr<std::vector<URLQueryItem>> parseQueryItems(std::string_view percent_encoded_query,
                                                          bool plus_as_space = false);

// The parts of a URL in plain (decoded) form, for building one. Each part is encoded with its own
// component's characters; `percent_encoded_query`, when set, is used as given instead of
// `query_items` (and must be well-formed).
struct URLComponents {
  std::string scheme;
  std::string user;
  std::string password;
  // A host name, an IPv4 address or an IPv6 address (without brackets). Empty with no
  // user and no port means no authority part ("mailto:a@b.c"), except for file URLs.
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::vector<URLQueryItem>> query_items;
  std::optional<std::string> percent_encoded_query;
  std::optional<std::string> fragment;
};

class URL {
 public:
  static absl::StatusOr<URL> parse(std::string_view text);
  static absl::StatusOr<URL> fromComponents(const URLComponents& components);
  // "file://" + the encoded path. The path must be absolute and hold no NUL; a trailing '/' (or
  // `is_directory`) marks a folder.
  static absl::StatusOr<URL> fileURL(const std::filesystem::path& path, bool is_directory = false);

  // The whole URL as text.
  const std::string& string() const { return text_; }

  const std::string& scheme() const { return parts_.scheme; }
  bool hasAuthority() const { return parts_.has_authority; }
  // Decoded components. A component whose escapes do not decode to UTF-8 is returned still
  // encoded (the percent-encoded accessors and percentDecodeBytes give the exact bytes).
  std::string user() const;
  std::string password() const;
  // The host, decoded; an IPv6 address without its brackets; "" when there is none.
  std::string host() const;
  std::optional<uint16_t> port() const { return parts_.port; }
  std::string path() const;
  std::optional<std::string> fragment() const;

  const std::string& percentEncodedHost() const { return parts_.host; }
  const std::string& percentEncodedPath() const { return parts_.path; }
  // nullopt when the URL has no '?'; "" for a '?' followed by nothing.
  const std::optional<std::string>& percentEncodedQuery() const { return parts_.query; }
  const std::optional<std::string>& percentEncodedFragment() const { return parts_.fragment; }

  // The query's items, decoded ('+' stays '+'). Items whose name or value does not decode to
  // UTF-8 are kept encoded, as for the other accessors. Empty when there is no query.
  std::vector<URLQueryItem> queryItems() const;
  // The value of the first item named `name` (an item without '=' gives "").
  std::optional<std::string> queryValue(std::string_view name) const;

  // The decoded last path segment ("/" for the root, "" for no path); a trailing '/' is ignored.
  std::string lastPathComponent() const;
  // The text after the last '.' of lastPathComponent(); "" when there is none.
  std::string pathExtension() const;
  bool hasDirectoryPath() const;

  bool isFileURL() const;
  // The file-system path of a file URL: the path's escapes decoded as bytes. FailedPrecondition for
  // a URL that is not a local file URL (another scheme or a host other than "localhost");
  // InvalidArgument for a path holding NUL.
  absl::StatusOr<std::filesystem::path> filePath() const;

  // Derived URLs. The component is encoded with its own characters (slashes in `component` are
  // kept as separators).
  URL appendingPathComponent(std::string_view component, bool is_directory = false) const;
  URL deletingLastPathComponent() const;
  URL settingQueryItems(const std::vector<URLQueryItem>& items) const;
  URL appendingQueryItems(const std::vector<URLQueryItem>& items) const;
  absl::StatusOr<URL> settingPercentEncodedQuery(std::optional<std::string_view> query) const;
  URL settingFragment(std::optional<std::string_view> fragment) const;

  friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const URL& a, const URL& b) { return a.text_ <=> b.text_; }
  template <typename H>
  friend H AbslHashValue(H h, const URL& url) {
    return H::combine(std::move(h), url.text_);
  }

 private:
  // Percent-encoded parts, as written.
  struct Parts {
    std::string scheme;
    bool has_authority = false;
    std::optional<std::string> userinfo;
    std::string host;                      // with the brackets of an IP literal
    std::optional<std::string> port_text;  // as written; may be "" ("http://a:/")
    std::optional<uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };

  explicit URL(Parts parts);
  static std::string serialize(const Parts& parts);

  Parts parts_;
  std::string text_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_URL_H_
