/*
 * Builds the pickers' controllers and coordinators, plus the platform views through which the
 * user's actions in the tree reach a controller. Each picker value makes its Coordinator from a
 * copy of itself, then a controller with that Coordinator as delegate. The controller reports to
 * the delegate, which passes the URLs or the cancel to the value's onComplete or onDismiss.
 * Actions in the view hold the controller only weakly, so an action arriving after the controller
 * is gone does nothing. A pick the controller refuses is logged as a warning and goes no further.
 */
#include "app/pickers.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "platform/foundation/log.h"

namespace ui = platform::ui;
namespace uikit = platform::uikit;
using platform::URL;

namespace {

// Logs why a controller turned a pick down, prefixed with the controller's class name; the screen
// hears nothing.
void refused(const std::string& what, const absl::Status& status) {
  platform::log(platform::LogLevel::kWarning,
                absl::StrCat(what, " refused the pick: ", status.message()));
}

// The value of a "pick" action: URLs, one per line.
absl::StatusOr<std::vector<URL>> parseURLs(const std::string& value) {
  std::vector<URL> urls;
  // Blank lines are skipped, so a trailing newline adds nothing. One unparsable line fails the
  // whole value, and none of the good URLs are kept.
  for (absl::string_view line : absl::StrSplit(value, '\n', absl::SkipEmpty())) {
    absl::StatusOr<URL> url = URL::parse(std::string_view(line.data(), line.size()));
    if (!url.ok()) return url.status();
    urls.push_back(*std::move(url));
  }
  return urls;
}

}  // namespace

ui::AnyView imagePickerView(const std::shared_ptr<uikit::UIImagePickerController>& controller) {
  std::weak_ptr<uikit::UIImagePickerController> weak = controller;
  // Makes the handler for one action; `movie` selects pickMovie over pickImage, so one lambda body
  // serves both "pickMovie" and "pickImage".
  auto pickOne = [weak](bool movie) {
    return [weak, movie](const std::string& value) {
      auto picker = weak.lock();
      if (!picker) return;
      absl::StatusOr<URL> url = URL::parse(value);
      // A value that is not a URL is refused the same way as a pick the controller rejects.
      absl::Status status = !url.ok() ? url.status()
                            : movie   ? picker->pickMovie(*url)
                                      : picker->pickImage(*url);
      if (!status.ok()) refused(picker->className(), status);
    };
  };
  // Attributes the tests read back; media types are comma-joined, e.g.
  // "public.movie,public.image".
  return ui::Representable(controller->className(),
                           {{"sourceType", std::string(uikit::name(controller->sourceType()))},
                            {"mediaTypes", absl::StrJoin(controller->mediaTypes(), ",")}},
                           {{"pickImage", pickOne(false)},
                            {"pickMovie", pickOne(true)},
                            {"cancel", [weak](const std::string&) {
                               if (auto picker = weak.lock()) picker->cancel();
                             }}});
}

// --- DocPicker ---------------------------------------------------------------------------------

void DocPicker::Coordinator::documentPickerDidPickDocumentsAtURLs(
    uikit::UIDocumentPickerViewController&, const std::vector<URL>& urls) {
  // parent is the DocPicker copy taken when the Coordinator was made, so these are that value's
  // closures. updateUIViewController does nothing, so later values never reach here.
  if (parent.onComplete) parent.onComplete(urls);
}

void DocPicker::Coordinator::documentPickerWasCancelled(uikit::UIDocumentPickerViewController&) {
  if (parent.onDismiss) parent.onDismiss();
}

std::shared_ptr<DocPicker::Coordinator> DocPicker::makeCoordinator() const {
  return std::make_shared<Coordinator>(*this);
}

std::shared_ptr<uikit::UIDocumentPickerViewController> DocPicker::makeUIViewController(
    const std::shared_ptr<Coordinator>& coordinator) const {
  // Import mode, limited to the given type identifiers.
  auto controller = std::make_shared<uikit::UIDocumentPickerViewController>(
      documentTypes, uikit::UIDocumentPickerMode::kImport);
  controller->setAllowsMultipleSelection(allowsMultipleSelection);
  // Tests pass a null coordinator here to inspect the set-up, leaving the controller without a
  // delegate.
  controller->setDelegate(coordinator);
  return controller;
}

ui::AnyView DocPicker::platformView(const std::shared_ptr<Controller>& controller) {
  std::weak_ptr<uikit::UIDocumentPickerViewController> weak = controller;
  // The node's attributes mirror the controller's state, not the DocPicker value.
  return ui::Representable(controller->className(),
                           {{"documentTypes", absl::StrJoin(controller->documentTypes(), ",")},
                            {"mode", std::string(uikit::name(controller->documentPickerMode()))},
                            {"allowsMultipleSelection", controller->allowsMultipleSelection()}},
                           {{"pick",
                             [weak](const std::string& value) {
                               auto picker = weak.lock();
                               if (!picker) return;
                               // A bad line means no pick at all; otherwise the controller checks
                               // every URL and may refuse them all.
                               absl::StatusOr<std::vector<URL>> urls = parseURLs(value);
                               absl::Status status =
                                   urls.ok() ? picker->pick(*urls) : urls.status();
                               if (!status.ok()) refused(picker->className(), status);
                             }},
                            {"cancel", [weak](const std::string&) {
                               if (auto picker = weak.lock()) picker->cancel();
                             }}});
}

// --- Image pickers -----------------------------------------------------------------------------

void ImagePickerCoordinator::imagePickerControllerDidFinishPickingMediaWithInfo(
    uikit::UIImagePickerController&, const uikit::UIImagePickerInfo& info) {
  std::vector<URL> urls;
  // ImageURL is tried before MediaURL, and a key holding something other than a URL is skipped. So
  // a string ImageURL plus a URL MediaURL completes with the media URL.
  for (const char* key :
       {uikit::UIImagePickerControllerImageURL, uikit::UIImagePickerControllerMediaURL}) {
    auto it = info.find(key);
    if (it != info.end() && std::holds_alternative<URL>(it->second)) {
      urls.push_back(std::get<URL>(it->second));
      // At most one URL is handed over, even when both keys hold one.
      break;
    }
  }
  // With no usable key, onComplete still runs, with an empty vector.
  if (onComplete_) onComplete_(urls);
}

void ImagePickerCoordinator::imagePickerControllerDidCancel(uikit::UIImagePickerController&) {
  if (onDismiss_) onDismiss_();
}

std::shared_ptr<ImagePicker::Coordinator> ImagePicker::makeCoordinator() const {
  return std::make_shared<Coordinator>(*this);
}

std::shared_ptr<uikit::UIImagePickerController> ImagePicker::makeUIViewController(
    const std::shared_ptr<Coordinator>& coordinator) const {
  auto controller = std::make_shared<uikit::UIImagePickerController>();
  // Photo library with movies first, then images; exported video uses the highest-quality preset.
  controller->setSourceType(uikit::UIImagePickerControllerSourceType::kPhotoLibrary);
  controller->setMediaTypes({uikit::kPickerMediaTypeMovie, uikit::kPickerMediaTypeImage});
  controller->setVideoExportPreset(uikit::AVAssetExportPresetHighestQuality);
  controller->setDelegate(coordinator);
  return controller;
}

std::shared_ptr<CameraPicker::Coordinator> CameraPicker::makeCoordinator() const {
  return std::make_shared<Coordinator>(*this);
}

std::shared_ptr<uikit::UIImagePickerController> CameraPicker::makeUIViewController(
    const std::shared_ptr<Coordinator>& coordinator) const {
  auto controller = std::make_shared<uikit::UIImagePickerController>();
  // Camera limited to video capture of at most 5 seconds at high quality.
  controller->setSourceType(uikit::UIImagePickerControllerSourceType::kCamera);
  controller->setMediaTypes({uikit::kPickerMediaTypeMovie});
  controller->setCameraCaptureMode(uikit::UIImagePickerControllerCameraCaptureMode::kVideo);
  controller->setVideoMaximumDuration(5.0);
  controller->setVideoQuality(uikit::UIImagePickerControllerQualityType::kHigh);
  controller->setDelegate(coordinator);
  return controller;
}

// Each body wraps the picker value in ViewControllerRepresentable, which drives the
// makeCoordinator, makeUIViewController and platformView members above.
ui::AnyView DocPicker::body() const { return ViewControllerRepresentable<DocPicker>{*this}; }
ui::AnyView ImagePicker::body() const { return ViewControllerRepresentable<ImagePicker>{*this}; }
ui::AnyView CameraPicker::body() const { return ViewControllerRepresentable<CameraPicker>{*this}; }
