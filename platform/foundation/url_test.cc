#include "platform/foundation/url.h"

#include <string>
#include <vector>

#include "absl/hash/hash.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct EncodeCase {
  URLComponent component;
  std::string plain;
  std::string encoded;
};

TEST(PercentEncodingTest, EncodesEachComponentWithItsOwnCharacters) {
  using C = URLComponent;
  const std::vector<EncodeCase> cases = {
      // Path: slashes and sub-delimiters stay, '?' and '#' would end it.
      {C::kPath, "/a b/c", "/a%20b/c"},
      {C::kPath, ":@!$&'()*+,;=-._~", ":@!$&'()*+,;=-._~"},
      {C::kPath, "?#[]", "%3F%23%5B%5D"},
      {C::kPath, "100%", "100%25"},
      {C::kPath, "\xC3\xBC", "%C3%BC"},
      {C::kPathSegment, "a/b", "a%2Fb"},
      // Query item names and values: what would split or change the query is encoded.
      {C::kQueryItem, "a b", "a%20b"},
      {C::kQueryItem, "a+b", "a%2Bb"},
      {C::kQueryItem, "x=1&y", "x%3D1%26y"},
      {C::kQueryItem, "/?:@,;", "/?:@,;"},
      {C::kQueryItem, "#", "%23"},
      {C::kQueryItem, "%", "%25"},
      {C::kQueryItem, "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf%C3%A9%20%F0%9F%98%80"},
      {C::kQuery, "a=1&b=2+3", "a=1&b=2+3"},
      {C::kQuery, "q=a b", "q=a%20b"},
      // Fragment.
      {C::kFragment, "sec 1/?x", "sec%201/?x"},
      {C::kFragment, "a#b", "a%23b"},
      // Host (a registered name): no ':', '/', '@' or brackets.
      {C::kHost, "exa mple", "exa%20mple"},
      {C::kHost, "a:b@c/d", "a%3Ab%40c%2Fd"},
      {C::kHost, "[::1]", "%5B%3A%3A1%5D"},
      {C::kHost,
       "b\xC3\xBC"
       "cher.de",
       "b%C3%BC"
       "cher.de"},
      {C::kUser, "a@b:c", "a%40b%3Ac"},
      {C::kPassword, "p:w@", "p:w%40"},
      // Controls and bytes that are not UTF-8 are encoded too.
      {C::kPath, std::string("a\0b\n\x7F\xFF", 6), "a%00b%0A%7F%FF"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(percentEncode(c.plain, c.component), c.encoded);
    EXPECT_EQ(percentDecodeBytes(c.encoded).value(), c.plain);
  }
}

TEST(PercentEncodingTest, CustomSetsNeverLeavePercentUnencoded) {
  const URLAllowedCharacters no_comma =
      URLAllowedCharacters::forComponent(URLComponent::kQuery).removing(",");
  EXPECT_EQ(percentEncode("iPhone14,2", no_comma), "iPhone14%2C2");
  EXPECT_EQ(percentEncode("50%", URLAllowedCharacters::fromCharacters("%0123456789")), "50%25");
  EXPECT_EQ(percentEncode("\xC3\xA9", URLAllowedCharacters::fromCharacters("\xC3\xA9")), "%C3%A9");
}

TEST(PercentDecodingTest, DecodesEscapesAndReportsMalformedOnes) {
  struct Case {
    std::string encoded;
    bool plus_as_space;
    std::string plain;
  };
  const std::vector<Case> good = {
      {"%41%42", false, "AB"}, {"%e2%82%ac", false, "\xE2\x82\xAC"},  // lower-case hex
      {"a+b", false, "a+b"},   {"a+b", true, "a b"},
      {"%2B+", true, "+ "},    {"", false, ""},
      {"%25", false, "%"},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(percentDecode(c.encoded, c.plus_as_space).value(), c.plain);
  }

  struct Bad {
    std::string encoded;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {"%G1", "malformed percent escape \"%G1\" at offset 0"},
      {"ab%1G", "\"%1G\" at offset 2"},
      {"abc%", "\"%\" at offset 3"},
      {"x%4", "\"%4\" at offset 1"},
      {"%%41", "\"%%4\" at offset 0"},
      {"%\xFF\xFF", "at offset 0"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.encoded);
    absl::StatusOr<std::string> decoded = percentDecode(c.encoded);
    EXPECT_EQ(decoded.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(decoded.status().message(), HasSubstr(c.message));
    EXPECT_EQ(percentDecodeBytes(c.encoded).status().code(), absl::StatusCode::kInvalidArgument);
  }

  // Well-formed escapes of bytes that are not UTF-8: an error for text, fine for bytes.
  EXPECT_THAT(percentDecode("%FF").status().message(), HasSubstr("UTF-8"));
  EXPECT_EQ(percentDecodeBytes("%FF").value(), "\xFF");
}

struct ParseCase {
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(URLParseTest, SplitsWellFormedURLsIntoComponents) {
  const std::vector<ParseCase> cases = {
      {"https://example.com/a/b?x=1&y=2#frag", "https", "example.com", std::nullopt, "/a/b",
       "x=1&y=2", "frag"},
      {"http://user:pa%20ss@Example.COM:8080/p%20q/?#", "http", "Example.COM", 8080, "/p q/", "",
       ""},
      {"mailto:support@example.org?subject=Support%20Request", "mailto", "", std::nullopt,
       "support@example.org", "subject=Support%20Request", std::nullopt},
      {"file:///tmp/my%20file.txt", "file", "", std::nullopt, "/tmp/my file.txt", std::nullopt,
       std::nullopt},
      {"http://[::1]:80/", "http", "::1", 80, "/", std::nullopt, std::nullopt},
      {"itms-apps://apps.example.com/developer/id123", "itms-apps", "apps.example.com",
       std::nullopt, "/developer/id123", std::nullopt, std::nullopt},
      {"http://a:/x", "http", "a", std::nullopt, "/x", std::nullopt, std::nullopt},
      {"urn:isbn:0451450523", "urn", "", std::nullopt, "isbn:0451450523", std::nullopt,
       std::nullopt},
      {"https://b%C3%BCcher.example", "https",
       "b\xC3\xBC"
       "cher.example",
       std::nullopt, "", std::nullopt, std::nullopt},
      {"myapp://open?utm_source=a", "myapp", "open", std::nullopt, "", "utm_source=a",
       std::nullopt},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<URL> url = URL::parse(c.text);
    ASSERT_TRUE(url.ok()) << url.status();
    EXPECT_EQ(url->string(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->percentEncodedQuery(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
  URL with_user = URL::parse("ftp://us%40er:p%3Aw@host/").value();
  EXPECT_EQ(with_user.user(), "us@er");
  EXPECT_EQ(with_user.password(), "p:w");
}

TEST(URLParseTest, RefusesMalformedURLsWithAReason) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "empty"},
      {"example.com/path", "no scheme"},
      {"//host/path", "no scheme"},
      {"/just/a/path:x", "no scheme"},
      {"1http://a", "'1' at offset 0 is not allowed in the scheme"},
      {"ht tp://a", "a space at offset 2 is not allowed in the scheme"},
      {"http://exa mple.com", "a space at offset 10 is not allowed in the host"},
      {"https://a/b c", "a space at offset 11 is not allowed in the path"},
      {"https://a/%G1", "malformed percent escape \"%G1\" at offset 10"},
      {"https://a/x%", "malformed percent escape \"%\" at offset 11"},
      {"https://a/?q=%4", "\"%4\" at offset 13"},
      {"https://a/#%zz", "\"%zz\" at offset 11"},
      {"http://a:99999/", "out of range"},
      {"http://a:8x/", "not a number"},
      {"http://[::1/", "no closing ']'"},
      {"http://[zz]/", "IPv6 address at offset 7 is not valid"},
      {"http://[::1]x/", "may not follow an IPv6 address"},
      {"http:///path", "needs a host"},
      {"https://a/#x#y", "'#' at offset 12 is not allowed in the fragment"},
      {"https://a/\x01", "byte 0x01 at offset 10"},
      {"https://a/\xC3\xA9", "byte 0xC3 at offset 10"},
      {"http://a@b@c/", "'@' at offset 10 is not allowed in the host"},
      {"https://a/b<c>", "'<' at offset 11"},
      {"https://a/?q={x}", "'{' at offset 13 is not allowed in the query"},
      {"https://a/\\", "'\\' at offset 10"},
      {" https://a/", "a space at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<URL> url = URL::parse(c.text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(url.status().message(), HasSubstr("invalid URL"));
    EXPECT_THAT(url.status().message(), HasSubstr(c.message));
  }
}

TEST(URLQueryTest, ReadsQueryItemsInOrder) {
  URL url = URL::parse(
                "https://x.example/?utm_source=news&utm_medium=e%20mail&flag&empty=&&a+b=c%2Bd&"
                "utm_source=second&bin=%FF")
                .value();
  EXPECT_THAT(url.queryItems(),
              ElementsAre(URLQueryItem{"utm_source", "news"}, URLQueryItem{"utm_medium", "e mail"},
                          URLQueryItem{"flag", std::nullopt}, URLQueryItem{"empty", ""},
                          URLQueryItem{"a+b", "c+d"}, URLQueryItem{"utm_source", "second"},
                          URLQueryItem{"bin", "%FF"}));
  EXPECT_EQ(url.queryValue("utm_source"), "news");
  EXPECT_EQ(url.queryValue("flag"), "");
  EXPECT_EQ(url.queryValue("missing"), std::nullopt);
  EXPECT_TRUE(URL::parse("https://x.example/").value().queryItems().empty());

  EXPECT_THAT(parseQueryItems("a+b=c%2Bd&x", /*plus_as_space=*/true).value(),
              ElementsAre(URLQueryItem{"a b", "c+d"}, URLQueryItem{"x", std::nullopt}));
  EXPECT_THAT(parseQueryItems("a=%G1").status().message(), HasSubstr("\"%G1\""));
  EXPECT_THAT(parseQueryItems("bin=%FF").status().message(), HasSubstr("UTF-8"));
}

TEST(URLBuildTest, BuildsFromPlainComponents) {
  URLComponents c;
  c.scheme = "https";
  c.host = "config.example.com";
  c.path = "/config/app/1:123:ios:abc def";
  c.query_items = {{"platform", "ios"}, {"zmp_version", "1.2"}, {"note", "a&b=c+d \xC3\xA9"}};
  absl::StatusOr<URL> url = URL::fromComponents(c);
  ASSERT_TRUE(url.ok()) << url.status();
  EXPECT_EQ(url->string(),
            "https://config.example.com/config/app/1:123:ios:abc%20def?platform=ios&"
            "zmp_version=1.2&note=a%26b%3Dc%2Bd%20%C3%A9");
  EXPECT_EQ(url->queryItems(), *c.query_items);
  EXPECT_EQ(url->path(), c.path);

  URLComponents mail;
  mail.scheme = "mailto";
  mail.path = "support@example.org";
  mail.query_items = std::vector<URLQueryItem>{{"subject", "Support Request for Marrow Vellum"}};
  EXPECT_EQ(URL::fromComponents(mail).value().string(),
            "mailto:support@example.org?subject=Support%20Request%20for%20Marrow%20Vellum");

  URLComponents v6;
  v6.scheme = "http";
  v6.host = "::1";
  v6.port = 8080;
  v6.user = "me";
  v6.password = "p@ss";
  v6.fragment = "top #1";
  URL local = URL::fromComponents(v6).value();
  EXPECT_EQ(local.string(), "http://me:p%40ss@[::1]:8080#top%20%231");
  EXPECT_EQ(local.host(), "::1");
  EXPECT_EQ(local.password(), "p@ss");
  EXPECT_EQ(local.fragment(), "top #1");

  URLComponents relative = c;
  relative.path = "no/leading/slash";
  EXPECT_THAT(URL::fromComponents(relative).status().message(), HasSubstr("must start with '/'"));
  URLComponents bad_scheme = c;
  bad_scheme.scheme = "1x";
  EXPECT_FALSE(URL::fromComponents(bad_scheme).ok());
  URLComponents bad_v6 = c;
  bad_v6.host = "::zz";
  EXPECT_FALSE(URL::fromComponents(bad_v6).ok());
  URLComponents bad_query = c;
  bad_query.percent_encoded_query = "a=%G1";
  EXPECT_FALSE(URL::fromComponents(bad_query).ok());
}

TEST(URLBuildTest, DerivesURLsWithOtherQueriesAndFragments) {
  URL base = URL::parse("https://a.example/p?x=1#f").value();
  EXPECT_EQ(base.settingQueryItems({URLQueryItem{"y", "2 3"}}).string(),
            "https://a.example/p?y=2%203#f");
  EXPECT_EQ(base.appendingQueryItems({URLQueryItem{"y", "+"}}).string(),
            "https://a.example/p?x=1&y=%2B#f");
  EXPECT_EQ(URL::parse("https://a.example/")
                .value()
                .appendingQueryItems({URLQueryItem{"k", "v"}})
                .string(),
            "https://a.example/?k=v");
  EXPECT_EQ(base.settingFragment(std::nullopt).string(), "https://a.example/p?x=1");
  EXPECT_EQ(base.settingFragment("a b").string(), "https://a.example/p?x=1#a%20b");
  EXPECT_EQ(base.settingPercentEncodedQuery("ddl_test=1").value().string(),
            "https://a.example/p?ddl_test=1#f");
  EXPECT_EQ(base.settingPercentEncodedQuery(std::nullopt).value().string(),
            "https://a.example/p#f");
  EXPECT_THAT(base.settingPercentEncodedQuery("a b").status().message(), HasSubstr("a space"));
  EXPECT_THAT(base.settingPercentEncodedQuery("a=%4").status().message(), HasSubstr("\"%4\""));
}

TEST(FileURLTest, RoundTripsPathsWithSpacesUnicodeAndReservedCharacters) {
  struct Case {
    std::string path;
    std::string url;
    std::string last_component;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"/tmp/my file.txt", "file:///tmp/my%20file.txt", "my file.txt", "txt"},
      {"/tmp/\xC3\x9Cn\xC3\xAF"
       "c\xC3\xB8"
       "d\xC3\xA9/\xF0\x9F\x98\x80.png",
       "file:///tmp/%C3%9Cn%C3%AFc%C3%B8d%C3%A9/%F0%9F%98%80.png", "\xF0\x9F\x98\x80.png", "png"},
      {"/tmp/100%/a#b?c.tar.gz", "file:///tmp/100%25/a%23b%3Fc.tar.gz", "a#b?c.tar.gz", "gz"},
      {"/tmp/+&=;,@:", "file:///tmp/+&=;,@:", "+&=;,@:", ""},
      {"/tmp/bytes\xFF", "file:///tmp/bytes%FF", "bytes%FF", ""},
      {"/", "file:///", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    absl::StatusOr<URL> url = URL::fileURL(c.path);
    ASSERT_TRUE(url.ok()) << url.status();
    EXPECT_EQ(url->string(), c.url);
    EXPECT_TRUE(url->isFileURL());
    EXPECT_EQ(url->filePath().value(), std::filesystem::path(c.path));
    EXPECT_EQ(url->lastPathComponent(), c.last_component);
    EXPECT_EQ(url->pathExtension(), c.extension);
    // The text parses back to the same URL.
    EXPECT_EQ(URL::parse(c.url).value(), *url);
  }
  EXPECT_EQ(URL::fileURL("/tmp/dir", /*is_directory=*/true).value().string(), "file:///tmp/dir/");
  EXPECT_TRUE(URL::fileURL("/tmp/dir/").value().hasDirectoryPath());
}

TEST(FileURLTest, RefusesWhatIsNotALocalAbsolutePath) {
  EXPECT_THAT(URL::fileURL("relative/x").status().message(), HasSubstr("absolute path"));
  EXPECT_EQ(URL::fileURL("").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(URL::fileURL(std::string("/tmp/a\0b", 8)).status().message(), HasSubstr("NUL"));

  EXPECT_EQ(URL::parse("https://a/b").value().filePath().status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(URL::parse("file://otherhost/x").value().filePath().status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(URL::parse("file://localhost/tmp/x").value().filePath().value(), "/tmp/x");
  EXPECT_EQ(URL::parse("FILE:///tmp/x").value().filePath().value(), "/tmp/x");
  EXPECT_THAT(URL::parse("file:///a%00b").value().filePath().status().message(), HasSubstr("NUL"));
  EXPECT_THAT(URL::parse("file:relative").value().filePath().status().message(),
              HasSubstr("not absolute"));
}

TEST(URLPathTest, AppendsAndRemovesComponents) {
  URL dir = URL::fileURL("/vault/Documents").value();
  URL file = dir.appendingPathComponent("my file.txt");
  EXPECT_EQ(file.string(), "file:///vault/Documents/my%20file.txt");
  EXPECT_EQ(file.filePath().value(), "/vault/Documents/my file.txt");
  EXPECT_EQ(file.deletingLastPathComponent().string(), "file:///vault/Documents/");
  EXPECT_EQ(dir.appendingPathComponent("sub", true).string(), "file:///vault/Documents/sub/");
  EXPECT_EQ(URL::parse("https://h").value().appendingPathComponent("a").string(), "https://h/a");
  EXPECT_EQ(URL::parse("https://h/a/b/").value().deletingLastPathComponent().string(),
            "https://h/a/");
  EXPECT_EQ(URL::parse("https://h/a/b/").value().lastPathComponent(), "b");
  EXPECT_EQ(URL::parse("https://h/").value().lastPathComponent(), "/");
  EXPECT_EQ(URL::parse("https://h").value().lastPathComponent(), "");
  EXPECT_EQ(URL::parse("https://h/a%2Fb").value().lastPathComponent(), "a/b");
  EXPECT_EQ(URL::parse("https://h/notes").value().pathExtension(), "");
}

TEST(URLTest, ComparesAndHashesByText) {
  const URL a = URL::parse("https://a.example/b").value();
  EXPECT_EQ(a, URL::parse("https://a.example/b").value());
  EXPECT_NE(a, URL::parse("https://a.example/b/").value());
  EXPECT_NE(a, URL::parse("HTTPS://a.example/b").value());
  EXPECT_LT(a, URL::parse("https://a.example/c").value());
  EXPECT_EQ(absl::Hash<URL>()(a), absl::Hash<URL>()(URL::parse("https://a.example/b").value()));
}

}  // namespace
}  // namespace platform
