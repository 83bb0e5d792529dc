#include "web/vault.h"

#include "app/file_persistence.h"
#include "platform/foundation/container.h"
#include "platform/storage/file_system.h"

namespace web {

WebServerOptions vaultServerOptions(const std::shared_ptr<MarrowvellumApp>& app, uint16_t port) {
  WebServerOptions options;
  options.port = port;
  options.fileRoot = platform::storage::FileSystem::shared()->outputsPath();
  options.stagingRoot = platform::Container::tmp() / "Uploads";
  options.stagingBase = platform::Container::root();
  std::weak_ptr<MarrowvellumApp> weak = app;
  options.isLocked = [weak] {
    auto a = weak.lock();
    return !a || a->password.get() != StoredPassword::kSet || a->isLocked.get();
  };
  options.inUse = [](const std::filesystem::path& folder) {
    return FilePersistence::shared()->importing(folder);
  };
  return options;
}

}  // namespace web
