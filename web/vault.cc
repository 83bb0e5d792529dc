// Invariant: the vault counts as locked with no password yet, with a password store that cannot be
// read, or with the locked flag up; only a set password and a cleared flag serve files
// (VaultFrontEndTest.LockedMeansNoPasswordYetOrTheLockedFlag).
#include "web/vault.h"

#include "app/file_persistence.h"
#include "platform/foundation/container.h"
#include "platform/storage/file_system.h"
#include "web/staging.h"

namespace web {

// A hold takes the names of one upload under one number, as many as an upload may bring.
static_assert(FilePersistence::kHeldPerNumber == kMaxUploadFiles);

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
  // What an upload's answer names joins the import failures nobody has read yet.
  options.refused = [](const std::vector<RefusedFile>& files) {
    std::vector<FilePersistence::NotImported> held;
    for (const RefusedFile& f : files) held.push_back({f.name, f.reason});
    return FilePersistence::shared()->holdRefused(held);
  };
  options.held = [](const std::vector<std::string>& names, const std::string& reason, uint64_t to) {
    return FilePersistence::shared()->holdNotTaken(names, reason, to).number;
  };
  options.refusedRead = [](uint64_t told, size_t shown) {
    FilePersistence::shared()->refusedRead(told, shown);
  };
  options.unreadRefused = [](uint64_t told) {
    std::vector<RefusedFile> files;
    for (const FilePersistence::NotImported& f : FilePersistence::shared()->unreadRefused(told)) {
      files.push_back({f.name, f.reason});
    }
    return files;
  };
  return options;
}

}  // namespace web
