/*
 * Computes MD5 digests and their low 64 bits, builds and parses URL query strings, counts and
 * converts UTF-8 text by code point, and reads characters of "0"/"1" bit strings. The query
 * builder and parser are meant to round-trip: apm_percentEncodeQueryComponent escapes every byte
 * that apm_stringByUnescapingFromURLArgument would change or that
 * apm_dictionaryWithHttpArgumentsString would split on. The UTF-8 walks use ICU's U8_NEXT, which
 * takes int32_t indices, so each function either caps or windows its input to fit.
 */
#include "measurement/foundation/data_categories.h"

#include <openssl/md5.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "absl/strings/str_split.h"

namespace {

// strchr also matches the terminating zero byte, so a '\0' in the text would count as a query
// character without the explicit c != '\0' test.
bool isQueryCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The URL query characters, less those that separate or re-read query parts.
  return std::strchr("!$'()*,-./:;?@_~", c) != nullptr && c != '\0';
}

// The value of one hexadecimal digit in either case, or -1 so the caller can reject the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string apm_MD5Data(std::string_view data) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// For 16 bytes of input only bytes 8 to 15 are kept, the first of them ending up as the highest
// byte of the result.
uint64_t apm_64LeastSignificantBits(std::string_view data) {
  if (data.size() > 8) data = data.substr(data.size() - 8);
  uint64_t value = 0;
  // Each byte shifts the earlier ones up by 8 bits, so the first kept byte is the most
  // significant; "\x01\x02" gives 0x0102, which is 258.
  for (char c : data) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// The unsigned result is reinterpreted as signed, so a digest whose byte 8 has its top bit set
// gives a negative number.
int64_t apm_64LSBMD5(std::string_view data) {
  return static_cast<int64_t>(apm_64LeastSignificantBits(apm_MD5Data(data)));
}

// Each digest byte becomes two lower-case hex digits, high nibble first, so 16 bytes give 32
// characters.
std::string apm_MD5String(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest = apm_MD5Data(text);
  std::string out;
  out.reserve(32);
  for (char c : digest) {
    auto u = static_cast<unsigned char>(c);
    out += kHex[u >> 4];
    out += kHex[u & 0xf];
  }
  return out;
}

// Each byte of a multi-byte UTF-8 sequence is escaped on its own, with upper-case hex; a space
// becomes "%20", never "+".
std::string apm_percentEncodeQueryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (isQueryCharacter(u)) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

// Keys come out in the map's sorted order, and an empty key or value still writes its "=".
std::string apm_queryString(const std::map<std::string, std::string>& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) {
    if (!out.empty()) out += '&';
    out += apm_percentEncodeQueryComponent(key);
    out += '=';
    out += apm_percentEncodeQueryComponent(value);
  }
  return out;
}

std::optional<std::string> apm_stringByUnescapingFromURLArgument(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // "+" is turned into a space before any escape is read, so only "%2B" or "%2b" yields a
    // literal "+".
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Needs two characters after the "%": for "%4" i is 0, size is 2, so 0 + 2 >= 2 rejects it.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Text without any "&" is a single piece.
std::map<std::string, std::string> apm_dictionaryWithHttpArgumentsString(std::string_view text) {
  std::map<std::string, std::string> out;
  std::vector<absl::string_view> pieces =
      absl::StrSplit(absl::string_view(text.data(), text.size()), '&', absl::SkipEmpty());
  // From the last piece to the first, each setting its key: the first occurrence wins.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece(it->data(), it->size());
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // A key or value whose unescape fails is stored as "", so "bad=%zz" yields bad -> "".
    out[apm_stringByUnescapingFromURLArgument(key).value_or("")] =
        apm_stringByUnescapingFromURLArgument(value).value_or("");
  }
  return out;
}

// An index that is negative or not below the length reads as off rather than failing.
bool isBitEnabledAtIndex(std::string_view bits, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= bits.size()) return false;
  return bits[static_cast<size_t>(index)] == '1';
}

int64_t apm_UTF32Length(std::string_view text) {
  int64_t count = 0;
  // ICU's macros index with int32_t: walk the text in windows of at most 1 GiB.
  while (!text.empty()) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    // Each window is at most 2^30 bytes, which fits in int32_t.
    int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), size_t{1} << 30));
    int32_t i = 0;
    while (i < length) {
      UChar32 c;
      // An ill-formed byte still advances i and is counted as one, which keeps the loop moving on
      // invalid text.
      U8_NEXT(s, i, length, c);
      (void)c;
      ++count;
    }
    text.remove_prefix(static_cast<size_t>(i));
  }
  return count;
}

bool apm_getUTF32Bytes(std::string_view text, std::string* buffer, size_t maxBytes) {
  if (!buffer) return false;
  buffer->clear();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // Text too long for ICU's int32_t indices is refused outright.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    // The room check comes before the write, so the buffer never grows past maxBytes; on any false
    // return it holds the code points written so far.
    if (buffer->size() + 4 > maxBytes) return false;
    // Lowest byte first, which makes the output little-endian.
    for (int shift = 0; shift < 32; shift += 8) {
      buffer->push_back(static_cast<char>((static_cast<uint32_t>(c) >> shift) & 0xff));
    }
  }
  return true;
}

std::string apm_prefixOfCodePoints(std::string_view text, int64_t maxCodePoints) {
  if (maxCodePoints <= 0) return "";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // Only the first INT32_MAX bytes can be walked; a longer text is cut there.
  int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  int64_t count = 0;
  while (i < length && count < maxCodePoints) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    (void)c;
    ++count;
  }
  // i stops at the end of the last whole sequence read, so a multi-byte code point is either kept
  // entirely or dropped.
  return std::string(text.substr(0, static_cast<size_t>(i)));
}
