// The app's bundle: the folder its resources ship in, and its information dictionary, read from
// the property-list file "Info.plist" in that folder (XML or binary). The measurement library reads
// its switches and the app's identifier and version from it; the app reads its name.
//
// The main bundle's folder is $MARROW_VELLUM_BUNDLE when set, else the folder of the running
// program. Tests and the app's start-up can install a bundle with setMain().
//
// Real implementation (on the property-list reader of property_list.h).
#ifndef PLATFORM_FOUNDATION_BUNDLE_INFO_H_
#define PLATFORM_FOUNDATION_BUNDLE_INFO_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/foundation/value.h"

namespace platform {

inline constexpr char kInfoPlistFileName[] = "Info.plist";
inline constexpr char kBundleIdentifierKey[] = "CFBundleIdentifier";
inline constexpr char kBundleShortVersionKey[] = "CFBundleShortVersionString";
inline constexpr char kBundleVersionKey[] = "CFBundleVersion";
inline constexpr char kBundleNameKey[] = "CFBundleName";
inline constexpr char kBundleDisplayNameKey[] = "CFBundleDisplayName";

class BundleInfo {
 public:
  // Reads `<bundle_path>/Info.plist`. NotFound when the file is missing; InvalidArgument when it is
  // not a property list or its root is not a dictionary.
  static absl::StatusOr<BundleInfo> load(const std::filesystem::path& bundle_path);
  // A bundle with the given information dictionary (no file is read).
  BundleInfo(std::filesystem::path bundle_path, Value::Dictionary info);

  // The main bundle. Without one installed, it is loaded once from the folder named above; when
  // that folder has no readable Info.plist, the bundle has an empty dictionary and the reason is
  // logged once.
  static BundleInfo main();
  // main().string(key), without copying the bundle.
  static std::optional<std::string> mainString(std::string_view key);
  // Installs the main bundle; nullopt makes the next main() load it again.
  static void setMain(std::optional<BundleInfo> bundle);
  // The folder main() reads when none is installed.
  static std::filesystem::path mainBundlePath();

  const std::filesystem::path& bundlePath() const { return path_; }
  const Value::Dictionary& infoDictionary() const { return info_; }

  // The entry under `key`, or nullptr.
  const Value* object(std::string_view key) const;
  // The entry under `key` when it is a string.
  std::optional<std::string> string(std::string_view key) const;

  // The standard entries; "" when absent or not a string.
  std::string identifier() const;
  std::string shortVersion() const;
  std::string version() const;
  // The display name, else the name.
  std::string name() const;
  // Whether the bundle is an app extension's (its folder ends with ".appex").
  bool isAppExtension() const;

  // `<bundle>/<name>.<extension>` (no dot for an empty extension) when it is a regular file there.
  // Names that are not single file names (holding '/', "..") never match.
  std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                       std::string_view extension) const;

 private:
  std::filesystem::path path_;
  Value::Dictionary info_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_BUNDLE_INFO_H_
