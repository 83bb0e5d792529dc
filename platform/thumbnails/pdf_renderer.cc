/*
 * Renders the first page of a PDF with poppler into an RGB bitmap no larger than `box` x `box`.
 * Both entry points check `box`, take one process-wide mutex, mute poppler's diagnostics and load
 * the document (from memory or from a path) before handing it to renderFirstPage. renderFirstPage
 * checks the document, picks a resolution from the page size, copies the rendered rows into a
 * packed buffer and passes the result through fitBitmap. Loading, rendering and destroying the
 * document all happen while the mutex is held.
 */
#include "platform/thumbnails/pdf_renderer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "poppler-document.h"
#include "poppler-global.h"
#include "poppler-image.h"
#include "poppler-page-renderer.h"
#include "poppler-page.h"

namespace platform::thumbnails {

namespace {

// Allocated once and never deleted, so the mutex stays valid even while other statics are torn
// down at exit.
absl::Mutex& popplerMutex() {
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

// poppler prints what it dislikes in a document to stderr; a damaged file is reported by our
// result instead.
void quiet(const std::string&, void*) {}

// Installing the no-op handler needs to happen only once, so later calls do nothing.
void silencePoppler() {
  static std::once_flag silenced;
  std::call_once(silenced, [] { poppler::set_debug_error_function(quiet, nullptr); });
}

// Under popplerMutex(), like the loading of `doc`.
absl::StatusOr<Bitmap> renderFirstPage(std::unique_ptr<poppler::document> doc, int box) {
  // Checks run in this order, so a locked document reports the password error even if it also has
  // no pages.
  if (!doc) return absl::InvalidArgumentError("unreadable PDF");
  if (doc->is_locked()) return absl::FailedPreconditionError("the PDF needs a password");
  if (doc->pages() < 1) return absl::InvalidArgumentError("the PDF has no pages");
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  if (!page) return absl::InvalidArgumentError("unreadable first page");
  const poppler::rectf rect = page->page_rect();
  const double longest = std::max(rect.width(), rect.height());
  // Written as a negation so that a NaN size is rejected as well as zero.
  if (!(longest > 0)) return absl::InvalidArgumentError("the first page has no size");
  // Points are 1/72 inch: this resolution makes the longest side `box` pixels.
  const double dpi = 72.0 * box / longest;

  // Example: a 200 x 100 point page with `box` 256 gives 72 * 256 / 200 = 92.16 dpi, which renders
  // 256 x 128 pixels.
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_rgb24);
  poppler::image image = renderer.render_page(page.get(), dpi, dpi);
  if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) {
    return absl::InvalidArgumentError("the first page could not be drawn");
  }
  Bitmap bitmap;
  bitmap.width = image.width();
  bitmap.height = image.height();
  bitmap.channels = 3;
  bitmap.pixels.resize(static_cast<size_t>(bitmap.width) * bitmap.height * 3);
  // The source stride is bytes_per_row, so any padding at the end of each poppler row is dropped
  // from the packed bitmap.
  const size_t row = static_cast<size_t>(bitmap.width) * 3;
  for (int y = 0; y < bitmap.height; ++y) {
    std::memcpy(&bitmap.pixels[y * row],
                image.const_data() + static_cast<size_t>(y) * image.bytes_per_row(), row);
  }
  // Rounding may leave a pixel over the box.
  return fitBitmap(bitmap, box);
}

}  // namespace

absl::StatusOr<Bitmap> renderPdfFirstPage(std::string_view data, int box) {
  if (box <= 0) return absl::InvalidArgumentError("thumbnail size must be positive");
  // load_from_raw_data takes an int length, so larger inputs are refused here rather than
  // truncated.
  if (data.empty() || data.size() > static_cast<size_t>(INT_MAX)) {
    return absl::InvalidArgumentError("file size out of range");
  }
  // Held until renderFirstPage returns, which is when the document is destroyed.
  absl::MutexLock lock(&popplerMutex());
  silencePoppler();
  return renderFirstPage(std::unique_ptr<poppler::document>(poppler::document::load_from_raw_data(
                             data.data(), static_cast<int>(data.size()))),
                         box);
}

// Only `box` is checked; a missing or unreadable file leaves the document null and is reported by
// renderFirstPage.
absl::StatusOr<Bitmap> renderPdfFileFirstPage(const std::string& path, int box) {
  if (box <= 0) return absl::InvalidArgumentError("thumbnail size must be positive");
  absl::MutexLock lock(&popplerMutex());
  silencePoppler();
  return renderFirstPage(
      std::unique_ptr<poppler::document>(poppler::document::load_from_file(path)), box);
}

}  // namespace platform::thumbnails
