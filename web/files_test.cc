/*
 * Checks the type table, Range parsing on a 1000-byte file, both forms of Content-Disposition, the
 * reduction of upload names and the path containment test.
 */
#include "web/files.h"

#include <string>

#include "gtest/gtest.h"

namespace web {
namespace {

TEST(ContentPolicy, ActiveTypesAreMarkedAndUnknownOnesAreOpaque) {
  struct Case {
    const char* name;
    const char* mime;
    Viewer viewer;
    bool active;
  };
  // Extensions match in any case; a name with no extension, a double extension whose last part is
  // unknown, and a leading-dot name are served as opaque bytes.
  const Case cases[] = {
      {"photo.JPG", "image/jpeg", Viewer::kImage, false},
      {"clip.mov", "video/quicktime", Viewer::kVideo, false},
      {"clip.mp4", "video/mp4", Viewer::kVideo, false},
      {"scan.pdf", "application/pdf", Viewer::kPdf, false},
      {"notes.txt", "text/plain", Viewer::kText, false},
      {"page.html", "text/html", Viewer::kText, true},
      {"page.HTM", "text/html", Viewer::kText, true},
      {"logo.svg", "image/svg+xml", Viewer::kText, true},
      {"feed.xml", "application/xml", Viewer::kText, true},
      {"app.js", "text/javascript", Viewer::kText, true},
      {"notes", "application/octet-stream", Viewer::kNone, false},
      {"archive.tar.gz", "application/octet-stream", Viewer::kNone, false},
      {".hidden", "application/octet-stream", Viewer::kNone, false},
  };
  for (const auto& c : cases) {
    ContentPolicy p = contentPolicyFor(c.name);
    EXPECT_EQ(p.mimeType, c.mime) << c.name;
    EXPECT_EQ(p.viewer, c.viewer) << c.name;
    EXPECT_EQ(p.active, c.active) << c.name;
  }
}

TEST(ParseRange, OneByteRangeIsServedAndAnythingOddGetsTheWholeFile) {
  struct Case {
    const char* header;
    RangeKind kind;
    uint64_t first, last;
  };
  // Each header is read against 1000 bytes, so open ends and ends past the file stop at byte 999;
  // a reversed range, several ranges, another unit or an unparsable number gets the whole file.
  const Case cases[] = {
      {"", RangeKind::kWhole, 0, 0},
      {"bytes=0-99", RangeKind::kPartial, 0, 99},
      {"bytes=100-", RangeKind::kPartial, 100, 999},
      {"bytes=900-5000", RangeKind::kPartial, 900, 999},
      {"bytes=-100", RangeKind::kPartial, 900, 999},
      {"bytes=-5000", RangeKind::kPartial, 0, 999},
      {"bytes=999-999", RangeKind::kPartial, 999, 999},
      {"bytes=1000-", RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=-0", RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=5-2", RangeKind::kWhole, 0, 0},
      {"bytes=0-1,5-6", RangeKind::kWhole, 0, 0},
      {"items=0-1", RangeKind::kWhole, 0, 0},
      {"bytes=a-b", RangeKind::kWhole, 0, 0},
      {"bytes=-", RangeKind::kWhole, 0, 0},
      {"bytes=99999999999999999999-", RangeKind::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    RangeRequest r = parseRange(c.header, 1000);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // Bounds are compared only for partial answers, since only those carry a range to serve.
    if (r.kind == RangeKind::kPartial) {
      EXPECT_EQ(r.range.first, c.first) << c.header;
      EXPECT_EQ(r.range.last, c.last) << c.header;
    }
  }
  // With zero bytes even a range from byte 0 or a suffix is unsatisfiable, as there is no byte to
  // send.
  EXPECT_EQ(parseRange("bytes=0-", 0).kind, RangeKind::kUnsatisfiable);
  EXPECT_EQ(parseRange("bytes=-10", 0).kind, RangeKind::kUnsatisfiable);
}

TEST(ContentDisposition, NamesTheFileSafelyInBothForms) {
  EXPECT_EQ(contentDisposition(true, "photo.jpg"),
            "attachment; filename=\"photo.jpg\"; filename*=UTF-8''photo.jpg");
  // The quotes, CR and LF each become '_' in the fallback, which keeps the space, while the
  // encoded form percent-encodes the space, quotes and line break.
  EXPECT_EQ(contentDisposition(false, "a \"b\"\r\n.txt"),
            "inline; filename=\"a _b___.txt\"; filename*=UTF-8''a%20%22b%22%0D%0A.txt");
  // Each of the two bytes of é becomes one '_' in the fallback.
  EXPECT_EQ(contentDisposition(true, "caf\xC3\xA9.pdf"),
            "attachment; filename=\"caf__.pdf\"; filename*=UTF-8''caf%C3%A9.pdf");
}

TEST(SafeBaseName, KeepsOnlyAPlainNameInsideTheFolder) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Backslashes stay as part of the name, only the part after the last '/' is kept, leading dots
  // and outer spaces go, and a NUL becomes U+FFFD instead of being dropped.
  const Case cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\scan.pdf", "C:\\Users\\me\\scan.pdf"},
      {R"(\\server\share\scan.pdf)", R"(\\server\share\scan.pdf)"},
      {R"(ends in\)", R"(ends in\)"},
      {R"(x\y.txt)", R"(x\y.txt)"},
      {R"(a\..\b.txt)", R"(a\..\b.txt)"},
      {R"(C:notes\a.txt)", R"(C:notes\a.txt)"},
      {"dir/", "upload"},
      {"..", "upload"},
      {".", "upload"},
      {"", "upload"},
      {".bashrc", "bashrc"},
      {"  spaced  ", "spaced"},
      {"line\nbreak\r.txt", "linebreak.txt"},
      {std::string("nul\0name.txt", 12), "nul\xEF\xBF\xBDname.txt"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
      {"caf\xC3\xA9.jpg", "caf\xC3\xA9.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeBaseName(c.in), c.out) << c.in;

  // The 400 bytes must be cut to 254, not 255, so the last é is not split.
  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "\xC3\xA9";  // 400 bytes of two-byte characters
  std::string cut = safeBaseName(longName);
  EXPECT_EQ(cut.size(), 254u);  // 127 whole characters
}

// The root itself, a path escaping through "..", a sibling sharing the root's prefix, relative
// paths and an empty root are all outside.
TEST(IsInside, OnlyPathsBelowTheRoot) {
  EXPECT_TRUE(isInside("/vault/a.jpg", "/vault"));
  EXPECT_TRUE(isInside("/vault/sub/a.jpg", "/vault/"));
  EXPECT_TRUE(isInside("/vault/./a.jpg", "/vault"));
  EXPECT_FALSE(isInside("/vault", "/vault"));
  EXPECT_FALSE(isInside("/vault/../etc/passwd", "/vault"));
  EXPECT_FALSE(isInside("/vaultx/a.jpg", "/vault"));
  EXPECT_FALSE(isInside("vault/a.jpg", "vault"));
  EXPECT_FALSE(isInside("/vault/a.jpg", ""));
}

}  // namespace
}  // namespace web
