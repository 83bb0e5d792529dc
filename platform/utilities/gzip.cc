/*
 * Compresses bytes into one gzip member and inflates gzip or zlib streams through zlib, one 64 KiB
 * stack buffer at a time. Both loops take their input through refill(). Inflation checks each
 * chunk against the caller's cap before appending it, so an over-limit result is dropped whole.
 */
#include "platform/utilities/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace {

// zlib counts in uInt; feed larger buffers in slices.
constexpr size_t kMaxSlice = UINT_MAX;
constexpr size_t kChunk = 64 * 1024;

// Adds bytes to the stream's input window from the part of `data` not yet consumed.
void refill(z_stream& stream, std::string_view data, size_t& offset) {
  // Refills only an empty window: zlib may still hold unread bytes of the last slice, and
  // overwriting next_in would skip them.
  if (stream.avail_in != 0 || offset >= data.size()) return;
  size_t slice = std::min(kMaxSlice, data.size() - offset);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
  stream.avail_in = static_cast<uInt>(slice);
  offset += slice;
}

// zlib's own message when it set one, else the numeric code.
std::string zlibMessage(const z_stream& stream, int code) {
  return stream.msg ? std::string(stream.msg) : absl::StrCat("zlib error ", code);
}

}  // namespace

absl::StatusOr<std::string> doz_dataByGzippingData(std::string_view data) {
  z_stream stream{};
  // 15 window bits + 16 asks zlib for a gzip header and trailer.
  int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return absl::InternalError(absl::StrCat("deflateInit2 failed: ", rc));

  std::string out;
  size_t offset = 0;
  char buffer[kChunk];
  for (;;) {
    refill(stream, data, offset);
    // Z_FINISH is requested once every byte has been handed over, and it is repeated until
    // Z_STREAM_END because one buffer may not hold the rest. Empty input finishes at once.
    int flush = (offset >= data.size()) ? Z_FINISH : Z_NO_FLUSH;
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = deflate(&stream, flush);
    // Only Z_STREAM_ERROR is fatal; Z_BUF_ERROR just means no progress on this pass.
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&stream);
      return absl::InternalError("deflate failed");
    }
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  return out;
}

absl::StatusOr<std::string> doz_dataByInflatingGzippedData(std::string_view data,
                                                           size_t maxOutputBytes) {
  // Otherwise zlib would get no input at all, and the loop would report a truncated stream.
  if (data.empty()) return std::string();
  z_stream stream{};
  // 15 window bits + 32 detects a gzip or a zlib header.
  int rc = inflateInit2(&stream, 15 + 32);
  if (rc != Z_OK) return absl::InternalError(absl::StrCat("inflateInit2 failed: ", rc));

  std::string out;
  size_t offset = 0;
  char buffer[kChunk];
  absl::Status status;
  for (;;) {
    refill(stream, data, offset);
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    size_t produced = sizeof buffer - stream.avail_out;
    // out never exceeds the cap, so the subtraction cannot wrap. With a cap of 1000, 1000 bytes
    // pass and a 1001st byte fails.
    if (produced > maxOutputBytes - out.size()) {
      status = absl::ResourceExhaustedError(
          absl::StrCat("inflated data exceeds the limit of ", maxOutputBytes, " bytes"));
      break;
    }
    out.append(buffer, produced);
    if (rc == Z_STREAM_END) {
      bool moreInput = stream.avail_in != 0 || offset < data.size();
      if (!moreInput) break;
      // Another gzip member follows.
      rc = inflateReset(&stream);
      if (rc != Z_OK) {
        status = absl::InvalidArgumentError(zlibMessage(stream, rc));
        break;
      }
      continue;
    }
    // Z_BUF_ERROR with all input used and nothing produced means the stream stopped before its
    // end.
    if (rc == Z_BUF_ERROR && stream.avail_in == 0 && offset >= data.size() && produced == 0) {
      status = absl::DataLossError("gzip stream is truncated");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      status = absl::InvalidArgumentError(zlibMessage(stream, rc));
      break;
    }
  }
  inflateEnd(&stream);
  if (!status.ok()) return status;
  return out;
}
