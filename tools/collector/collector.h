// The loopback collector: a stand-in for the measurement services that a developer runs beside the
// vault. It answers the configuration fetch from a file (or with 404), takes every upload, and
// prints what each upload carried as JSON lines: one line per bundle, then one per event of it.
//
// Batches are read with the independent protocol-buffer reader of testing/, never with the
// library's own message code, so what it prints is what went over the wire.
#ifndef TOOLS_COLLECTOR_COLLECTOR_H_
#define TOOLS_COLLECTOR_COLLECTOR_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace collector {

struct Options {
  uint16_t port = 8417;
  // Served for every "/config/app/..." request with 200; absent: 404 ("use the defaults").
  std::optional<std::filesystem::path> configFile;
  // The answer to every upload.
  int uploadStatus = 204;
};

// "--port N", "--config FILE", "--upload-status CODE"; "--help" gives an error with the usage.
absl::StatusOr<Options> parseArguments(const std::vector<std::string>& arguments);
std::string usage();

// The JSON lines of one uploaded batch (numbered `upload` from 1). Fails when the body is not a
// batch message.
absl::StatusOr<std::vector<std::string>> batchToJsonLines(std::string_view body, int64_t upload);

}  // namespace collector

#endif  // TOOLS_COLLECTOR_COLLECTOR_H_
