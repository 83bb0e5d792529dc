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
// The same for the PDF at `path`, which poppler reads where it lies, taking only what it needs (the
// cross-reference table, the first page and what that page draws): a scanned book of hundreds of
// megabytes is never held whole.
absl::StatusOr<Bitmap> renderPdfFileFirstPage(const std::string& path, int box);

}  // namespace platform::thumbnails

#endif  // PLATFORM_THUMBNAILS_PDF_RENDERER_H_
