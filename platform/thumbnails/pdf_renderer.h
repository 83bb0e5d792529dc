// The first page of a PDF as a small picture, through poppler. Documents that need a password, have
// no pages or cannot be read give an error. Rendering is serialised process-wide: poppler's global
// state is not meant for several threads at once, and PDFs are few among the vault's files.
#ifndef PLATFORM_THUMBNAILS_PDF_RENDERER_H_
#define PLATFORM_THUMBNAILS_PDF_RENDERER_H_

#include <string_view>

#include "absl/status/statusor.h"
#include "platform/thumbnails/image_codec.h"

namespace platform::thumbnails {

// The first page, rendered on white so that it fits into `box` x `box` pixels (RGB).
absl::StatusOr<Bitmap> renderPdfFirstPage(std::string_view data, int box);

}  // namespace platform::thumbnails

#endif  // PLATFORM_THUMBNAILS_PDF_RENDERER_H_
