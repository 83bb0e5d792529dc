// Gzip compression and inflation of byte strings, over zlib.
//
// Inflation always runs against an output cap: compressed bodies come from the network and from
// files, and a few kilobytes of hostile input can expand to gigabytes. Input that would inflate
// past the cap fails with ResourceExhausted and nothing is kept.
#ifndef PLATFORM_UTILITIES_GZIP_H_
#define PLATFORM_UTILITIES_GZIP_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

// The cap used when the caller names none: far above any message the measurement library sends or
// receives, far below what would hurt the process.
inline constexpr size_t kDOZDefaultInflateLimit = size_t{32} << 20;

// A gzip stream (RFC 1952) holding `data`. Empty input gives a valid stream of nothing.
absl::StatusOr<std::string> doz_dataByGzippingData(std::string_view data);

// The bytes held in a gzip (or zlib) stream; concatenated gzip members are joined. Empty input
// gives empty output. Fails with InvalidArgument (DataLoss for a truncated stream) on a damaged
// stream and with ResourceExhausted when the output would pass `maxOutputBytes`.
absl::StatusOr<std::string> doz_dataByInflatingGzippedData(
    std::string_view data, size_t maxOutputBytes = kDOZDefaultInflateLimit);

#endif  // PLATFORM_UTILITIES_GZIP_H_
