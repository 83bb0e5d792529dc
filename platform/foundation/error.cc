/*
 * Builds Error values and renders them as text: the user-facing description comes from the user
 * info when it is usable, and the debug description spells out domain, code and the whole user
 * info.
 */
#include "platform/foundation/error.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace platform {

Error::Error(std::string domain, int64_t code, Value::Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::withDescription(std::string domain, int64_t code, std::string_view description) {
  Value::Dictionary info;
  // An empty description adds no key, so the user info stays empty.
  if (!description.empty()) info.emplace(std::string(kErrorDescriptionKey), Value(description));
  return Error(std::move(domain), code, std::move(info));
}

std::string Error::localizedDescription() const {
  auto it = userInfo_.find(kErrorDescriptionKey);
  if (it != userInfo_.end()) {
    // A non-string value or an empty string falls through to the generic sentence, e.g. "(d error
    // -4.)".
    if (const std::string* text = it->second.asString(); text != nullptr && !text->empty()) {
      return *text;
    }
  }
  return absl::StrCat("The operation couldn't be completed. (", domain_, " error ", code_, ".)");
}

std::string Error::description() const {
  return absl::StrCat("Error Domain=", domain_, " Code=", code_,
                      " UserInfo=", Value(userInfo_).description());
}

}  // namespace platform
