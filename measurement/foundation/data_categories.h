// Small helpers on bytes and strings used across the library: MD5 digests and their low 64 bits
// (fingerprints of stored metadata), URL query strings, and bit strings.
//
// MD5 is BoringSSL's. Strings are UTF-8.
#ifndef MEASUREMENT_FOUNDATION_DATA_CATEGORIES_H_
#define MEASUREMENT_FOUNDATION_DATA_CATEGORIES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The 16-byte MD5 digest (RFC 1321) of `data`.
std::string apm_MD5Data(std::string_view data);
// The last 8 bytes of `data` read as a big-endian number; shorter data is read whole; empty gives
// 0.
uint64_t apm_64LeastSignificantBits(std::string_view data);
// Digest bytes 8 to 15 of the MD5 of `data` as a big-endian signed number.
int64_t apm_64LSBMD5(std::string_view data);
// The lower-case hexadecimal MD5 of the text's UTF-8 bytes (32 characters).
std::string apm_MD5String(std::string_view text);

// "key=value" pairs joined by "&", in the map's order, each side percent-encoded so that it reads
// back unchanged (see apm_percentEncodeQueryComponent). An empty map gives "".
std::string apm_queryString(const std::map<std::string, std::string>& dictionary);
// Percent-encodes every byte outside the URL query characters, and also "&", "=", "+" and "#",
// which would otherwise change how the query splits.
std::string apm_percentEncodeQueryComponent(std::string_view text);

// Parses "a=1&b&a=2": pieces split at "&", empty pieces skipped, each split at its first "="
// (a piece without "=" maps to ""), keys and values unescaped (a failed unescape gives ""). For a
// key given twice the first occurrence wins.
std::map<std::string, std::string> apm_dictionaryWithHttpArgumentsString(std::string_view text);

// "+" becomes " ", then percent escapes are decoded; nullopt for a malformed escape.
std::optional<std::string> apm_stringByUnescapingFromURLArgument(std::string_view text);

// The number of Unicode scalar values in UTF-8 text (its length in UTF-32). A byte that is not part
// of a valid sequence counts as one.
int64_t apm_UTF32Length(std::string_view text);
// The text in UTF-32 little-endian, at most `maxBytes` bytes of it (whole code points only); false
// when the text does not fit or is not valid UTF-8.
bool apm_getUTF32Bytes(std::string_view text, std::string* buffer, size_t maxBytes);
// The first `maxCodePoints` code points of the text (whole sequences, never a split one).
std::string apm_prefixOfCodePoints(std::string_view text, int64_t maxCodePoints);

// True when 0 <= index < length and the character there is "1". Bit strings are ASCII.
bool isBitEnabledAtIndex(std::string_view bits, int64_t index);

#endif  // MEASUREMENT_FOUNDATION_DATA_CATEGORIES_H_
