// Property-list files: Values written to and read from the XML and binary ("bplist00") formats, the
// formats of preference files and of the app's bundled settings. The real implementation, on
// libplist.
//
// What survives a round trip: every int64 (both extremes included), doubles bit for bit (17
// significant digits in XML), bool, integer and double as three different kinds, data with any
// bytes, strings in any script, arrays and dictionaries. Dates keep microseconds in binary; the XML
// date form has whole seconds, so XML stores a date rounded down to its second.
//
// What has no property-list form, and is refused with an InvalidArgument error naming where it sits
// (for example `root["a"][2]`): null, strings or keys that are not valid UTF-8 or that contain a
// NUL character, dates before 1932-12-13T20:45:53Z or from 2069-01-19T03:14:07Z on (the range the
// format's library keeps), and nesting deeper than kMaxPropertyListDepth.
//
// Reading never trusts the input: anything that is not a well-formed property list of these kinds
// (truncated, damaged, not a property list at all, invalid UTF-8, integers beyond int64,
// keyed-archive UIDs, nesting too deep, object cycles) gives an error, never a crash.
#ifndef PLATFORM_FOUNDATION_PROPERTY_LIST_H_
#define PLATFORM_FOUNDATION_PROPERTY_LIST_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/foundation/value.h"

namespace platform {

enum class PropertyListFormat { kXml, kBinary };

// Arrays and dictionaries may nest this deep (the root counts as one level).
inline constexpr int kMaxPropertyListDepth = 256;
// Property-list files larger than this are neither written nor read (a caller may ask for less).
inline constexpr size_t kMaxPropertyListFileBytes = size_t{64} << 20;

// OK when `value` has a property-list form (see above).
absl::Status checkPropertyList(const Value& value);

absl::StatusOr<std::string> encodePropertyList(const Value& value, PropertyListFormat format);

// Reads either format; `format`, when given, receives the one found.
absl::StatusOr<Value> decodePropertyList(std::string_view bytes,
                                         PropertyListFormat* format = nullptr);

// Encodes and replaces the file atomically (see atomic_file.h). An encoding larger than `maxBytes`
// is refused (ResourceExhausted) and the file is left as it was: what is written here can always
// be read back with the same bound.
absl::Status writePropertyListFile(const std::filesystem::path& path, const Value& value,
                                   PropertyListFormat format,
                                   size_t maxBytes = kMaxPropertyListFileBytes);

// NotFound when the file does not exist; ResourceExhausted when it is larger than `maxBytes`;
// other errors when it cannot be read or decoded.
absl::StatusOr<Value> readPropertyListFile(const std::filesystem::path& path,
                                           PropertyListFormat* format = nullptr,
                                           size_t maxBytes = kMaxPropertyListFileBytes);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_PROPERTY_LIST_H_
