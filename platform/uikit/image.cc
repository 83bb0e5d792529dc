/*
 * Each factory makes a new image, so equal arguments still give distinct objects, and it fills
 * only the fields its kind uses; the rest keep their defaults.
 */
#include "platform/uikit/image.h"

namespace platform::uikit {

std::shared_ptr<const UIImage> UIImage::named(std::string name, CGSize size) {
  auto image = std::make_shared<UIImage>();
  image->name_ = std::move(name);
  image->size_ = size;
  return image;
}

std::shared_ptr<const UIImage> UIImage::systemNamed(std::string name, CGSize size) {
  auto image = std::make_shared<UIImage>();
  image->name_ = std::move(name);
  image->symbol_ = true;
  image->size_ = size;
  return image;
}

std::shared_ptr<const UIImage> UIImage::withData(std::string encoded, std::string mimeType,
                                                 CGSize size, std::string description) {
  auto image = std::make_shared<UIImage>();
  // The description goes into name_, which is what description() answers.
  image->name_ = std::move(description);
  image->data_ = std::move(encoded);
  image->mimeType_ = std::move(mimeType);
  image->size_ = size;
  return image;
}

}  // namespace platform::uikit
