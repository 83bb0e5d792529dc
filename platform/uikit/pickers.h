// The document picker and the image picker (photo library and camera): controllers that hand their
// delegate the file URLs the user picked, or tell it the user cancelled.
//
// Nothing here browses a disk or a photo library. The picker waits for whoever stands for the user
// to pick: the test driver (through the hosting view's actions) or the browser front end, whose
// file input uploads the chosen files and hands their local copies here. The document picker is
// the real implementation (documents are files here); the image picker is a scripted fake, since
// there is no photo library or camera to run: its "user" says whether a picked file is a photo or a
// movie.
//
// A pick is checked before the delegate hears of it: every URL must be a local file URL of an item
// that exists (a file the user could not have picked is refused, and the delegate hears nothing).
// The pickers never dismiss themselves: whoever presented them does, as on the platform.
// Main thread.
#ifndef PLATFORM_UIKIT_PICKERS_H_
#define PLATFORM_UIKIT_PICKERS_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "platform/foundation/url.h"
#include "platform/uikit/view_controller.h"

namespace platform::uikit {

// --- Document picker ---------------------------------------------------------------------------

enum class UIDocumentPickerMode {
  kImport = 0,
  kOpen = 1,
  kExportToService = 2,
  kMoveToService = 3
};
const char* name(UIDocumentPickerMode mode);

class UIDocumentPickerViewController;

class UIDocumentPickerDelegate {
 public:
  virtual ~UIDocumentPickerDelegate() = default;
  virtual void documentPickerDidPickDocumentsAtURLs(UIDocumentPickerViewController& controller,
                                                    const std::vector<URL>& urls) = 0;
  virtual void documentPickerWasCancelled(UIDocumentPickerViewController& controller) = 0;
};

class UIDocumentPickerViewController : public UIViewController {
 public:
  // `documentTypes` are the type identifiers that may be picked ("public.item": anything).
  UIDocumentPickerViewController(std::vector<std::string> documentTypes, UIDocumentPickerMode mode);
  std::string className() const override { return "UIDocumentPickerViewController"; }

  const std::vector<std::string>& documentTypes() const { return documentTypes_; }
  UIDocumentPickerMode documentPickerMode() const { return mode_; }
  bool allowsMultipleSelection() const { return allowsMultipleSelection_; }
  void setAllowsMultipleSelection(bool v) { allowsMultipleSelection_ = v; }
  // Held weakly, as on the platform.
  std::shared_ptr<UIDocumentPickerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<UIDocumentPickerDelegate>& d) { delegate_ = d; }

  // The user picked `urls`, in this order. InvalidArgument (and no delegate call) for none, more
  // than one without multiple selection, or a URL that is not an existing local file or folder.
  absl::Status pick(const std::vector<URL>& urls);
  void cancel();

 private:
  std::vector<std::string> documentTypes_;
  UIDocumentPickerMode mode_;
  bool allowsMultipleSelection_ = false;
  std::weak_ptr<UIDocumentPickerDelegate> delegate_;
};

// --- Image picker ------------------------------------------------------------------------------

enum class UIImagePickerControllerSourceType {
  kPhotoLibrary = 0,
  kCamera = 1,
  kSavedPhotosAlbum = 2
};
enum class UIImagePickerControllerCameraCaptureMode { kPhoto = 0, kVideo = 1 };
enum class UIImagePickerControllerQualityType {
  kHigh = 0,
  kMedium = 1,
  kLow = 2,
  k640x480 = 3,
  kIFrame1280x720 = 4,
  kIFrame960x540 = 5,
};
const char* name(UIImagePickerControllerSourceType type);

// Keys of the info the delegate receives.
inline constexpr char UIImagePickerControllerMediaType[] = "UIImagePickerControllerMediaType";
inline constexpr char UIImagePickerControllerImageURL[] = "UIImagePickerControllerImageURL";
inline constexpr char UIImagePickerControllerMediaURL[] = "UIImagePickerControllerMediaURL";
inline constexpr char AVAssetExportPresetHighestQuality[] = "AVAssetExportPresetHighestQuality";
// The media types a picker offers and reports.
inline constexpr char kPickerMediaTypeImage[] = "public.image";
inline constexpr char kPickerMediaTypeMovie[] = "public.movie";

// One entry of the info: a URL or a text (the media type).
using UIImagePickerInfoValue = std::variant<URL, std::string>;
using UIImagePickerInfo = std::map<std::string, UIImagePickerInfoValue>;

class UIImagePickerController;

class UIImagePickerControllerDelegate {
 public:
  virtual ~UIImagePickerControllerDelegate() = default;
  virtual void imagePickerControllerDidFinishPickingMediaWithInfo(
      UIImagePickerController& picker, const UIImagePickerInfo& info) = 0;
  virtual void imagePickerControllerDidCancel(UIImagePickerController& picker) = 0;
};

class UIImagePickerController : public UIViewController {
 public:
  std::string className() const override { return "UIImagePickerController"; }

  // The photo library is there (the fake's); this machine has no camera.
  static bool isSourceTypeAvailable(UIImagePickerControllerSourceType type);

  UIImagePickerControllerSourceType sourceType() const { return sourceType_; }
  void setSourceType(UIImagePickerControllerSourceType t) { sourceType_ = t; }
  const std::vector<std::string>& mediaTypes() const { return mediaTypes_; }
  void setMediaTypes(std::vector<std::string> types) { mediaTypes_ = std::move(types); }
  const std::string& videoExportPreset() const { return videoExportPreset_; }
  void setVideoExportPreset(std::string preset) { videoExportPreset_ = std::move(preset); }
  UIImagePickerControllerCameraCaptureMode cameraCaptureMode() const { return captureMode_; }
  void setCameraCaptureMode(UIImagePickerControllerCameraCaptureMode m) { captureMode_ = m; }
  double videoMaximumDuration() const { return videoMaximumDuration_; }
  void setVideoMaximumDuration(double seconds) { videoMaximumDuration_ = seconds; }
  UIImagePickerControllerQualityType videoQuality() const { return videoQuality_; }
  void setVideoQuality(UIImagePickerControllerQualityType q) { videoQuality_ = q; }
  std::shared_ptr<UIImagePickerControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<UIImagePickerControllerDelegate>& d) { delegate_ = d; }

  // The user picked a photo (reported under UIImagePickerControllerImageURL) or a movie
  // (UIImagePickerControllerMediaURL), with its media type. InvalidArgument, and nothing reported,
  // when the picker does not offer that media type, its source is not available here, or the URL
  // is not an existing local file.
  absl::Status pickImage(const URL& imageFile);
  absl::Status pickMovie(const URL& movieFile);
  // Reports `info` as it is (what a picker hands over when it has no file to give, say).
  void finishPicking(const UIImagePickerInfo& info);
  void cancel();

 private:
  absl::Status pickMedia(const URL& file, const char* mediaType, const char* urlKey);

  UIImagePickerControllerSourceType sourceType_ = UIImagePickerControllerSourceType::kPhotoLibrary;
  std::vector<std::string> mediaTypes_{kPickerMediaTypeImage};
  std::string videoExportPreset_;
  UIImagePickerControllerCameraCaptureMode captureMode_ =
      UIImagePickerControllerCameraCaptureMode::kPhoto;
  double videoMaximumDuration_ = 600;
  UIImagePickerControllerQualityType videoQuality_ = UIImagePickerControllerQualityType::kMedium;
  std::weak_ptr<UIImagePickerControllerDelegate> delegate_;
};

// A picked file's URL must name an existing local item: OK, or InvalidArgument saying why.
absl::Status checkPickedFile(const URL& url);

}  // namespace platform::uikit

#endif  // PLATFORM_UIKIT_PICKERS_H_
