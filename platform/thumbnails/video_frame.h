// A frame of a video as a small PNG, made by libffmpegthumbnailer in a separate process: Debian's
// ffmpegthumbnailer front end, started without a shell and with a fixed argument list. The video
// decoders run in that child, never in the app: libavformat brings OpenSSL's libssl.so.3 along
// (through its network protocols), which must not load beside BoringSSL, and a damaged video can
// only take the child down. The child gets no environment but PATH, stdin and stderr on /dev/null,
// no other descriptor, a time limit and a cap on what it may print; it is killed past either.
#ifndef PLATFORM_THUMBNAILS_VIDEO_FRAME_H_
#define PLATFORM_THUMBNAILS_VIDEO_FRAME_H_

#include <chrono>
#include <filesystem>
#include <string>

#include "absl/status/statusor.h"

namespace platform::thumbnails {

// The program used ("" turns video thumbnails off). Default: /usr/bin/ffmpegthumbnailer.
std::filesystem::path videoThumbnailerPath();
void setVideoThumbnailerPath(std::filesystem::path program);

struct VideoFrameOptions {
  // The frame's longest side, in pixels.
  int box = 250;
  // Real time the child may take: it runs outside the dispatch runtime, whatever clock that uses.
  std::chrono::milliseconds timeLimit{20'000};
  // The most PNG bytes accepted from the child; 0: framePngLimit(box).
  size_t maxOutput = 0;
};

// The most a PNG of a `box` x `box` frame may take: its pixels stored without compression (4 bytes
// each, a filter byte a row), plus what deflate's stored blocks, the chunks and the header add. A
// frame of noise compresses to about that; nothing honest takes more.
size_t framePngLimit(int box);

// A PNG of the frame at 10% of the video. `video` must be an absolute path.
absl::StatusOr<std::string> videoFramePng(const std::filesystem::path& video,
                                          const VideoFrameOptions& options = {});

}  // namespace platform::thumbnails

#endif  // PLATFORM_THUMBNAILS_VIDEO_FRAME_H_
