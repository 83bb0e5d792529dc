// One cell of the file grid and its model: the file's thumbnail (80 x 80, fitted, rounded) and its
// name on one line, truncated in the middle. The model also offers a subtitle of size and creation
// date ("1.2 MB - Nov 14, 2023"), which no screen shows yet.
#ifndef APP_FILE_CELL_VIEW_H_
#define APP_FILE_CELL_VIEW_H_

#include <memory>
#include <string>

#include "platform/foundation/url.h"
#include "platform/ui/observable.h"
#include "platform/ui/state.h"
#include "platform/ui/view.h"
#include "platform/uikit/image.h"

class FileViewModel : public platform::ui::ObservableObject {
 public:
  explicit FileViewModel(platform::URL fileURL) : fileURL(std::move(fileURL)) {}

  // The size in the file style of the byte-count formatter, then " - " and the creation date in
  // the medium style when the file has one.
  std::string subtitle() const;

  const platform::URL fileURL;
  std::shared_ptr<const platform::uikit::UIImage> fetchedThumb;
  platform::ui::Published<bool> fetchedThumbnail{this, false};
};

struct FileCellView {
  platform::ui::ObservedObject<FileViewModel> viewModel;
  std::shared_ptr<const platform::uikit::UIImage> thumbnail;
  platform::ui::AnyView body() const;
};

#endif  // APP_FILE_CELL_VIEW_H_
