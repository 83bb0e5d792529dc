// The platform's thumbnail generator (QLThumbnailGenerator), as the vault's thumbnail fetcher asks
// it: a request names a file URL, a size in points, a scale and the representation types wanted;
// the generator answers once, on a queue of its choosing, with the best representation it could
// make or with an error.
//
// Real implementation: only real thumbnails are made here (thumbnail_maker.h); icons and
// low-quality thumbnails are the app's business, so a request that does not allow the thumbnail
// type is answered with an error. Work runs on the runtime's global user-initiated queue, so
// requests run in parallel under the threaded runtime and in submission order under the manual
// one.
#ifndef PLATFORM_THUMBNAILS_THUMBNAIL_GENERATOR_H_
#define PLATFORM_THUMBNAILS_THUMBNAIL_GENERATOR_H_

#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "platform/foundation/url.h"
#include "platform/uikit/image.h"
#include "platform/uikit/types.h"

namespace platform::thumbnails {

// Raw values of the platform's representation-type set.
enum QLThumbnailRepresentationType : unsigned {
  kQLThumbnailRepresentationTypeIcon = 1u << 0,
  kQLThumbnailRepresentationTypeLowQualityThumbnail = 1u << 1,
  kQLThumbnailRepresentationTypeThumbnail = 1u << 2,
  kQLThumbnailRepresentationTypeAll = 7u,
};

struct QLThumbnailGenerationRequest {
  URL fileURL;
  uikit::CGSize size;  // points
  double scale = 1.0;  // pixels per point
  unsigned representationTypes = kQLThumbnailRepresentationTypeAll;
};

class QLThumbnailRepresentation {
 public:
  QLThumbnailRepresentation(QLThumbnailRepresentationType type,
                            std::shared_ptr<const uikit::UIImage> image)
      : type_(type), image_(std::move(image)) {}
  QLThumbnailRepresentationType type() const { return type_; }
  // The picture; null when the representation holds none.
  const std::shared_ptr<const uikit::UIImage>& UIImage() const { return image_; }

 private:
  QLThumbnailRepresentationType type_;
  std::shared_ptr<const uikit::UIImage> image_;
};

class QLThumbnailGenerator {
 public:
  using Handler =
      std::function<void(std::shared_ptr<const QLThumbnailRepresentation>, absl::Status)>;

  static std::shared_ptr<QLThumbnailGenerator> make() {
    return std::make_shared<QLThumbnailGenerator>();
  }

  // Returns at once; `handler` runs exactly once, later, on the generator's queue: with a
  // representation and OK, or with null and the reason.
  void generateBestRepresentation(const QLThumbnailGenerationRequest& request, Handler handler);
};

}  // namespace platform::thumbnails

#endif  // PLATFORM_THUMBNAILS_THUMBNAIL_GENERATOR_H_
