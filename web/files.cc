/*
 * Decides how a vault file goes to the browser: its type and viewer, the bytes a Range header asks
 * for, a Content-Disposition value, the name an upload is stored under, and whether a path lies
 * below a root. contentPolicyFor looks the extension up in a fixed table; contentDisposition and
 * safeBaseName first pass names through sanitizeUtf8.
 */
#include "web/files.h"

#include <map>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "web/html.h"

namespace web {

namespace {

struct TypeEntry {
  const char* mime;
  Viewer viewer;
  bool active;
};

// Keys are lower-case extensions without the dot. The map is allocated on first call and never
// deleted, so no destructor runs at exit. Every active type has the text viewer or none.
const std::map<std::string, TypeEntry>& types() {
  static const auto* table = new std::map<std::string, TypeEntry>{
      {"jpg", {"image/jpeg", Viewer::kImage, false}},
      {"jpeg", {"image/jpeg", Viewer::kImage, false}},
      {"png", {"image/png", Viewer::kImage, false}},
      {"gif", {"image/gif", Viewer::kImage, false}},
      {"webp", {"image/webp", Viewer::kImage, false}},
      {"bmp", {"image/bmp", Viewer::kImage, false}},
      {"avif", {"image/avif", Viewer::kImage, false}},
      {"heic", {"image/heic", Viewer::kNone, false}},
      {"tif", {"image/tiff", Viewer::kNone, false}},
      {"tiff", {"image/tiff", Viewer::kNone, false}},
      {"mp4", {"video/mp4", Viewer::kVideo, false}},
      {"m4v", {"video/mp4", Viewer::kVideo, false}},
      {"mov", {"video/quicktime", Viewer::kVideo, false}},
      {"webm", {"video/webm", Viewer::kVideo, false}},
      {"ogv", {"video/ogg", Viewer::kVideo, false}},
      {"mp3", {"audio/mpeg", Viewer::kAudio, false}},
      {"m4a", {"audio/mp4", Viewer::kAudio, false}},
      {"aac", {"audio/aac", Viewer::kAudio, false}},
      {"wav", {"audio/wav", Viewer::kAudio, false}},
      {"ogg", {"audio/ogg", Viewer::kAudio, false}},
      {"flac", {"audio/flac", Viewer::kAudio, false}},
      {"pdf", {"application/pdf", Viewer::kPdf, false}},
      {"txt", {"text/plain", Viewer::kText, false}},
      {"text", {"text/plain", Viewer::kText, false}},
      {"md", {"text/markdown", Viewer::kText, false}},
      {"csv", {"text/csv", Viewer::kText, false}},
      {"log", {"text/plain", Viewer::kText, false}},
      {"json", {"application/json", Viewer::kText, false}},
      {"html", {"text/html", Viewer::kText, true}},
      {"htm", {"text/html", Viewer::kText, true}},
      {"xhtml", {"application/xhtml+xml", Viewer::kText, true}},
      {"shtml", {"text/html", Viewer::kText, true}},
      {"svg", {"image/svg+xml", Viewer::kText, true}},
      {"svgz", {"image/svg+xml", Viewer::kNone, true}},
      {"xml", {"application/xml", Viewer::kText, true}},
      {"xsl", {"application/xml", Viewer::kText, true}},
      {"xslt", {"application/xslt+xml", Viewer::kText, true}},
      {"js", {"text/javascript", Viewer::kText, true}},
      {"mjs", {"text/javascript", Viewer::kText, true}},
      {"wasm", {"application/wasm", Viewer::kNone, true}},
      {"zip", {"application/zip", Viewer::kNone, false}},
  };
  return *table;
}

// Digits only, so a sign or space fails; 19 digits always fit in uint64_t, so a 20-digit number
// fails and its header gets the whole file.
bool parseNumber(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return absl::SimpleAtoi(absl::string_view(s.data(), s.size()), out);
}

}  // namespace

ContentPolicy contentPolicyFor(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // ".JPG" becomes "jpg"; a name with no extension, or one like ".hidden" that std::filesystem
  // reads as a stem, looks up "" and is served as opaque bytes.
  if (!ext.empty()) ext = absl::AsciiStrToLower(ext.substr(1));
  auto it = types().find(ext);
  if (it == types().end()) return ContentPolicy{"application/octet-stream", Viewer::kNone, false};
  return ContentPolicy{it->second.mime, it->second.viewer, it->second.active};
}

RangeRequest parseRange(std::string_view header, uint64_t size) {
  RangeRequest whole;
  std::string_view h = header;
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  if (h.substr(0, 6) != "bytes=") return whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return whole;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  while (!b.empty() && b.back() == ' ') b.remove_suffix(1);
  uint64_t first = 0, last = 0;
  // A suffix range. On 1000 bytes, "-100" gives bytes 900 to 999 and "-5000" is cut to all 1000,
  // bytes 0 to 999; "-0" or an empty file is unsatisfiable, and "-" does not parse.
  if (a.empty()) {
    // A suffix: the last b bytes.
    if (!parseNumber(b, &last)) return whole;
    if (last == 0 || size == 0) return RangeRequest{RangeKind::kUnsatisfiable, {}};
    uint64_t count = std::min(last, size);
    return RangeRequest{RangeKind::kPartial, {size - count, size - 1}};
  }
  if (!parseNumber(a, &first)) return whole;
  if (b.empty()) {
    // The zero-size guard keeps size - 1 from wrapping; the start check below then makes the range
    // unsatisfiable.
    last = size == 0 ? 0 : size - 1;
  } else if (!parseNumber(b, &last) || last < first) {
    return whole;
  }
  if (first >= size) return RangeRequest{RangeKind::kUnsatisfiable, {}};
  // First is below size here, so size - 1 cannot wrap; "900-5000" on 1000 bytes is cut to 900 to
  // 999.
  last = std::min(last, size - 1);
  return RangeRequest{RangeKind::kPartial, {first, last}};
}

std::string contentDisposition(bool attachment, std::string_view name) {
  std::string clean = sanitizeUtf8(name);
  std::string ascii;
  std::string encoded;
  for (unsigned char c : clean) {
    const bool plain = absl::ascii_isalnum(c) || c == '.' || c == '-' || c == '_';
    // The quoted fallback keeps printable ASCII except quote, backslash and percent; any other
    // byte becomes '_', so the two bytes of "é" give "__".
    ascii.push_back(c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%' ? c : '_');
    // Every other byte is percent-encoded in upper-case hex, é as "%C3%A9".
    if (plain) {
      encoded.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  // Each byte adds one fallback character, so only an empty name gets here.
  if (ascii.empty()) ascii = "file";
  return absl::StrCat(attachment ? "attachment" : "inline", "; filename=\"", ascii,
                      "\"; filename*=UTF-8''", encoded);
}

std::string safeBaseName(std::string_view name) {
  // A backslash is a character like any other in a file name here, wherever it stands: a browser
  // sends a file's own name, never a path.
  size_t cut = name.find_last_of('/');
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string clean;
  for (char c : sanitizeUtf8(name)) {
    const auto u = static_cast<unsigned char>(c);
    // A NUL already became U+FFFD in sanitizeUtf8, so it survives as that character; the other
    // controls are dropped.
    if (u < 0x20 || u == 0x7F) continue;
    clean.push_back(c);
  }
  // Leading dots would hide the file or name a folder; spaces at the ends are lost on display.
  size_t start = clean.find_first_not_of(". ");
  // ".." and "." become empty here, and ".bashrc" becomes "bashrc".
  clean = start == std::string::npos ? "" : clean.substr(start);
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  // Walking back past continuation bytes keeps whole characters: 200 two-byte é make 400 bytes,
  // byte 255 continues a character, so the name is cut to 254.
  if (clean.size() > 255) {
    size_t end = 255;
    while (end > 0 && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
    clean.resize(end);
  }
  if (clean.empty()) return "upload";
  return clean;
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (root.empty() || path.empty()) return false;
  std::filesystem::path p = path.lexically_normal();
  std::filesystem::path r = root.lexically_normal();
  if (!p.is_absolute() || !r.is_absolute()) return false;
  std::filesystem::path rel = p.lexically_relative(r);
  // The root itself gives "."; a sibling like "/vaultx/a.jpg" gives "../vaultx/a.jpg" and fails in
  // the loop below.
  if (rel.empty() || rel == ".") return false;
  for (const auto& part : rel) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace web
