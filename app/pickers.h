// The three pickers as the screens use them: values that host the platform's picker controller in
// the declarative tree and hand the picked file URLs (or a cancel) to the screen's actions.
//
//   DocPicker    document picker in import mode, for the given type identifiers
//   ImagePicker  photo library: movies and images, videos exported at the highest quality
//   CameraPicker camera: movies only, video capture of at most 5 s in high quality (no screen of
//                the app shows it, and this machine has no camera)
//
// Each makes its controller and its Coordinator (the controller's delegate, holding the picker
// value it was made from) once for as long as it is shown. The coordinators never dismiss
// anything: the sheet closes when the screen clears its flag.
//
// In the tree a picker is its controller's platform view, with the user's actions: "pick" (the
// document picker; the value is the picked URLs, one per line), "pickImage" and "pickMovie" (the
// image pickers; the value is one URL), and "cancel". A pick the controller refuses (a URL that is
// not an existing local file, several for a single-selection picker) is logged and reported to no
// one.
#ifndef APP_PICKERS_H_
#define APP_PICKERS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/view_controller_representable.h"
#include "platform/foundation/url.h"
#include "platform/ui/observable.h"
#include "platform/ui/state.h"
#include "platform/ui/view.h"
#include "platform/uikit/pickers.h"

using PickedURLsAction = std::function<void(const std::vector<platform::URL>&)>;

struct DocPicker {
  std::vector<std::string> documentTypes;
  bool allowsMultipleSelection = false;
  std::function<void()> onDismiss;
  PickedURLsAction onComplete;

  class Coordinator;
  using Controller = platform::uikit::UIDocumentPickerViewController;
  std::shared_ptr<Coordinator> makeCoordinator() const;
  std::shared_ptr<Controller> makeUIViewController(
      const std::shared_ptr<Coordinator>& coordinator) const;
  void updateUIViewController(Controller&) const {}
  static platform::ui::AnyView platformView(const std::shared_ptr<Controller>& controller);
  platform::ui::AnyView body() const;
};

class DocPicker::Coordinator : public platform::uikit::UIDocumentPickerDelegate {
 public:
  explicit Coordinator(DocPicker parent) : parent(std::move(parent)) {}
  void documentPickerDidPickDocumentsAtURLs(platform::uikit::UIDocumentPickerViewController&,
                                            const std::vector<platform::URL>& urls) override;
  void documentPickerWasCancelled(platform::uikit::UIDocumentPickerViewController&) override;
  DocPicker parent;
};

// What the two image pickers share: the delegate's answers.
class ImagePickerCoordinator : public platform::uikit::UIImagePickerControllerDelegate {
 public:
  ImagePickerCoordinator(PickedURLsAction onComplete, std::function<void()> onDismiss)
      : onComplete_(std::move(onComplete)), onDismiss_(std::move(onDismiss)) {}
  // onComplete with the image URL if the info has one, else the media URL, else nothing.
  void imagePickerControllerDidFinishPickingMediaWithInfo(
      platform::uikit::UIImagePickerController&,
      const platform::uikit::UIImagePickerInfo& info) override;
  void imagePickerControllerDidCancel(platform::uikit::UIImagePickerController&) override;

 private:
  PickedURLsAction onComplete_;
  std::function<void()> onDismiss_;
};

// The platform view of both image pickers.
platform::ui::AnyView imagePickerView(
    const std::shared_ptr<platform::uikit::UIImagePickerController>& controller);

struct ImagePicker {
  PickedURLsAction onComplete;
  std::function<void()> onDismiss;

  class Coordinator;
  using Controller = platform::uikit::UIImagePickerController;
  std::shared_ptr<Coordinator> makeCoordinator() const;
  std::shared_ptr<Controller> makeUIViewController(
      const std::shared_ptr<Coordinator>& coordinator) const;
  void updateUIViewController(Controller&) const {}
  static platform::ui::AnyView platformView(const std::shared_ptr<Controller>& controller) {
    return imagePickerView(controller);
  }
  platform::ui::AnyView body() const;
};

class ImagePicker::Coordinator : public ImagePickerCoordinator {
 public:
  explicit Coordinator(ImagePicker parent)
      : ImagePickerCoordinator(parent.onComplete, parent.onDismiss), parent(std::move(parent)) {}
  ImagePicker parent;
};

struct CameraPicker {
  PickedURLsAction onComplete;
  std::function<void()> onDismiss;

  class Coordinator;
  using Controller = platform::uikit::UIImagePickerController;
  std::shared_ptr<Coordinator> makeCoordinator() const;
  std::shared_ptr<Controller> makeUIViewController(
      const std::shared_ptr<Coordinator>& coordinator) const;
  void updateUIViewController(Controller&) const {}
  static platform::ui::AnyView platformView(const std::shared_ptr<Controller>& controller) {
    return imagePickerView(controller);
  }
  platform::ui::AnyView body() const;
};

class CameraPicker::Coordinator : public ImagePickerCoordinator {
 public:
  explicit Coordinator(CameraPicker parent)
      : ImagePickerCoordinator(parent.onComplete, parent.onDismiss), parent(std::move(parent)) {}
  CameraPicker parent;
};

#endif  // APP_PICKERS_H_
