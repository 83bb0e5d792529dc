/*
 * Answers thumbnail requests: generate turns the requested point size and scale into a pixel box,
 * makes the thumbnail from the file's path, and wraps the encoded result in a UIImage sized in
 * points. generateBestRepresentation copies the request and handler onto the user-initiated global
 * queue and calls the handler there with either the representation or the error.
 */
#include "platform/thumbnails/thumbnail_generator.h"

#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/dispatch/queue.h"
#include "platform/thumbnails/thumbnail_maker.h"

namespace platform::thumbnails {

namespace {

absl::StatusOr<std::shared_ptr<const QLThumbnailRepresentation>> generate(
    const QLThumbnailGenerationRequest& request) {
  if (!(request.representationTypes & kQLThumbnailRepresentationTypeThumbnail)) {
    return absl::UnimplementedError("only thumbnails are generated here");
  }
  const double longest = std::max(request.size.width, request.size.height) * request.scale;
  // Also rejects a NaN or zero size. Example: 60 x 40 points at scale 3 gives a longest side of
  // 180, so the box is 180 pixels.
  if (!(longest >= 1) || longest > kMaxThumbnailBox) {
    return absl::InvalidArgumentError("thumbnail size out of range");
  }
  absl::StatusOr<std::filesystem::path> path = request.fileURL.filePath();
  if (!path.ok()) return path.status();
  const int box = static_cast<int>(std::lround(longest));
  absl::StatusOr<Thumbnail> thumbnail = makeThumbnail(*path, box);
  if (!thumbnail.ok()) return thumbnail.status();
  // Sizes of images are in points.
  const uikit::CGSize points{thumbnail->width / request.scale, thumbnail->height / request.scale};
  auto image =
      uikit::UIImage::withData(std::move(thumbnail->data), thumbnail->mimeType, points,
                               absl::StrCat("thumbnail of ", request.fileURL.lastPathComponent()));
  return std::make_shared<const QLThumbnailRepresentation>(kQLThumbnailRepresentationTypeThumbnail,
                                                           std::move(image));
}

}  // namespace

void QLThumbnailGenerator::generateBestRepresentation(const QLThumbnailGenerationRequest& request,
                                                      Handler handler) {
  dispatch::globalQueue(dispatch::QoS::kUserInitiated)
      ->async([request, handler = std::move(handler)] {
        auto result = generate(request);
        if (result.ok()) {
          // On success the status passed is OK; on failure the representation is null, so the
          // handler is called exactly once either way.
          handler(*std::move(result), absl::OkStatus());
        } else {
          handler(nullptr, result.status());
        }
      });
}

}  // namespace platform::thumbnails
