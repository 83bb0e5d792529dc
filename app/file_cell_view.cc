/*
 * Formats a file's size-and-date subtitle and lays out one grid cell: the thumbnail stacked over
 * the name. The image animates with ease-in whenever the model's fetchedThumbnail flag changes,
 * using the flag as the animation value.
 */
#include "app/file_cell_view.h"

#include "absl/strings/str_format.h"
#include "app/url_extension.h"
#include "platform/foundation/formatters.h"

namespace ui = platform::ui;

std::string FileViewModel::subtitle() const {
  const std::optional<std::string> date = formattedDate(fileURL);
  const uint64_t size = totalFileSize(fileURL);
  // The formatter takes a signed count, so a total above INT64_MAX is clamped to it instead of
  // turning negative.
  const std::string bytes = platform::formatByteCount(
      size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size),
      platform::ByteCountStyle::kFile);
  // Without a creation date, only the size is shown.
  if (!date) return bytes;
  return absl::StrFormat("%s - %s", bytes, *date);
}

ui::AnyView FileCellView::body() const {
  return ui::ZStack({ui::VStack({
      ui::Image(thumbnail)
          .resizable()
          .aspectRatio(ui::ContentMode::kFit)
          .frame(80, 80)
          .animation(ui::Animation::easeIn(),
                     viewModel->fetchedThumbnail.get() ? "fetched" : "not fetched")
          .clipped()
          .clipShape(ui::RoundedRectangle(8, ui::RoundedCornerStyle::kContinuous))
          .shadow(ui::Color(platform::uikit::UIColor::systemGray().withAlphaComponent(0.5)), 2),
      ui::Text(viewModel->fileURL.lastPathComponent())
          .lineLimit(1)
          .truncationMode("middle")
          .font(ui::Font::system(16, ui::FontWeight::kMedium))
          .frame(ui::Frame{.maxWidth = ui::kInfinity}),
  })});
}
