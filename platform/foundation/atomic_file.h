// Whole-file reads and atomic replacement. A file written here is either the old one or the
// complete new one, even if the process dies mid-write: the bytes go to a temp file in the same
// folder, are flushed to disk, and the temp file is renamed over the target.
#ifndef PLATFORM_FOUNDATION_ATOMIC_FILE_H_
#define PLATFORM_FOUNDATION_ATOMIC_FILE_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform {

// The temporary file is "<name>.tmp-<pid>-<number>": at most this many bytes longer than the
// target's own name (a pid of at most 7 digits, a number of at most 9), which callers that build
// long names must leave room for within the 255 bytes a name may have.
inline constexpr size_t kAtomicTempSuffixMaxBytes = 22;

// Replaces `path` with `bytes`, created with `mode` (0600 for secrets). The folder must exist.
absl::Status writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                 std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write |
                                                               std::filesystem::perms::group_read |
                                                               std::filesystem::perms::others_read);

// Reads a whole file. NotFound when it does not exist; a cap guards against reading a huge file
// into memory by mistake.
absl::StatusOr<std::string> readFile(const std::filesystem::path& path,
                                     size_t max_bytes = size_t{1} << 30);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_ATOMIC_FILE_H_
