/*
 * Gives the picker enums printable names and carries out the two pickers' pick and cancel paths.
 * Each pick goes through checkPickedFile and the picker's own rules: the selection count for
 * documents, and the source and media type for images. The delegate is called only after every
 * check has passed, so it hears of a whole pick or of nothing. The delegate is locked from a weak
 * reference at call time; if it is gone, the pick still returns OK and nobody is told. Cancelling
 * skips every check.
 */
#include "platform/uikit/pickers.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/foundation/file_manager.h"

namespace platform::uikit {

// Values outside the enumerators, such as one cast from a stored number, fall out of the switch
// and get "unknown".
const char* name(UIDocumentPickerMode mode) {
  switch (mode) {
    case UIDocumentPickerMode::kImport:
      return "import";
    case UIDocumentPickerMode::kOpen:
      return "open";
    case UIDocumentPickerMode::kExportToService:
      return "exportToService";
    case UIDocumentPickerMode::kMoveToService:
      return "moveToService";
  }
  return "unknown";
}

const char* name(UIImagePickerControllerSourceType type) {
  switch (type) {
    case UIImagePickerControllerSourceType::kPhotoLibrary:
      return "photoLibrary";
    case UIImagePickerControllerSourceType::kCamera:
      return "camera";
    case UIImagePickerControllerSourceType::kSavedPhotosAlbum:
      return "savedPhotosAlbum";
  }
  return "unknown";
}

// Two refusals, both InvalidArgument: a URL that yields no local file path, and a path where the
// file manager finds no item.
absl::Status checkPickedFile(const URL& url) {
  absl::StatusOr<std::filesystem::path> path = url.filePath();
  if (!path.ok()) return absl::InvalidArgumentError("a picked file must be a local file URL");
  if (!FileManager::itemExists(*path)) {
    return absl::InvalidArgumentError("a picked file must exist");
  }
  return absl::OkStatus();
}

// --- Document picker ---------------------------------------------------------------------------

UIDocumentPickerViewController::UIDocumentPickerViewController(
    std::vector<std::string> documentTypes, UIDocumentPickerMode mode)
    : documentTypes_(std::move(documentTypes)), mode_(mode) {}

// Checks run in order: empty, then count, then each URL in turn. The first failing URL's status is
// returned, so with [a.jpg, missing.txt] the delegate hears nothing at all.
absl::Status UIDocumentPickerViewController::pick(const std::vector<URL>& urls) {
  if (urls.empty()) return absl::InvalidArgumentError("nothing was picked");
  if (urls.size() > 1 && !allowsMultipleSelection_) {
    return absl::InvalidArgumentError("this picker takes one document");
  }
  for (const URL& url : urls) {
    if (absl::Status s = checkPickedFile(url); !s.ok()) return s;
  }
  if (auto d = delegate()) d->documentPickerDidPickDocumentsAtURLs(*this, urls);
  return absl::OkStatus();
}

void UIDocumentPickerViewController::cancel() {
  if (auto d = delegate()) d->documentPickerWasCancelled(*this);
}

// --- Image picker ------------------------------------------------------------------------------

bool UIImagePickerController::isSourceTypeAvailable(UIImagePickerControllerSourceType type) {
  // Only the camera is refused; the photo library and the saved photos album both count as
  // available.
  return type != UIImagePickerControllerSourceType::kCamera;
}

absl::Status UIImagePickerController::pickMedia(const URL& file, const char* mediaType,
                                                const char* urlKey) {
  // The source is checked before the media type and the file, so a camera picker refuses even an
  // existing movie that it offers.
  if (!isSourceTypeAvailable(sourceType_)) {
    return absl::InvalidArgumentError(
        absl::StrCat("the ", name(sourceType_), " is not available here"));
  }
  if (std::find(mediaTypes_.begin(), mediaTypes_.end(), mediaType) == mediaTypes_.end()) {
    return absl::InvalidArgumentError(absl::StrCat("this picker does not offer ", mediaType));
  }
  if (absl::Status s = checkPickedFile(file); !s.ok()) return s;
  // The info holds exactly two entries: the media type as text, and the file URL under `urlKey`.
  finishPicking({{UIImagePickerControllerMediaType, std::string(mediaType)}, {urlKey, file}});
  return absl::OkStatus();
}

absl::Status UIImagePickerController::pickImage(const URL& imageFile) {
  return pickMedia(imageFile, kPickerMediaTypeImage, UIImagePickerControllerImageURL);
}

absl::Status UIImagePickerController::pickMovie(const URL& movieFile) {
  return pickMedia(movieFile, kPickerMediaTypeMovie, UIImagePickerControllerMediaURL);
}

// No checks here: pickMedia calls this only after its own checks, and a direct call reports
// whatever info it is given.
void UIImagePickerController::finishPicking(const UIImagePickerInfo& info) {
  if (auto d = delegate()) d->imagePickerControllerDidFinishPickingMediaWithInfo(*this, info);
}

void UIImagePickerController::cancel() {
  if (auto d = delegate()) d->imagePickerControllerDidCancel(*this);
}

}  // namespace platform::uikit
