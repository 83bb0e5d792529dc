// UIImage: an image object as the screens pass it around (thumbnails, document icons, assets).
// Images are compared by object identity, as on the platform: two loads of the same picture are two
// different images. The pixels, when there are any, are kept as encoded bytes (PNG or JPEG) for a
// renderer; nothing here decodes or draws them.
#ifndef PLATFORM_UIKIT_IMAGE_H_
#define PLATFORM_UIKIT_IMAGE_H_

#include <memory>
#include <string>

#include "platform/uikit/types.h"

namespace platform::uikit {

class UIImage {
 public:
  // An image of the app's assets, or a system symbol.
  static std::shared_ptr<const UIImage> named(std::string name, CGSize size = {});
  static std::shared_ptr<const UIImage> systemNamed(std::string name, CGSize size = {});
  // An image made from encoded bytes, with a description that says what it shows.
  static std::shared_ptr<const UIImage> withData(std::string encoded, std::string mimeType,
                                                 CGSize size, std::string description);

  const std::string& name() const { return name_; }
  bool isSymbol() const { return symbol_; }
  CGSize size() const { return size_; }
  const std::string& data() const { return data_; }
  const std::string& mimeType() const { return mimeType_; }
  // What renderers and outlines show: the asset or symbol name, or the given description.
  std::string description() const { return name_; }

 private:
  std::string name_;
  bool symbol_ = false;
  CGSize size_;
  std::string data_;
  std::string mimeType_;
};

}  // namespace platform::uikit

#endif  // PLATFORM_UIKIT_IMAGE_H_
